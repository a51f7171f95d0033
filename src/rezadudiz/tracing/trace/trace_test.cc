/*
 * Checks how override requests, flags and time decide the trace sampling interval, and how the
 * bucketed sampler and the duration parser behave. The fixture sets the flags, installs a fake
 * clock with ResetForTest and then runs InitInterval, which stores the flag's period. Tests send
 * form fields through Apply and read the outcome back with GetInterval, whose expiration is Time{}
 * while no override is in force. Interval, sampler and flags are shared by the whole process, so
 * each test leans on SetUp to put them back to known values.
 */
#include "rezadudiz/tracing/trace/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/flag/flag.h"
#include "rezadudiz/tracing/testlog/testlog.h"

namespace qcm::rezadudiz::tracing::trace {
namespace {

using namespace std::chrono_literals;
using ::qcm::util::time::clock::FakeClock;

class TraceTest : public testlog::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    RegisterTrace();
    ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "77").ok());
    ASSERT_TRUE(
        ::qcm::base::flag::Set("quenda_enable_bucketed_sampling", "false")
            .ok());
    ASSERT_TRUE(::qcm::base::flag::Set("quenda_sampling_config", "").ok());
    // The reset must come before InitInterval: it drops the stored interval, and the hook then
    // stores the 77 set above.
    internal::ResetForTest(&clock_);
    internal::InitInterval();
  }
  void TearDown() override {
    // Takes back the pointer to clock_ before the fixture that owns the clock is destroyed.
    internal::ResetForTest(nullptr);
    LogTest::TearDown();
  }
  // Plays the form lookup of a request. A key missing from the map gives an empty string, so a
  // field left out and a field sent empty look the same to ApplyOverrideRequest.
  Status Apply(std::map<std::string, std::string> form) {
    return ApplyOverrideRequest([&form](std::string_view k) {
      auto it = form.find(std::string(k));
      return it == form.end() ? std::string() : it->second;
    });
  }
  // Starts away from Time{}, which as an expiration means that there is no override.
  FakeClock clock_{Time{} + 1000000s};
};

TEST_F(TraceTest, StartOverridesForAClampedDuration) {
  struct Case {
    const char* duration;
    const char* samplingperiod;
    std::chrono::nanoseconds want_length;
    uint64_t want_period;
  };
  // Durations are clamped to 1s to 600s: 100ms and -5s become 1s, 2h and 600.5s become 600s. A
  // period that is empty, signed, not a number or above the largest uint64 is ignored without
  // refusing the request, and 0 counts as 1.
  const Case cases[] = {
      {"100ms", "", 1s, 77},
      {"2h", "", 600s, 77},
      {"-5s", "", 1s, 77},
      {"30s", "5", 30s, 5},
      {"1m30s", "0", 90s, 1},  // every trace sampled
      {"30s", "abc", 30s, 77},
      {"30s", "-3", 30s, 77},
      {"30s", "+3", 30s, 77},
      {"600.5s", "18446744073709551615", 600s, 18446744073709551615u},
      {"30s", "18446744073709551616", 30s, 77},  // out of range: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.duration) + " / " + c.samplingperiod);
    ASSERT_TRUE(Apply({{"override", "start"},
                       {"duration", c.duration},
                       {"samplingperiod", c.samplingperiod}})
                    .ok());
    // Each start replaces the override of the row before. An ignored period falls back to the
    // default, not to the running override: "abc" follows a row that left 1 in force and still
    // gives 77.
    SamplingInterval got = GetInterval();
    EXPECT_EQ(got.period, c.want_period);
    EXPECT_EQ(got.expiration - clock_.Now(), c.want_length);
  }
}

TEST_F(TraceTest, RefusedRequestsLeaveTheIntervalUnchanged) {
  struct Case {
    std::map<std::string, std::string> form;
    const char* want;
  };
  // Request words are matched with their case. A duration needs a unit, so 30 is refused, and it
  // may hold no space.
  const Case cases[] = {
      {{{"override", "Start"}, {"duration", "30s"}},
       "unknown override request Start; only \"Start\" and \"Reset\" are "
       "supported"},
      {{{"override", "Reset"}},
       "unknown override request Reset; only \"Start\" and \"Reset\" are "
       "supported"},
      {{{"override", "start"}},
       "must enter duration to override sampling period"},
      {{{"override", "start"}, {"duration", "30"}},
       "time: invalid duration \"30\""},
      {{{"override", "start"}, {"duration", "inf"}},
       "time: invalid duration \"inf\""},
      {{{"override", "start"}, {"duration", "-inf"}},
       "time: invalid duration \"-inf\""},
      {{{"override", "start"}, {"duration", "5 s"}},
       "time: invalid duration \"5 s\""},
  };
  // An override with its own period of 9 is put in force first, so a refused request that fell
  // back to the default of 77 would be noticed.
  ASSERT_TRUE(
      Apply(
          {{"override", "start"}, {"duration", "10s"}, {"samplingperiod", "9"}})
          .ok());
  const SamplingInterval before = GetInterval();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Status s = Apply(c.form);
    EXPECT_EQ(s.Text(), c.want);
    EXPECT_EQ(GetInterval().period, before.period);
    EXPECT_EQ(GetInterval().expiration, before.expiration);
  }
}

