// Latency distribution in microseconds, kept in the family's time series.
// Three forms: empty, single-bucket (every measurement fell in one bucket;
// no bucket list) and full (38 counts). Not thread-safe.
#ifndef QCM_STATS_REQUEST_DOLMARZ_HISTOGRAM_H_
#define QCM_STATS_REQUEST_DOLMARZ_HISTOGRAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stats/base/timeseries/timeseries.h"

namespace qcm::stats::request::dolmarz {

inline constexpr int kHistogramBuckets = 38;

// The bucket of measurement `m`: floor(log2 m), 0 for m < 2, at most 37.
int GetBucket(int64_t m);
// The lower bound of bucket `i`: 0 for bucket 0, else 2^i.
int64_t BucketBoundary(int i);

class Histogram : public base::timeseries::Observable {
 public:
  static std::unique_ptr<base::timeseries::Observable> New();

  // A foreign kind of value stops the process with a type error.
  void Add(const base::timeseries::Observable& other) override;
  void Clear() override;
  void CopyFrom(const base::timeseries::Observable& other) override;
  void Multiply(double ratio) override;

  void AddMeasurement(int64_t m);
  // "%d, %f, %d, %d, %v" of sum, sum of squares, value, value count and the
  // bucket list.
  std::string String() const;

  int64_t sum() const { return sum_; }
  double sum_of_squares() const { return sum_of_squares_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int64_t value() const { return value_; }
  // 0 empty, -1 full, else the single bucket's count.
  int64_t value_count() const { return value_count_; }
  // Empty unless full.
  const std::vector<int64_t>& buckets() const { return buckets_; }
  // Count of bucket `i` in any form.
  int64_t Count(int i) const;

 private:
  void AllocateBuckets();

  int64_t sum_ = 0;
  double sum_of_squares_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  std::vector<int64_t> buckets_;
  int64_t value_ = 0;
  int64_t value_count_ = 0;
};

}  // namespace qcm::stats::request::dolmarz

#endif  // QCM_STATS_REQUEST_DOLMARZ_HISTOGRAM_H_
