// Rate limiters that guarantee each span name a small share of trace
// samples: every name gets a limiter whose exponentially smoothed event
// rate must stay within the name's configured rate (samples per second).
//
// Thread-safety: a BucketedSampler's mutex guards its limiter table and is
// held while a limiter is consulted or created; each SmoothedRate has its
// own mutex. Clocks passed in must outlive the objects that use them.
#ifndef QCM_REZADUDIZ_TRACING_BUCKETEDSAMPLER_BUCKETEDSAMPLER_H_
#define QCM_REZADUDIZ_TRACING_BUCKETEDSAMPLER_BUCKETEDSAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rezadudiz/tracing/proto/quenda_sampling_config.pb.h"
#include "util/time/clock/clock.h"

namespace qcm::rezadudiz::tracing::bucketedsampler {

// The source of the current time (only Now is used).
using TimeSource = ::qcm::util::time::clock::Clock;

// The most span names a sampler keeps a limiter for.
inline constexpr size_t kMaxLimiters = 175;
// The default rate of names without a configured one.
inline constexpr float kDefaultSamplingRate = 1e-06f;

// An exponentially smoothed event rate.
class SmoothedRate {
 public:
  // No mass yet; the smallest positive number of seconds (so the first rate
  // is finite); the last event now. `ts` must outlive the rate.
  static std::unique_ptr<SmoothedRate> NewSmoothedRate(const TimeSource& ts,
                                                       double gamma);

  // The rate an event of `mass` now would give, (mass + mass' * gamma) /
  // (seconds' * gamma + seconds since the last event); the event is
  // recorded only when that rate is at most `limit`.
  double RecordEventIfWithinLimit(double mass, double limit);

 private:
  SmoothedRate(const TimeSource& ts, double gamma);

  const TimeSource& ts_;
  const double gamma_;
  std::mutex mu_;
  double smoothed_mass_;      // guarded by mu_
  double smoothed_seconds_;   // guarded by mu_
  int64_t last_event_nanos_;  // guarded by mu_; Unix nanoseconds
};

class SmoothedRateLimiter {
 public:
  SmoothedRateLimiter(std::unique_ptr<SmoothedRate> sr, double limit)
      : sr_(std::move(sr)), limit_(limit) {}

  // Records an event whatever its rate and tells whether the rate with it
  // is within the limit.
  bool Permit();
  // Records an event only when the rate with it stays within the limit, and
  // tells whether it did.
  bool RecordIfWithinLimit();

  double limit() const { return limit_; }

 private:
  std::unique_ptr<SmoothedRate> sr_;
  const double limit_;
};

// The rates of a sampling configuration, by span name.
struct SamplingParams {
  std::map<std::string, float, std::less<>> sampling_rates;
  float default_sampling_rate = kDefaultSamplingRate;

  // The rates of `config`, entries in order, a later one for the same name
  // replacing an earlier. A name loses a leading "Recv." or "Sent."; an
  // entry with neither family nor name (or a name that is only such a
  // prefix) sets the default rate; one with a family but no name is logged
  // at ERROR and skipped.
  static SamplingParams NewSamplingParams(
      const ::rezadudiz::tracing::QuendaSamplingConfig& config);
  // The configured rate of `name`, else the default rate.
  float RateOf(std::string_view name) const;
};

// `name` without a leading "Recv." or "Sent.", so both halves of a call
// share one limiter.
std::string_view StripDirection(std::string_view name);

class BucketedSampler {
 public:
  // `ts` must outlive the sampler.
  BucketedSampler(SamplingParams params, const TimeSource& ts)
      : params_(std::move(params)), ts_(ts) {}

  // Whether a span of `name` may be sampled. A name seen for the first time
  // gets a limiter (gamma 0.5, its rate) and is sampled, unless the table
  // already holds kMaxLimiters names: then it never is. A known name is
  // sampled when its rate with this event stays within its limit; `forced`
  // (an already traced span) records the event in any case.
  bool RecordEvent(std::string_view name, bool forced);

  const SamplingParams& params() const { return params_; }

 private:
  const SamplingParams params_;
  const TimeSource& ts_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<SmoothedRateLimiter>, std::less<>>
      limiters_;  // guarded by mu_
};

}  // namespace qcm::rezadudiz::tracing::bucketedsampler

#endif  // QCM_REZADUDIZ_TRACING_BUCKETEDSAMPLER_BUCKETEDSAMPLER_H_
