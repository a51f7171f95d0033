/*
 * Tests the checker's settings, schedule and verdicts mostly without a timer: a fake connection
 * supplies the read and write times, runAt is given the current time, and the delay, verdict and
 * sent packets are compared. One test uses Start and the real timer, and waits on a condition
 * variable for the action. The last one parses the pre-encoded headers back into messages.
 */
#include "net/rpc/healthcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "net/rpc/config.h"
#include "net/rpc/flags.h"

namespace qcm::net::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text of a status without the "RPC::CODE: " prefix; empty for OK.
std::string msg(const Status& s) {
  if (s.ok()) return "";
  std::string t = s.Text();
  // The search needs a colon followed by a space, so it passes over the "::" and stops after the
  // code name: "RPC::X: text" becomes "text".
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

// A connection whose stamps the test sets and whose sent checks it counts.
class fakeConn final : public healthCheckable {
 public:
  healthState healthCheckState() override {
    // The timer task can call in here while the test thread uses the same fields.
    std::lock_guard l(mu_);
    return st_;
  }
  void sendHealthCheck(int type) override {
    std::lock_guard l(mu_);
    sent_.push_back(type);
  }
  void set(hcTime read, hcTime write) {
    std::lock_guard l(mu_);
    st_ = {read, write};
  }
  std::vector<int> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  healthState st_;
  std::vector<int> sent_;
};

// A fixed whole-second instant.
const hcTime kT0 = hcTime(std::chrono::seconds(1'700'000'000));

::RPC_FailureDetectionDelayOption opt(std::optional<double> fdd,
                                      std::optional<int> version) {
  ::RPC_FailureDetectionDelayOption o;
  // An absent value leaves the field unset, which the checker tells apart through has_fdd.
  if (fdd) o.set_fdd(*fdd);
  if (version) o.set_health_check_version(*version);
  return o;
}

TEST(HealthCheckerTest, FailureDelayOptions) {
  struct Case {
    const char* name;
    std::optional<double> fdd;
    std::optional<int> version;
    std::chrono::nanoseconds wantFDD;
    int wantVersion;
  } cases[] = {
      {"fraction dropped", 2.9, 4, 2s, 4},
      {"raised to the minimum", 0.5, 4, 2s, 4},
      {"absent keeps the old value", std::nullopt, 5, 7s, 5},
      {"unknown version gives 4", 9, 6, 9s, 4},
      {"zero keeps the old value", 0, 4, 7s, 4},
      {"negative keeps the old value", -3, 4, 7s, 4},
      {"NaN keeps the old value", std::nan(""), 4, 7s, 4},
      {"huge is capped", 1e300, 4, kMaxFDD, 4},
      {"infinite is capped", std::numeric_limits<double>::infinity(), 4,
       kMaxFDD, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    healthChecker hc;
    // Starting from 7 s makes a kept value distinguishable from both the 20 s default and the 2 s
    // minimum.
    const auto seven = opt(7, 4);
    hc.SetFailureDelay(&seven);
    const auto o = opt(c.fdd, c.version);
    hc.SetFailureDelay(&o);
    EXPECT_EQ(hc.failureDelay(), c.wantFDD);
    EXPECT_EQ(hc.version(), c.wantVersion);
    EXPECT_EQ(hc.FailureDelay().health_check_version(), c.wantVersion);
  }
  healthChecker fresh;
  fresh.SetFailureDelay(nullptr);
  // This must come before the FailureDelay call below, which applies the defaults and would turn
  // the 0 into 4.
  EXPECT_EQ(fresh.version(), 0) << "an absent option changes nothing";
  EXPECT_EQ(fresh.FailureDelay().fdd(), 20.0);
}

TEST(HealthCheckerTest,
     Version4SchedulesFromLastWriteAndDeclaresAQuietPeerDead) {
  // These rows run with the default FDD of 20 s, so a check is sent 10 s after the last write and
  // the peer is dead 20 s after the last read. In the 19 s and 9 s row both deadlines are 1 s
  // away, which is exactly the floor.
  struct Case {
    const char* name;
    std::chrono::seconds sinceRead, sinceWrite;
    bool sends, dead;
    // The 110 ms of slack covers the jitter of less than 100 ms plus rounding to the grid.
    std::chrono::nanoseconds minDelay, maxDelay;
  } cases[] = {
      {"fresh: next check FDD/2 after the write", 0s, 0s, false, false, 10s,
       10s + 110ms},
      {"half-way: next check in 4 s", 6s, 6s, false, false, 4s, 4s + 110ms},
      {"quiet for FDD/2: sends, next in FDD/2", 12s, 12s, true, false, 8s,
       8s + 110ms},
      {"never below one second", 19s, 9s, false, false, 1s, 1s + 110ms},
      {"nothing read for FDD: dead", 20s, 0s, false, true, 0s, 0s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fakeConn fc;
    fc.set(kT0 - k.sinceRead, kT0 - k.sinceWrite);
    healthChecker hc;
    hc.attachForTest(&fc);
    const auto r = hc.runAt(kT0);
    EXPECT_EQ(fc.sent(), k.sends ? std::vector<int>{::RPC_Request::HEALTH_CHECK}
                                 : std::vector<int>{});
    EXPECT_EQ(r.verdict.has_value(), k.dead);
    if (k.dead) {
      EXPECT_THAT(msg(*r.verdict),
                  StartsWith("RPC connection timed out: FDD 20s, last read "));
      EXPECT_EQ(r.delay, 0s);
    } else {
      // The lower bound can be exact because kT0 and the deadlines lie on the grid: jitter only
      // adds, and rounding to the nearest step cannot go below a grid point.
      EXPECT_GE(r.delay, k.minDelay);
      EXPECT_LT(r.delay, k.maxDelay);
      // It is the absolute wake-up time that is rounded, so the delay is added to kT0 before
      // taking the remainder.
      EXPECT_EQ((std::chrono::duration_cast<std::chrono::nanoseconds>(
                     kT0.time_since_epoch()) +
                 r.delay) %
                    10ms,
                0ns)
          << "wake-ups lie on the 10 ms grid";
    }
  }
}

TEST(HealthCheckerTest, Version5SendsOneRequestPerQuietPeriod) {
  fakeConn fc;
  healthChecker hc;
  hc.attachForTest(&fc);
  const auto v5 = opt(20, 5);
  // No timer is armed, so this only stores the settings and the test alone decides when checks
  // run.
  hc.SetFailureDelay(&v5);
  fc.set(kT0, kT0);
  // Reading: nothing sent.
  EXPECT_FALSE(hc.runAt(kT0 + 5s).verdict.has_value());
  EXPECT_TRUE(fc.sent().empty());
  // Quiet for FDD: one request, however often the checker runs.
  EXPECT_FALSE(hc.runAt(kT0 + 20s).verdict.has_value());
  // The request went out at 20 s and expires at 30 s, so a run at 25 s neither sends nor fails.
  EXPECT_FALSE(hc.runAt(kT0 + 25s).verdict.has_value());
  EXPECT_EQ(fc.sent(), std::vector<int>{::RPC_Request::HEALTH_CHECK_REQUEST});
  // Answered (a read) within 10 s: cleared, so the next quiet period sends
  // a new request.
  fc.set(kT0 + 26s, kT0 + 26s);
  // This run is needed: the checker forgets the first request only when it runs while the last
  // read is recent. Without it, the run at 46 s would find the request from 20 s expired and give
  // a verdict.
  EXPECT_FALSE(hc.runAt(kT0 + 27s).verdict.has_value());
  // 46 s is 20 s after the read at 26 s, so the second request goes out now and expires at 56 s.
  EXPECT_FALSE(hc.runAt(kT0 + 46s).verdict.has_value());
  EXPECT_EQ(fc.sent().size(), 2u);
  // Unanswered for 10 s: dead.
  const auto r = hc.runAt(kT0 + 56s);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_THAT(msg(*r.verdict), HasSubstr("FDD 20s"));
  EXPECT_EQ(fc.sent().size(), 2u);
}

TEST(HealthCheckerTest, VerdictRunsTheActionOnceAndCloseStopsEverything) {
  RegisterRpc();
  fakeConn fc;  // stamps at the epoch: dead at once
  healthChecker hc;
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  hc.Start(&fc, [&] {
    std::lock_guard l(mu);
    runs++;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    // The predicate also covers an action that ran before the wait began.
    cv.wait(l, [&] { return runs > 0; });
  }
  // The status is stored before the action is handed out, so it is readable as soon as the action
  // has run.
  EXPECT_THAT(msg(hc.status()),
              StartsWith("RPC connection timed out: FDD 20s"));
  // The firing cleared the flag and a verdict arms nothing further, so this holds even before
  // Close.
  EXPECT_FALSE(hc.timerArmed());
  hc.Close();
  const auto o = opt(5, 4);
  hc.SetFailureDelay(&o);
  EXPECT_FALSE(hc.timerArmed()) << "nothing is re-armed after Close";
  EXPECT_THAT(msg(hc.status()), StartsWith("RPC connection timed out"));
  // The stamps are still at the epoch, yet a closed checker returns an empty result without
  // looking at them.
  EXPECT_FALSE(hc.runAt(hcClock::now()).verdict.has_value());
  std::lock_guard l(mu);
  EXPECT_EQ(runs, 1);
}

TEST(HealthCheckerTest, HeaderTablesHoldEncodedHeaders) {
  RegisterRpc();
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    ::RPC_Request req;
    ASSERT_TRUE(
        req.ParseFromString(std::string(healthCheckHeader(false, type))));
    // An id of 0 has to be present in the bytes, not merely read back as a default.
    EXPECT_TRUE(req.has_type() && req.has_id());
    EXPECT_EQ(req.type(), type);
    EXPECT_EQ(req.id(), 0u);
    ::RPC_Response resp;
    ASSERT_TRUE(
        resp.ParseFromString(std::string(healthCheckHeader(true, type))));
    EXPECT_EQ(resp.type(), type);
    EXPECT_EQ(resp.server_id(), ::qcm::net::rpc::serverID());
    EXPECT_TRUE(resp.has_id());
  }
  // 9 and -1 lie just outside the valid range on either side and must give an empty view instead
  // of indexing the table.
  EXPECT_TRUE(healthCheckHeader(false, 9).empty());
  EXPECT_TRUE(healthCheckHeader(false, -1).empty());
}

}  // namespace
}  // namespace qcm::net::rpc
