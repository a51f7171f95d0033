/*
 * Keeps a latency distribution compact while its values share one power-of-two bucket and switches
 * to a list of 38 counts when a second bucket appears. value_count_ tells the forms apart: the
 * sentinel -1 means that buckets_ holds the counts, otherwise value_ and value_count_ describe the
 * single bucket. Code that touches counts has to look at it first.
 */
#include "stats/request/dolmarz/histogram.h"

#include <bit>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/exit/exit.h"
#include "base/log/log.h"

namespace qcm::stats::request::dolmarz {
namespace {

const Histogram& AsHistogram(const base::timeseries::Observable& o) {
  const auto* h = dynamic_cast<const Histogram*>(&o);
  if (h == nullptr) ::qcm::base::exit::Panic(std::string() + "dolmarz: histogram given a value of another type");
  return *h;
}

// v * r truncated toward zero, held inside the 64-bit range.
int64_t Scale(int64_t v, double r) {
  const double x = std::trunc(static_cast<double>(v) * r);
  // Only NaN differs from itself; it becomes 0 because converting it to an integer is undefined.
  if (!(x == x)) return 0;
  // 9.2e18 lies just below 2^63, so whatever passes both limits fits the cast.
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace

int GetBucket(int64_t m) {
  if (m < 1) return 0;
  // 120 needs 7 bits and lands in bucket 6, which covers 64 to 127.
  const int b = std::bit_width(static_cast<uint64_t>(m)) - 1;
  return b >= kHistogramBuckets ? kHistogramBuckets - 1 : b;
}

// Also called with 38, one past the last bucket, by code that needs a bucket's upper end.
int64_t BucketBoundary(int i) { return i == 0 ? 0 : int64_t{1} << i; }

std::unique_ptr<base::timeseries::Observable> Histogram::New() {
  return std::make_unique<Histogram>();
}

void Histogram::AllocateBuckets() {
  // A full histogram keeps its counts; assigning again would wipe them.
  if (value_count_ == -1) return;
  buckets_.assign(kHistogramBuckets, 0);
  buckets_[value_] = value_count_;
  value_ = 0;
  value_count_ = -1;
}

void Histogram::AddMeasurement(int64_t m) {
  sum_ += m;
  sum_of_squares_ += static_cast<double>(m) * static_cast<double>(m);
  const int bucket = GetBucket(m);
  if (value_count_ == 0) {
    min_ = max_ = m;
  } else {
    if (m < min_) min_ = m;
    if (m > max_) max_ = m;
  }
  // An empty histogram takes over whatever bucket comes first; a single-bucket one stays so only
  // while the bucket repeats.
  if (value_count_ == 0 || (value_count_ > 0 && value_ == bucket)) {
    value_ = bucket;
    ++value_count_;
  } else {
    AllocateBuckets();
    ++buckets_[bucket];
  }
}

void Histogram::Add(const base::timeseries::Observable& o) {
  const Histogram& other = AsHistogram(o);
  if (other.value_count_ == 0) return;
  if (value_count_ == 0) {
    min_ = other.min_;
    max_ = other.max_;
  } else {
    if (other.min_ < min_) min_ = other.min_;
    if (other.max_ > max_) max_ = other.max_;
  }
  // value_ is 0 in the empty form, so adding a single bucket 6 to an empty histogram takes the
  // other branch and makes it full.
  if (value_count_ != -1 && other.value_count_ > 0 && value_ == other.value_) {
    value_count_ += other.value_count_;
  } else {
    AllocateBuckets();
    if (other.value_count_ == -1) {
      for (int i = 0; i < kHistogramBuckets; ++i) buckets_[i] += other.buckets_[i];
    } else {
      buckets_[other.value_] += other.value_count_;
    }
  }
  sum_of_squares_ += other.sum_of_squares_;
  sum_ += other.sum_;
}

void Histogram::CopyFrom(const base::timeseries::Observable& o) {
  const Histogram& other = AsHistogram(o);
  if (other.value_count_ == -1) {
    AllocateBuckets();
    buckets_ = other.buckets_;
  }
  sum_ = other.sum_;
  sum_of_squares_ = other.sum_of_squares_;
  min_ = other.min_;
  max_ = other.max_;
  value_ = other.value_;
  value_count_ = other.value_count_;
}

void Histogram::Multiply(double r) {
  if (value_count_ == -1) {
    // Each count is truncated on its own, so 2 and 1 times 0.5 become 1 and 0. min_ and max_ are
    // not scaled.
    for (auto& c : buckets_) c = Scale(c, r);
  } else {
    value_count_ = Scale(value_count_, r);
  }
  sum_ = Scale(sum_, r);
  sum_of_squares_ *= r;
}

void Histogram::Clear() { *this = Histogram(); }

int64_t Histogram::Count(int i) const {
  if (value_count_ == -1) return buckets_[i];
  return value_count_ > 0 && value_ == i ? value_count_ : 0;
}

std::string Histogram::String() const {
  return absl::StrFormat("%d, %f, %d, %d, [%s]", sum_, sum_of_squares_, value_,
                         value_count_, absl::StrJoin(buckets_, " "));
}

}  // namespace qcm::stats::request::dolmarz
