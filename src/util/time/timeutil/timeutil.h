// Exponential back-off delays with random jitter.
#ifndef QCM_UTIL_TIME_TIMEUTIL_TIMEUTIL_H_
#define QCM_UTIL_TIME_TIMEUTIL_TIMEUTIL_H_

#include <chrono>

namespace qcm::util::time::timeutil {

// A double in [0, 1) from the process-wide generator (seeded with the time
// of first use); safe to call from any task.
double RandFloat64();

// The delay before retry number `retries`: `min` multiplied by `factor` once
// per retry while below `max`, capped at `max`, then reduced by a random
// share of up to `jitter` of itself, and never below `min`. Results beyond
// the nanosecond range are clamped; a NaN result gives `min`.
std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                 int retries, double factor, double jitter);

// As Backoff, with `r` in place of the random draw (for deterministic use).
std::chrono::nanoseconds BackoffWithDraw(std::chrono::nanoseconds min,
                                         std::chrono::nanoseconds max, int retries,
                                         double factor, double jitter, double r);

}  // namespace qcm::util::time::timeutil

#endif  // QCM_UTIL_TIME_TIMEUTIL_TIMEUTIL_H_
