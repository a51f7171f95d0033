/*
 * Checks the bucket arithmetic and that counts and extremes survive adding, copying and scaling
 * between the empty, single-bucket and full forms. Single and Full build the inputs from samples
 * of 100 and 200, which fall in the neighbouring buckets 6 and 7, so the expected values can be
 * worked out by hand.
 */
#include "stats/request/dolmarz/histogram.h"

#include "gtest/gtest.h"

namespace qcm::stats::request::dolmarz {
namespace {

TEST(HistogramTest, BucketBoundaries) {
  struct Row {
    int64_t m;
    int want;
  } rows[] = {{-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}, {100, 6}, {120, 6},
              {200, 7}, {int64_t{1} << 36, 36}, {int64_t{1} << 40, 37}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.m);
    EXPECT_EQ(GetBucket(r.m), r.want);
  }
  EXPECT_EQ(BucketBoundary(0), 0);
  EXPECT_EQ(BucketBoundary(6), 64);
}

TEST(HistogramTest, SingleBucketUntilASecondBucket) {
  Histogram h;
  h.AddMeasurement(999 / 1000);  // 999 ns in whole microseconds
  EXPECT_EQ(h.value(), 0);
  EXPECT_EQ(h.value_count(), 1);
  h.Clear();
  h.AddMeasurement(100);
  h.AddMeasurement(120);
  EXPECT_EQ(h.value(), 6);
  EXPECT_EQ(h.value_count(), 2);
  EXPECT_TRUE(h.buckets().empty());
  // 200 lies in 128 to 255, bucket 7, so this sample ends the single-bucket form; the two counts
  // of bucket 6 must move into the list.
  h.AddMeasurement(200);
  EXPECT_EQ(h.value_count(), -1);
  EXPECT_EQ(h.Count(6), 2);
  EXPECT_EQ(h.Count(7), 1);
  EXPECT_EQ(h.min(), 100);
  EXPECT_EQ(h.max(), 200);
  EXPECT_EQ(h.sum(), 420);
  EXPECT_DOUBLE_EQ(h.sum_of_squares(), 100.0 * 100 + 120 * 120 + 200 * 200);
}

// Repeating one value keeps the result in single-bucket form; n = 0 gives an empty histogram.
Histogram Single(int64_t m, int n) {
  Histogram h;
  for (int i = 0; i < n; ++i) h.AddMeasurement(m);
  return h;
}

// Two counts in bucket 6 and one in bucket 7, with a sum of 400.
Histogram Full() {
  Histogram h = Single(100, 2);
  h.AddMeasurement(200);
  return h;
}

TEST(HistogramTest, AddAcrossForms) {
  struct Row {
    const char* name;
    Histogram a, b;
    int64_t want_count6, want_count7, want_value_count, want_min, want_max;
  } rows[] = {
      // An empty histogram stands at bucket 0: another bucket makes it full.
      {"empty+single goes full", Histogram(), Single(100, 2), 2, 0, -1, 100, 100},
      {"single+empty unchanged", Single(100, 2), Histogram(), 2, 0, 2, 100, 100},
      {"single+same single", Single(100, 2), Single(110, 3), 5, 0, 5, 100, 110},
      {"single+other single goes full", Single(100, 2), Single(200, 1), 2, 1, -1, 100, 200},
      {"single+full", Single(100, 1), Full(), 3, 1, -1, 100, 200},
      {"full+single", Full(), Single(110, 4), 6, 1, -1, 100, 200},
      {"full+full", Full(), Full(), 4, 2, -1, 100, 200},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Add changes the left side in place, which is why the rows are not const.
    r.a.Add(r.b);
    EXPECT_EQ(r.a.Count(6), r.want_count6);
    EXPECT_EQ(r.a.Count(7), r.want_count7);
    EXPECT_EQ(r.a.value_count(), r.want_value_count);
    EXPECT_EQ(r.a.min(), r.want_min);
    EXPECT_EQ(r.a.max(), r.want_max);
  }
  // Bucket 0 added to an empty histogram stays single-bucket.
  Histogram e;
  e.Add(Single(1, 1));
  EXPECT_EQ(e.value_count(), 1);
}

TEST(HistogramTest, CopyFromAndMultiplyAcrossForms) {
  for (const Histogram& src : {Single(100, 3), Full()}) {
    SCOPED_TRACE(src.String());
    Histogram c;
    c.CopyFrom(src);
    EXPECT_EQ(c.String(), src.String());
    EXPECT_EQ(c.min(), src.min());
    EXPECT_EQ(c.max(), src.max());
  }
  Histogram s = Single(100, 3);
  s.Multiply(0.5);
  EXPECT_EQ(s.value_count(), 1);  // 1.5 truncated
  EXPECT_EQ(s.sum(), 150);
  // Scaling thins out the counts and the sum, but the extremes remain values that were measured.
  EXPECT_EQ(s.min(), 100);
  Histogram f = Full();
  f.Multiply(0.5);
  EXPECT_EQ(f.Count(6), 1);
  // 1 * 0.5 is truncated to 0. The form stays full even though a single bucket has counts left.
  EXPECT_EQ(f.Count(7), 0);
  EXPECT_EQ(f.sum(), 200);
  EXPECT_EQ(f.value_count(), -1);
}

// An Observable that is not a Histogram, to make the type check fail; its methods need not do
// anything.
class Other : public base::timeseries::Observable {
 public:
  void Add(const Observable&) override {}
  void Clear() override {}
  void CopyFrom(const Observable&) override {}
  void Multiply(double) override {}
};

TEST(HistogramDeathTest, ForeignValueStops) {
  Histogram h;
  // The statement runs in a child process, and its stderr must match the text.
  EXPECT_DEATH(h.Add(Other()), "another type");
}

}  // namespace
}  // namespace qcm::stats::request::dolmarz
