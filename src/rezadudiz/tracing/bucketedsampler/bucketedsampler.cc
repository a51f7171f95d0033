/*
 * Decides which spans are sampled by holding a smoothed event rate for each span name against that
 * name's limit. Configuration entries become a map of rates under names without direction;
 * RecordEvent strips names the same way, then finds or creates the limiter and lets it weigh the
 * event. The sampler's mutex is held while a rate takes its own, so that is the lock order to
 * keep.
 */
#include "rezadudiz/tracing/bucketedsampler/bucketedsampler.h"

#include <chrono>
#include <limits>

#include "base/log/log.h"

namespace qcm::rezadudiz::tracing::bucketedsampler {
namespace {

namespace log = ::qcm::base::log;

int64_t UnixNanos(const TimeSource& ts) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             ts.Now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<SmoothedRate> SmoothedRate::NewSmoothedRate(
    const TimeSource& ts, double gamma) {
  return std::unique_ptr<SmoothedRate>(new SmoothedRate(ts, gamma));
}

SmoothedRate::SmoothedRate(const TimeSource& ts, double gamma)
    : ts_(ts),
      gamma_(gamma),
      smoothed_mass_(0),
      smoothed_seconds_(std::numeric_limits<double>::denorm_min()),
      last_event_nanos_(UnixNanos(ts)) {}

double SmoothedRate::RecordEventIfWithinLimit(double mass, double limit) {
  std::lock_guard lock(mu_);
  const int64_t now = UnixNanos(ts_);
  // With gamma 0.5, a stored mass of 1 and 2 stored seconds, an event of mass 1 arriving 1 s later
  // gives m = 1.5 and s = 1 + 1 = 2, a rate of 0.75 per second.
  const double m = mass + smoothed_mass_ * gamma_;
  const double s = smoothed_seconds_ * gamma_ +
                   static_cast<double>(now - last_event_nanos_) / 1e9;
  const double rate = m / s;
  // A refused event leaves the state untouched, so the time since the last recorded event keeps
  // growing and later rates fall.
  if (rate <= limit) {
    last_event_nanos_ = now;
    smoothed_mass_ = m;
    smoothed_seconds_ = s;
  }
  return rate;
}

bool SmoothedRateLimiter::Permit() {
  // The infinite limit separates recording from the verdict, which is made here against the real
  // limit.
  return sr_->RecordEventIfWithinLimit(
             1, std::numeric_limits<double>::infinity()) <= limit_;
}

bool SmoothedRateLimiter::RecordIfWithinLimit() {
  // Repeats the comparison made inside with the same limit, so true means the event was recorded.
  return sr_->RecordEventIfWithinLimit(1, limit_) <= limit_;
}

std::string_view StripDirection(std::string_view name) {
  if (name.starts_with("Recv.") || name.starts_with("Sent.")) {
    // Both prefixes are 5 characters long and one at most is removed: "Recv.Sent.M" becomes
    // "Sent.M".
    name.remove_prefix(5);
  }
  return name;
}

SamplingParams SamplingParams::NewSamplingParams(
    const ::rezadudiz::tracing::QuendaSamplingConfig& config) {
  SamplingParams p;
  for (const auto& entry : config.span_config()) {
    std::string name;
    if (entry.family().empty() && entry.name().empty()) {
      // The default rate's entry.
    } else if (entry.name().empty()) {
      log::Errorf("Quenda SpanSamplingConfig with only family: %v",
                  entry.ShortDebugString());
      continue;
    } else if (!entry.family().empty()) {
      name = entry.family() + "." + entry.name();
    } else {
      name = entry.name();
    }
    // Stripping follows the joining of family and name, so family "Recv" with name "M" is filed
    // under "M" as well.
    name = std::string(StripDirection(name));
    if (name.empty()) {
      p.default_sampling_rate = entry.sampling_rate();
    } else {
      p.sampling_rates[name] = entry.sampling_rate();
    }
  }
  return p;
}

float SamplingParams::RateOf(std::string_view name) const {
  auto it = sampling_rates.find(name);
  return it == sampling_rates.end() ? default_sampling_rate : it->second;
}

bool BucketedSampler::RecordEvent(std::string_view name, bool forced) {
  name = StripDirection(name);
  std::lock_guard lock(mu_);
  if (auto it = limiters_.find(name); it != limiters_.end()) {
    return forced ? it->second->Permit() : it->second->RecordIfWithinLimit();
  }
  // Limiters are not removed, so a full table stays full and refuses a new name even when forced.
  if (limiters_.size() >= kMaxLimiters) return false;
  // The creating event itself is not recorded.
  limiters_.emplace(
      std::string(name),
      std::make_unique<SmoothedRateLimiter>(
          SmoothedRate::NewSmoothedRate(ts_, 0.5), params_.RateOf(name)));
  return true;
}

}  // namespace qcm::rezadudiz::tracing::bucketedsampler
