/*
 * Drives a minute-and-hour series with a hand-set clock and plain numbers, so each expected sum
 * can be worked out by hand. Tests add values at offsets from t0_, move the clock where a read
 * depends on now, and compare the minute, hour, total or range results.
 */
#include "stats/base/timeseries/timeseries.h"

#include <memory>

#include "gtest/gtest.h"

namespace qcm::stats::base::timeseries {
namespace {

// A plain number: enough to see what the series adds, copies and scales.
class Num : public Observable {
 public:
  explicit Num(double v = 0) : v_(v) {}
  // The cast holds because both the provider and the tests supply nothing but Num values.
  void Add(const Observable& o) override { v_ += static_cast<const Num&>(o).v_; }
  void Clear() override { v_ = 0; }
  void CopyFrom(const Observable& o) override { v_ = static_cast<const Num&>(o).v_; }
  void Multiply(double r) override { v_ *= r; }
  double v() const { return v_; }

 private:
  double v_;
};

double V(const Observable& o) { return static_cast<const Num&>(o).v(); }
double V(const std::unique_ptr<Observable>& o) { return V(*o); }

class FakeClock : public Clock {
 public:
  absl::Time Time() const override { return now; }
  absl::Time now = absl::FromUnixSeconds(1'700'000'000);
};

class TimeSeriesTest : public ::testing::Test {
 protected:
  TimeSeriesTest()
      : ts_(MinuteHourSeries::NewMinuteHourSeriesWithClock(
            [] { return std::make_unique<Num>(); }, &clock_)) {}
  void AddAt(double v, absl::Duration offset) {
    ts_->AddWithTime(Num(v), t0_ + offset);
  }

  // Declared first: t0_ and ts_ are initialised from it, and the series keeps a pointer to it.
  FakeClock clock_;
  absl::Time t0_ = clock_.now;
  std::unique_ptr<MinuteHourSeries> ts_;
};

TEST_F(TimeSeriesTest, FirstAddLandsEverywhere) {
  ts_->Add(Num(5));
  EXPECT_EQ(V(ts_->Minute()), 5);
  EXPECT_EQ(V(ts_->Hour()), 5);
  EXPECT_EQ(V(ts_->Total()), 5);
  ts_->Clear();
  EXPECT_EQ(V(ts_->Minute()), 0);
  EXPECT_EQ(V(ts_->Total()), 0);
}

TEST_F(TimeSeriesTest, MinuteRotatesPastOldAddHourKeepsIt) {
  AddAt(1, absl::ZeroDuration());
  AddAt(2, absl::Seconds(61));
  clock_.now = t0_ + absl::Seconds(61);
  // The second add moves the finest level's end to 61 s, which puts the first value 61 buckets
  // back, outside the 60-slot ring; the minute level still has it one bucket back.
  EXPECT_EQ(V(ts_->Minute()), 2);
  EXPECT_EQ(V(ts_->Hour()), 3);
  EXPECT_EQ(V(ts_->Total()), 3);
}

TEST_F(TimeSeriesTest, OlderAddWithinMinuteLandsInItsSecond) {
  AddAt(1, absl::Seconds(30));
  AddAt(4, absl::Milliseconds(10500));  // older than the pending second
  clock_.now = t0_ + absl::Seconds(30);
  EXPECT_EQ(V(ts_->Minute()), 5);
  // Its one-second bucket holds it alone.
  EXPECT_EQ(V(ts_->Range(t0_ + absl::Seconds(10), t0_ + absl::Seconds(11))), 4);
}

TEST_F(TimeSeriesTest, TwoHoursOldCountsOnlyInTotal) {
  AddAt(1, absl::Hours(2));
  AddAt(7, absl::ZeroDuration());
  clock_.now = t0_ + absl::Hours(2);
  EXPECT_EQ(V(ts_->Minute()), 1);
  // The 7 lies 7200 one-second or 120 one-minute buckets back, outside both rings, so it reaches
  // just the total.
  EXPECT_EQ(V(ts_->Hour()), 1);
  EXPECT_EQ(V(ts_->Total()), 8);
}

TEST_F(TimeSeriesTest, StillClockAccumulatesInPending) {
  for (int i = 0; i < 5; ++i) ts_->Add(Num(1));
  // The first add sets pending_time_ to the clock's time and the others join it; this read merges
  // all five into the newest bucket at once.
  EXPECT_EQ(V(ts_->Latest(0, 1)), 5);
  EXPECT_EQ(V(ts_->Total()), 5);
}

TEST_F(TimeSeriesTest, RangeWeighsPartlyCoveredBuckets) {
  // t0 is a whole second, so [t0, t0+1s] is one source bucket.
  AddAt(10, absl::Milliseconds(500));
  AddAt(20, absl::Milliseconds(1500));
  AddAt(30, absl::Milliseconds(2500));
  AddAt(1, absl::Milliseconds(3250));  // last add: 3.25 s
  struct Row {
    const char* name;
    absl::Duration from, to;
    double want;
  } rows[] = {
      {"one bucket", absl::Seconds(0), absl::Seconds(1), 10},
      {"half a bucket", absl::Milliseconds(1000), absl::Milliseconds(1500), 10},
      {"two buckets", absl::Seconds(1), absl::Seconds(3), 50},
      // The bucket [3 s, 4 s] only reaches to the last add at 3.25 s.
      {"past the last add", absl::Seconds(3), absl::Milliseconds(3125), 0.5},
  };
  // Half a bucket is 20 * 0.5, two buckets are 20 + 30, and the last row takes 0.125/0.25 of 1.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(V(ts_->Range(t0_ + r.from, t0_ + r.to)), r.want);
  }
}

TEST_F(TimeSeriesTest, ComputeRangeGivesBucketsInOrder) {
  AddAt(1, absl::Milliseconds(100));
  AddAt(2, absl::Milliseconds(1100));
  AddAt(3, absl::Milliseconds(2100));
  AddAt(9, absl::Milliseconds(5100));
  // Three equal parts of one second match the source buckets exactly, and the 9 at 5.1 s lies
  // outside the range.
  auto got = ts_->ComputeRange(t0_, t0_ + absl::Seconds(3), 3);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(V((*got)[0]), 1);
  EXPECT_EQ(V((*got)[1]), 2);
  EXPECT_EQ(V((*got)[2]), 3);
  EXPECT_TRUE(ts_->ComputeRange(t0_, t0_, 0)->empty());
}

TEST_F(TimeSeriesTest, RefusedRangesGiveEmptyValue) {
  AddAt(3, absl::ZeroDuration());
  EXPECT_FALSE(ts_->ComputeRange(t0_ + absl::Seconds(1), t0_, 1).has_value());
  EXPECT_FALSE(ts_->ComputeRange(t0_, t0_ + absl::Seconds(1), -1).has_value());
  // The start is now plus one second, after the finish, so the range is refused and Range supplies
  // an empty value.
  auto recent = ts_->Recent(absl::Seconds(-1));
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(V(recent), 0);
  auto range = ts_->Range(t0_ + absl::Seconds(1), t0_);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(V(range), 0);
}

}  // namespace
}  // namespace qcm::stats::base::timeseries
