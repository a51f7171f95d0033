// Multi-resolution time series: for every level a ring of equally long
// intervals (buckets) plus an all-time total. Values are opaque
// (`Observable`); the clock is replaceable.
//
// Not thread-safe: every operation, reads included (they advance and merge),
// changes the series. Callers serialise access with their own lock.
#ifndef QCM_STATS_BASE_TIMESERIES_TIMESERIES_H_
#define QCM_STATS_BASE_TIMESERIES_TIMESERIES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace qcm::stats::base::timeseries {

// A value a series can aggregate. The series only ever passes values made by
// its own maker, so an implementation may treat a foreign kind as fatal.
class Observable {
 public:
  virtual ~Observable() = default;
  // Merges `other` into this value.
  virtual void Add(const Observable& other) = 0;
  // Empties this value in place.
  virtual void Clear() = 0;
  // Makes this value equal to `other` (called on a fresh or cleared value).
  virtual void CopyFrom(const Observable& other) = 0;
  // Scales the counted content by `ratio`.
  virtual void Multiply(double ratio) = 0;
};

// The time source of a series.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Time() const = 0;
};

// The system's wall clock.
class DefaultClock : public Clock {
 public:
  absl::Time Time() const override { return absl::Now(); }
};

// Makes a new, empty value.
using Provider = std::function<std::unique_ptr<Observable>()>;

// The time of an unset series field: far before any real time.
absl::Time ZeroTime();

class TsLevel {
 public:
  void InitLevel(absl::Duration size, int64_t num_buckets, Provider provider);
  void Clear();

 private:
  friend class TimeSeries;
  int64_t oldest_ = 0;
  int64_t newest_ = 0;
  absl::Time end_ = ZeroTime();
  absl::Duration size_;
  std::vector<std::unique_ptr<Observable>> buckets_;
  Provider provider_;
};

class TimeSeries {
 public:
  TimeSeries(const TimeSeries&) = delete;
  TimeSeries& operator=(const TimeSeries&) = delete;
  virtual ~TimeSeries() = default;

  void Clear();
  // AddWithTime at the clock's now.
  void Add(const Observable& observation);
  void AddWithTime(const Observable& observation, absl::Time t);
  // The sum of the newest `num` buckets of `level` (which must exist).
  std::unique_ptr<Observable> Latest(int level, int num);
  // The live total after merging pending additions; read it under the
  // caller's lock or copy it.
  Observable& Total();
  // The value over [start, finish], partly covered buckets weighted. A
  // refused range (start after finish) logs an ERROR line and gives an empty
  // value.
  std::unique_ptr<Observable> Range(absl::Time start, absl::Time finish);
  // Range(now - d, now); a negative `d` gives an empty value.
  std::unique_ptr<Observable> Recent(absl::Duration d);
  // `num` values covering equal parts of [start, finish] in time order, or
  // nullopt (after an ERROR line) when start > finish or num < 0.
  std::optional<std::vector<std::unique_ptr<Observable>>> ComputeRange(
      absl::Time start, absl::Time finish, int num);

 protected:
  TimeSeries() = default;
  // Builds the levels and clears the series. `clock` must outlive it.
  void Init(const std::vector<absl::Duration>& resolutions, Provider provider,
            int64_t num_buckets, const Clock* clock);

 private:
  void ResetObservation(std::unique_ptr<Observable>& slot);
  void MergeValue(const Observable& v, absl::Time t);
  void MergePendingUpdates();
  void Advance(absl::Time t);
  void Extract(TsLevel& level, absl::Time start, absl::Time finish, int num,
               std::vector<std::unique_ptr<Observable>>& results);

  Provider provider_;
  int64_t num_buckets_ = 0;
  std::vector<TsLevel> levels_;
  absl::Time last_add_ = ZeroTime();
  std::unique_ptr<Observable> total_;
  const Clock* clock_ = nullptr;
  std::unique_ptr<Observable> pending_;
  absl::Time pending_time_ = ZeroTime();
  bool dirty_ = false;
};

// 60 one-second and 60 one-minute buckets plus the total.
class MinuteHourSeries : public TimeSeries {
 public:
  static std::unique_ptr<MinuteHourSeries> NewMinuteHourSeries(Provider f);
  // `clock` must outlive the series.
  static std::unique_ptr<MinuteHourSeries> NewMinuteHourSeriesWithClock(
      Provider f, const Clock* clock);

  std::unique_ptr<Observable> Minute() { return Latest(0, 60); }
  std::unique_ptr<Observable> Hour() { return Latest(1, 60); }

  // Use the factories: a bare series has no levels.
  MinuteHourSeries() = default;
};

}  // namespace qcm::stats::base::timeseries

#endif  // QCM_STATS_BASE_TIMESERIES_TIMESERIES_H_
