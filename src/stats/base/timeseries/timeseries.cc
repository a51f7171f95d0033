/*
 * Aggregates observations into rings of buckets at increasing resolutions, plus an all-time total.
 * New values collect in pending_ until a later interval starts or a read needs them; MergeValue
 * then puts them into the matching bucket of each level that reaches back far enough. Advance
 * rotates the rings as time moves on, so bucket positions count back from a level's end_. Queries
 * merge first, then either sum the newest buckets (Latest) or weigh one level's buckets against a
 * time range (Extract).
 */
#include "stats/base/timeseries/timeseries.h"

#include <utility>

#include "base/log/log.h"

namespace qcm::stats::base::timeseries {
namespace {

absl::Time MaxTime(absl::Time a, absl::Time b) { return a > b ? a : b; }
absl::Time MinTime(absl::Time a, absl::Time b) { return a < b ? a : b; }

int64_t DivDuration(absl::Duration num, absl::Duration den) {
  absl::Duration rem;
  return absl::IDivDuration(num, den, &rem);
}

const DefaultClock kDefaultClock;

}  // namespace

// January 1 of year 1, UTC: the zero time of the series' fields.
absl::Time ZeroTime() { return absl::FromUnixSeconds(-62135596800); }

void TsLevel::InitLevel(absl::Duration size, int64_t num_buckets,
                        Provider provider) {
  size_ = size;
  provider_ = std::move(provider);
  buckets_.clear();
  buckets_.resize(num_buckets);
}

// Sets up the ring rule the other code relies on: newest_ sits just before oldest_, modulo the
// bucket count. A null bucket counts as empty and is made on first use.
void TsLevel::Clear() {
  oldest_ = 0;
  newest_ = static_cast<int64_t>(buckets_.size()) - 1;
  end_ = ZeroTime();
  for (auto& b : buckets_) b.reset();
}

void TimeSeries::Init(const std::vector<absl::Duration>& resolutions,
                      Provider provider, int64_t num_buckets,
                      const Clock* clock) {
  provider_ = std::move(provider);
  num_buckets_ = num_buckets;
  clock_ = clock;
  levels_.clear();
  levels_.reserve(resolutions.size());
  for (size_t i = 0; i < resolutions.size(); ++i) {
    // Advance passes each level's end on to the next, coarser one, so an out-of-order resolution
    // stops the setup; the levels built before it stay in use.
    if (i > 0 && resolutions[i - 1] >= resolutions[i]) {
      LOG(ERROR) << "resolutions must be monotonically increasing";
      break;
    }
    levels_.emplace_back();
    levels_.back().InitLevel(resolutions[i], num_buckets_, provider_);
  }
  Clear();
}

void TimeSeries::ResetObservation(std::unique_ptr<Observable>& slot) {
  if (slot) {
    slot->Clear();
  } else {
    slot = provider_();
  }
}

void TimeSeries::Clear() {
  last_add_ = ZeroTime();
  ResetObservation(total_);
  ResetObservation(pending_);
  pending_time_ = ZeroTime();
  dirty_ = false;
  for (auto& l : levels_) l.Clear();
}

void TimeSeries::Add(const Observable& observation) {
  AddWithTime(observation, clock_->Time());
}

void TimeSeries::AddWithTime(const Observable& observation, absl::Time t) {
  if (levels_.empty()) {
    total_->Add(observation);
    return;
  }
  const absl::Duration smallest = levels_[0].size_;
  // Moves only forward, so a late observation doesn't pull back the time to which Extract clips
  // the newest bucket.
  if (t > last_add_) last_add_ = t;
  // With pending_time_ at 30 s and one-second buckets, 30.2 s opens a new pending interval, 29.5 s
  // joins the pending one, and 10.5 s goes straight into its own bucket.
  if (t > pending_time_) {
    Advance(t);
    MergePendingUpdates();
    // Replaced only after the merge, which still files the old pending value under its old time.
    pending_time_ = levels_[0].end_;
    pending_->CopyFrom(observation);
    dirty_ = true;
  } else if (t > pending_time_ - smallest) {
    pending_->Add(observation);
    dirty_ = true;
  } else {
    MergeValue(observation, t);
  }
}

void TimeSeries::MergeValue(const Observable& v, absl::Time t) {
  for (auto& l : levels_) {
    // k counts buckets back from the newest. With end_ at 30 s, one-second buckets and t at 10.5
    // s, 19.5 truncates to 19; if oldest_ is 5 of 60, that is slot (5 + 59 - 19) % 60 = 45. A
    // value older than the ring skips this level but still reaches the total.
    const int64_t k = DivDuration(l.end_ - t, l.size_);
    if (k < 0 || k >= num_buckets_) continue;
    const int64_t index = (l.oldest_ + num_buckets_ - 1 - k) % num_buckets_;
    if (!l.buckets_[index]) l.buckets_[index] = l.provider_();
    l.buckets_[index]->Add(v);
  }
  total_->Add(v);
}

void TimeSeries::MergePendingUpdates() {
  if (!dirty_) return;
  MergeValue(*pending_, pending_time_);
  ResetObservation(pending_);
  dirty_ = false;
}

void TimeSeries::Advance(absl::Time t) {
  if (levels_.empty() || t <= levels_[0].end_) return;
  for (auto& l : levels_) {
    // Coarser levels end no earlier than finer ones, so once one level covers t the rest do too.
    if (l.end_ >= t) break;
    if (t >= l.end_ + l.size_ * num_buckets_) {
      // The whole ring is stale: clear it and jump, aligned to the epoch.
      for (auto& b : l.buckets_) {
        if (b) b->Clear();
      }
      l.end_ = absl::UnixEpoch() +
               l.size_ * DivDuration(t - absl::UnixEpoch(), l.size_);
    }
    // Reuses the oldest slot as the newest. From an end of 100 s, a t of 103.5 s takes four
    // one-second steps to 104 s.
    while (t > l.end_) {
      l.end_ += l.size_;
      l.newest_ = l.oldest_;
      l.oldest_ = (l.oldest_ + 1) % num_buckets_;
      if (l.buckets_[l.newest_]) l.buckets_[l.newest_]->Clear();
    }
    t = l.end_;
  }
}

std::unique_ptr<Observable> TimeSeries::Latest(int level, int num) {
  CHECK(level >= 0 && static_cast<size_t>(level) < levels_.size())
      << "time series has no level " << level;
  const absl::Time now = clock_->Time();
  if (levels_[0].end_ < now) Advance(now);
  MergePendingUpdates();
  auto result = provider_();
  const TsLevel& l = levels_[level];
  int64_t index = l.newest_;
  // num must not exceed num_buckets_, or the backward walk would wrap and count buckets twice.
  for (int i = 0; i < num; ++i) {
    if (l.buckets_[index]) result->Add(*l.buckets_[index]);
    index = index == 0 ? num_buckets_ - 1 : index - 1;
  }
  return result;
}

Observable& TimeSeries::Total() {
  MergePendingUpdates();
  return *total_;
}

std::unique_ptr<Observable> TimeSeries::Range(absl::Time start,
                                              absl::Time finish) {
  auto values = ComputeRange(start, finish, 1);
  // A refused range has already logged its reason; the caller still gets a
  // value it can read.
  if (!values || values->empty()) return provider_();
  return std::move((*values)[0]);
}

std::unique_ptr<Observable> TimeSeries::Recent(absl::Duration d) {
  const absl::Time now = clock_->Time();
  return Range(now - d, now);
}

std::optional<std::vector<std::unique_ptr<Observable>>>
TimeSeries::ComputeRange(absl::Time start, absl::Time finish, int num) {
  if (start > finish) {
    LOG(ERROR) << "start > finish, " << absl::FormatTime(start) << ">"
               << absl::FormatTime(finish);
    return std::nullopt;
  }
  if (num < 0) {
    LOG(ERROR) << "num < 0, " << num;
    return std::nullopt;
  }
  std::vector<std::unique_ptr<Observable>> results(num);
  if (num == 0 || levels_.empty()) return results;
  // Picks the finest level whose ring still reaches back to start: with end_ at 1000 s, a start of
  // 950 s fits 60 one-second buckets (from 940 s), while 900 s needs the minutes.
  for (auto& l : levels_) {
    if (start >= l.end_ - l.size_ * num_buckets_) {
      Extract(l, start, finish, num, results);
      return results;
    }
  }
  Extract(levels_.back(), start, finish, num, results);
  return results;
}

void TimeSeries::Extract(TsLevel& l, absl::Time start, absl::Time finish,
                         int num, std::vector<std::unique_ptr<Observable>>& results) {
  MergePendingUpdates();
  const absl::Duration src_interval = l.size_;
  const absl::Duration dst_interval = (finish - start) / num;
  absl::Time dst_start = start;
  absl::Time src_start = l.end_ - src_interval * num_buckets_;
  int64_t src_index = 0;
  if (dst_start > src_start) {
    const int64_t advance = DivDuration(dst_start - src_start, src_interval);
    src_index += advance;
    src_start += src_interval * advance;
  }
  for (int i = 0; i < num; ++i) {
    ResetObservation(results[i]);
    const absl::Time dst_end = dst_start + dst_interval;
    while (src_index < num_buckets_ && src_start < dst_end) {
      absl::Time src_end = src_start + src_interval;
      // The bucket filled so far ends at the last add: with that at 3.25 s, the range 3 to 3.125 s
      // takes 0.125/0.25, half of the bucket's value.
      if (src_end > last_add_) src_end = last_add_;
      if (src_end >= dst_start) {
        const Observable* src_value =
            l.buckets_[(src_index + l.oldest_) % num_buckets_].get();
        if (src_start >= dst_start && src_end <= dst_end) {
          if (src_value) results[i]->Add(*src_value);
        } else {
          const absl::Time overlap_start = MaxTime(src_start, dst_start);
          const absl::Time overlap_end = MinTime(src_end, dst_end);
          const double base = absl::ToDoubleSeconds(src_end - src_start);
          const double fraction =
              base > 0 ? absl::ToDoubleSeconds(overlap_end - overlap_start) / base
                       : 0;
          // Scaled on a copy, since the bucket itself must keep its full value.
          auto used = provider_();
          if (src_value) used->CopyFrom(*src_value);
          used->Multiply(fraction);
          results[i]->Add(*used);
        }
        // Leaves src_index in place, because this bucket also feeds the next result.
        if (src_end > dst_end) break;
      }
      ++src_index;
      src_start += src_interval;
    }
    dst_start += dst_interval;
  }
}

std::unique_ptr<MinuteHourSeries> MinuteHourSeries::NewMinuteHourSeries(
    Provider f) {
  return NewMinuteHourSeriesWithClock(std::move(f), &kDefaultClock);
}

std::unique_ptr<MinuteHourSeries> MinuteHourSeries::NewMinuteHourSeriesWithClock(
    Provider f, const Clock* clock) {
  auto ts = std::make_unique<MinuteHourSeries>();
  // These 60 buckets per level must match the counts asked for by Minute and Hour.
  ts->Init({absl::Seconds(1), absl::Minutes(1)}, std::move(f), 60, clock);
  return ts;
}

}  // namespace qcm::stats::base::timeseries
