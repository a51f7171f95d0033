/*
 * Exercises the reading of configurations from text and the sampler's decisions over time. A fake
 * clock moves only when a test advances it, so each expected rate can be worked out exactly from
 * the mass and seconds a limiter has stored. The first event of a name creates its limiter without
 * being recorded, which is why the sequences start with an accepted event and a mass of 0.
 */
#include "rezadudiz/tracing/bucketedsampler/bucketedsampler.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rezadudiz/tracing/testlog/testlog.h"

namespace qcm::rezadudiz::tracing::bucketedsampler {
namespace {

using namespace std::chrono_literals;
using ::qcm::util::time::clock::FakeClock;
using ::qcm::util::time::clock::Time;

::rezadudiz::tracing::QuendaSamplingConfig Config(const std::string& text) {
  ::rezadudiz::tracing::QuendaSamplingConfig c;
  // A fatal ASSERT cannot be used in a function that returns a value, so a bad text marks the test
  // failed and the test goes on.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

class SamplingParamsTest : public testlog::LogTest {};

TEST_F(SamplingParamsTest, NamesLoseTheirDirectionAndFamilyOnlyIsSkipped) {
  SamplingParams p = SamplingParams::NewSamplingParams(Config(R"(
    span_config { name: "Recv.M" sampling_rate: 2 }
    span_config { name: "Sent.M" sampling_rate: 3 }
    span_config { family: "F" name: "N" sampling_rate: 4 }
    span_config { family: "OnlyFamily" sampling_rate: 5 }
    span_config { name: "Plain" sampling_rate: 6 }
    span_config { name: "Plain" sampling_rate: 7 }
  )"));
  EXPECT_EQ(p.RateOf("M"), 3);  // the later entry for M wins
  EXPECT_EQ(p.RateOf("F.N"), 4);
  EXPECT_EQ(p.RateOf("Plain"), 7);
  EXPECT_EQ(p.sampling_rates.size(), 3u);
  // The skipped entry left no trace in the map, so the lookup falls back to the default rate.
  EXPECT_EQ(p.RateOf("OnlyFamily"), kDefaultSamplingRate);
  EXPECT_EQ(Errors(), std::vector<std::string>{
                          "Quenda SpanSamplingConfig with only family: "
                          "family: \"OnlyFamily\" sampling_rate: 5"});
}

TEST_F(SamplingParamsTest, EmptyNameOrBareDirectionSetsTheDefault) {
  EXPECT_EQ(SamplingParams::NewSamplingParams(Config("")).default_sampling_rate,
            kDefaultSamplingRate);
  SamplingParams p = SamplingParams::NewSamplingParams(
      Config("span_config { sampling_rate: 0.5 }"));
  EXPECT_EQ(p.default_sampling_rate, 0.5f);
  // The name is empty once its direction is stripped, so the entry is treated like one with no
  // name at all.
  p = SamplingParams::NewSamplingParams(
      Config("span_config { name: 'Recv.' sampling_rate: 0.25 }"));
  EXPECT_EQ(p.default_sampling_rate, 0.25f);
  EXPECT_TRUE(p.sampling_rates.empty());
}

// With gamma 0.5, a new limiter permits its next event once 1/limit seconds
// have passed since it was made.
TEST(BucketedSamplerTest, NextSampleAfterOneOverLimitSeconds) {
  FakeClock clock(Time{} + 1000s);
  SamplingParams p;
  p.sampling_rates["M"] = 2;  // 0.5 s
  BucketedSampler s(p, clock);
  EXPECT_TRUE(s.RecordEvent("Recv.M", false));  // creates the limiter
  clock.Advance(400ms);
  EXPECT_FALSE(s.RecordEvent("Sent.M", false));  // 2.5/s: over the limit
  clock.Advance(100ms);
  // The refusal at 400 ms changed nothing, so the full 0.5 s since creation counts: 1 / 0.5 = 2.
  EXPECT_TRUE(s.RecordEvent("M", false));   // exactly 2/s
  // The recorded event left mass 1 and 0.5 s, so with no time passed the rate is 1.5 / 0.25 = 6
  // per second.
  EXPECT_FALSE(s.RecordEvent("M", false));  // the same instant again
}

TEST(BucketedSamplerTest, DefaultRateWaitsAboutAMillionSeconds) {
  FakeClock clock(Time{} + 1000s);
  BucketedSampler s(SamplingParams{}, clock);
  EXPECT_TRUE(s.RecordEvent("X", false));
  clock.Advance(999999s);
  EXPECT_FALSE(s.RecordEvent("X", false));
  // Two seconds, not one, because the float 1e-06f lies slightly below 1e-06 and needs a little
  // more than 1000000 s; 1 / 1000001 is clearly within it.
  clock.Advance(2s);
  EXPECT_TRUE(s.RecordEvent("X", false));
}

TEST(BucketedSamplerTest, LimitZeroNeverPermitsAgain) {
  FakeClock clock(Time{} + 1000s);
  SamplingParams p;
  p.sampling_rates["Z"] = 0;
  BucketedSampler s(p, clock);
  EXPECT_TRUE(s.RecordEvent("Z", false));
  // An event of mass 1 has a positive rate after any finite wait, so it cannot meet a limit of 0.
  // The forced call records its event but still reports false.
  for (auto step : {1s, 1000s, 100000000s}) {
    clock.Advance(step);
    EXPECT_FALSE(s.RecordEvent("Z", false));
    EXPECT_FALSE(s.RecordEvent("Z", true));
  }
}

// A forced event counts towards the rate even when over the limit, so it
// delays the next unforced sample.
TEST(BucketedSamplerTest, ForcedEventsAlwaysCount) {
  FakeClock clock(Time{} + 1000s);
  SamplingParams p;
  p.sampling_rates["M"] = 1;
  BucketedSampler s(p, clock);
  ASSERT_TRUE(s.RecordEvent("M", false));
  clock.Advance(100ms);
  EXPECT_FALSE(s.RecordEvent("M", true));  // 10/s, recorded anyway
  clock.Advance(1s);
  // Without the forced event 1/1.1 s would pass; with it the mass is 1.5.
  EXPECT_FALSE(s.RecordEvent("M", false));
  // The refused event was not stored, so 2 s now count since the forced one: 1.5 / (0.05 + 2) is
  // about 0.73, within the limit of 1.
  clock.Advance(1s);
  EXPECT_TRUE(s.RecordEvent("M", false));
}

TEST(BucketedSamplerTest, The176thNameIsRefusedEveryTime) {
  FakeClock clock(Time{} + 1000s);
  BucketedSampler s(SamplingParams{}, clock);
  for (size_t i = 0; i < kMaxLimiters; ++i) {
    // Each new name passes at once because its limiter is only being created; the clock need not
    // move.
    ASSERT_TRUE(s.RecordEvent("name" + std::to_string(i), false)) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.RecordEvent("one-too-many", false));
    EXPECT_FALSE(s.RecordEvent("one-too-many", true));
    // A long wait shows that the refusal comes from the full table and not from a rate that would
    // fall with time.
    clock.Advance(10000000s);
  }
  // Known names keep their limiters.
  EXPECT_TRUE(s.RecordEvent("name0", false));
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::bucketedsampler