TEST_F(TraceTest, ResetAndEmptyRequests) {
  ASSERT_TRUE(
      Apply(
          {{"override", "start"}, {"duration", "10s"}, {"samplingperiod", "9"}})
          .ok());
  ASSERT_TRUE(Apply({}).ok());  // no override: nothing changes
  EXPECT_EQ(GetInterval().period, 9u);
  // Reset ends the override at once, although its 10s have not passed.
  ASSERT_TRUE(Apply({{"override", "reset"}}).ok());
  EXPECT_EQ(GetInterval().period, 77u);
  EXPECT_EQ(GetInterval().expiration, Time{});
}

TEST_F(TraceTest, OverrideExpiringNowIsInForceThenEnds) {
  ASSERT_TRUE(
      Apply(
          {{"override", "start"}, {"duration", "10s"}, {"samplingperiod", "9"}})
          .ok());
  clock_.Advance(10s);
  EXPECT_EQ(GetInterval().period, 9u);  // expiration == now
  // The end is inclusive, so one nanosecond past the expiration is the first moment without the
  // override.
  clock_.Advance(1ns);
  // Changed before the next GetInterval, so that 78 can be told from the 77 that InitInterval
  // stored.
  ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "78").ok());
  SamplingInterval got = GetInterval();
  EXPECT_EQ(got.period, 78u);  // the flag's current value
  EXPECT_EQ(got.expiration, Time{});
}

TEST_F(TraceTest, BeforeTheHookTheFlagIsReadEachTime) {
  // Drops the interval that SetUp stored, which brings back the state before InitInterval has run.
  internal::ResetForTest(&clock_);
  ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "5").ok());
  EXPECT_EQ(GetInterval().period, 5u);
  internal::InitInterval();
  ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "6").ok());
  EXPECT_EQ(GetInterval().period, 5u);  // stored by the hook
}

TEST_F(TraceTest, BucketedSamplerIsBuiltOnlyWhenEnabled) {
  // SetUp left the enabling flag at false, so this call builds nothing.
  internal::InitBucketedSampler();
  EXPECT_EQ(Sampler(), nullptr);

  ASSERT_TRUE(
      ::qcm::base::flag::Set("quenda_enable_bucketed_sampling", "true").ok());
  ASSERT_TRUE(::qcm::base::flag::Set("quenda_sampling_config",
                                     "span_config { name: 'Recv.M' "
                                     "sampling_rate: 2 }")
                  .ok());
  internal::InitBucketedSampler();
  ASSERT_NE(Sampler(), nullptr);
  // The rate was configured for Recv.M but is looked up as M.
  EXPECT_EQ(Sampler()->params().RateOf("M"), 2);
  EXPECT_TRUE(Sampler()->RecordEvent("Sent.M", false));
  clock_.Advance(400ms);  // the sampler runs on the same clock
  // Refused 400ms after the event under Sent.M was taken: the earlier event counts against this
  // one although the names differ.
  EXPECT_FALSE(Sampler()->RecordEvent("M", false));
}

TEST_F(TraceTest, BadSamplingConfigEndsStartUp) {
  ASSERT_TRUE(
      ::qcm::base::flag::Set("quenda_enable_bucketed_sampling", "true").ok());
  ASSERT_TRUE(
      ::qcm::base::flag::Set("quenda_sampling_config", "span_config {").ok());
  RestoreProcessSinks();
  // The exit path starts tasks; a forked copy of a threaded process may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against what the child process writes to stderr. The config text has 13
  // characters, so 1:14 points just past its end, where the closing brace is missed.
  EXPECT_EXIT(internal::InitBucketedSampler(), ::testing::ExitedWithCode(1),
              "Error parsing quenda_sampling_config 1:14: ");
}

TEST(ParseDurationTest, GoodTexts) {
  struct Case {
    const char* text;
    absl::Duration want;
  };
  // A bare 0 needs no unit, a fraction scales its unit (1.5h is 90 minutes), and parts add up. In
  // 4ms the longer unit wins over m for minutes.
  const Case cases[] = {
      {"0", absl::ZeroDuration()},
      {"30s", absl::Seconds(30)},
      {"1.5h", absl::Minutes(90)},
      {"1h2m3s4ms5us6ns", absl::Hours(1) + absl::Minutes(2) + absl::Seconds(3) +
                              absl::Milliseconds(4) + absl::Microseconds(5) +
                              absl::Nanoseconds(6)},
      {"-2m", absl::Minutes(-2)},
      {"+7ms", absl::Milliseconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatusOr<absl::Duration> d = internal::ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.status().Text();
    EXPECT_EQ(*d, c.want);
  }
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::trace
