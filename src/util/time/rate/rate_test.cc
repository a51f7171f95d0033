#include "util/time/rate/rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qcm::util::time::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time(seconds(1700000000));

Time At(int64_t ms) { return kT0 + milliseconds(ms); }

struct Step {
  int64_t at_ms;  // request time relative to kT0
  int64_t n;
  std::optional<int64_t> max_wait_ms;
  bool want_ok;
  int64_t want_act_ms;  // time to act relative to kT0
  int64_t want_dropped;
  double want_tokens;    // bucket after the step
  int64_t want_last_ms;  // last update after the step
};

void RunSteps(Limiter& lim, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    Reservation r = s.max_wait_ms ? lim.ReserveN(At(s.at_ms), s.n,
                                                 milliseconds(*s.max_wait_ms))
                                  : lim.ReserveN(At(s.at_ms), s.n);
    EXPECT_EQ(r.ok, s.want_ok);
    EXPECT_EQ(r.time_to_act, At(s.want_act_ms));
    EXPECT_EQ(r.dropped, s.want_dropped);
    EXPECT_EQ(r.tokens, s.want_ok ? s.n : 0);
    Limiter::State st = lim.state();
    EXPECT_DOUBLE_EQ(st.tokens, s.want_tokens);
    ASSERT_TRUE(st.last.has_value());
    EXPECT_EQ(*st.last, At(s.want_last_ms));
  }
}

TEST(LimiterTest, BurstThenDebtThenRefill) {
  Limiter lim(10, 10);
  RunSteps(lim, {
                    // A new limiter is full: the whole burst at once.
                    {0, 10, {}, true, 0, 0, 0, 0},
                    // Five more at the same time: debt, act 500 ms later.
                    {0, 5, {}, true, 500, 0, -5, 0},
                    // 1 s later the debt is paid and 5 tokens are back.
                    {1000, 5, {}, true, 1000, 0, 0, 1000},
                    // A full refill never exceeds the burst.
                    {100000, 1, {}, true, 100000, 0, 9, 100000},
                });
}

TEST(LimiterTest, OverBurstRefusedCountedAndReportedOnce) {
  Limiter lim(10, 10);
  RunSteps(lim, {
                    {0, 1, {}, true, 0, 0, 9, 0},
                    // More than the burst: refused whatever the wait; the
                    // time to act is still computed.
                    {0, 11, {}, false, 200, 11, 9, 0},
                    {0, 12, {}, false, 300, 23, 9, 0},
                    // The next granted request reports the refused count...
                    {0, 1, {}, true, 0, 23, 8, 0},
                    // ...once.
                    {0, 1, {}, true, 0, 0, 7, 0},
                });
}

TEST(LimiterTest, MaxWaitZeroRefusesWaitingRequests) {
  Limiter lim(10, 10);
  RunSteps(lim, {
                    {0, 10, {}, true, 0, 0, 0, 0},
                    {0, 1, 0, false, 100, 1, 0, 0},
                    {100, 1, 0, true, 100, 1, 0, 100},
                });
  EXPECT_TRUE(lim.AllowN(At(200), 1));
  EXPECT_FALSE(lim.AllowN(At(200), 1));
}

TEST(LimiterTest, BackdatedRequestWithoutDrop) {
  Limiter lim(10, 10);
  RunSteps(lim, {
                    {1000, 10, {}, true, 1000, 0, 0, 1000},
                    // Stamped 500 ms earlier: no refill for the gap, and the
                    // last update moves back to it.
                    {500, 1, {}, true, 600, 0, -1, 500},
                    // Refused backdated requests move it back too.
                    {400, 20, {}, false, 2500, 20, -1, 400},
                });
}

TEST(LimiterTest, BackdatedRequestWithDrop) {
  Limiter lim(10, 10);
  lim.set_drop(true);
  RunSteps(lim, {
                    {1000, 10, {}, true, 1000, 0, 0, 1000},
                    // Computed as if made at the last update.
                    {500, 1, {}, true, 1100, 0, -1, 1000},
                    {400, 20, {}, false, 3100, 20, -1, 1000},
                });
}

TEST(LimiterTest, InfiniteLimitLeavesLimiterUntouched) {
  Limiter lim(kInf, 0);
  for (int64_t n : {1, 1000000, 0}) {
    Reservation r = lim.ReserveN(At(n), n);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.time_to_act, At(n));
    EXPECT_EQ(r.tokens, n);
    EXPECT_EQ(r.limit, 0);
    EXPECT_EQ(r.dropped, 0);
  }
  Limiter::State st = lim.state();
  EXPECT_EQ(st.tokens, 0);
  EXPECT_EQ(st.dropped, 0);
  EXPECT_FALSE(st.last.has_value());
}

TEST(LimiterTest, ExtremeValuesSaturate) {
  // A tiny rate makes the wait astronomically long: clamped, not wrapped.
  Limiter slow(1e-300, 1);
  ASSERT_TRUE(slow.ReserveN(At(0), 1).ok);
  Reservation r = slow.ReserveN(At(0), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.time_to_act.time_since_epoch().count(),
            std::numeric_limits<int64_t>::max());
  EXPECT_GT(r.Delay(At(0)).count(), 0);

  // Requests at the extremes of the time range.
  Limiter lim(1, 5);
  Time min = Time(Duration(std::numeric_limits<int64_t>::min()));
  Time max = Time(Duration(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(lim.ReserveN(min, 5).ok);
  Reservation late = lim.ReserveN(max, 5);
  EXPECT_TRUE(late.ok);
  EXPECT_EQ(late.time_to_act, max);
  EXPECT_EQ(late.Delay(min).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SecondsToDuration(1e300).count(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SecondsToDuration(-1e300).count(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SecondsToDuration(0.5).count(), 500000000);
}

TEST(SometimesTest, Table) {
  struct Case {
    std::string name;
    int64_t first, every;
    Duration interval;
    std::vector<int64_t> call_seconds;  // time of each call
    std::vector<int> want_runs;         // 1-based calls that ran
  } cases[] = {
      {"zero value", 0, 0, Duration(0), {0, 1, 2, 3}, {1}},
      {"first 3", 3, 0, Duration(0), {0, 1, 2, 3, 4}, {1, 2, 3}},
      {"every 10",
       0,
       10,
       Duration(0),
       std::vector<int64_t>(25, 0),
       {1, 11, 21}},
      {"interval 1m",
       0,
       0,
       seconds(60),
       {0, 30, 59, 60, 61, 119, 121},
       {1, 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sometimes s;
    s.First = c.first;
    s.Every = c.every;
    s.Interval = c.interval;
    std::vector<int> runs;
    for (size_t i = 0; i < c.call_seconds.size(); ++i) {
      s.DoAt(kT0 + seconds(c.call_seconds[i]),
             [&] { runs.push_back(static_cast<int>(i) + 1); });
    }
    EXPECT_EQ(runs, c.want_runs);
  }
}

}  // namespace
}  // namespace qcm::util::time::rate
