/*
 * Computes retry delays in double arithmetic and goes back to whole nanoseconds only at the end.
 * Backoff takes one draw from a mutex-guarded generator, built on first use, and passes it to
 * BackoffWithDraw, which keeps no state, so equal arguments give equal delays.
 */
#include "util/time/timeutil/timeutil.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace qcm::util::time::timeutil {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 rng{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

Generator& Gen() {
  static Generator g;
  return g;
}

}  // namespace

double RandFloat64() {
  Generator& g = Gen();
  std::lock_guard lock(g.mu);
  // 53 random bits scaled to [0, 1): never exactly 1.
  return static_cast<double>(g.rng() >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds BackoffWithDraw(std::chrono::nanoseconds min,
                                         std::chrono::nanoseconds max, int retries,
                                         double factor, double jitter, double r) {
  double b = static_cast<double>(min.count());
  const double m = static_cast<double>(max.count());
  while (b < m && retries > 0) {
    const double next = b * factor;
    // Keeps a factor of 1, or a value that has already shrunk to 0, from spinning through a huge
    // retry count.
    if (next == b) break;  // further steps change nothing
    b = next;
    --retries;
  }
  const double d = std::min(b, m);
  // With d at 8 s, jitter 0.5 and r 0.5, this takes 2 s off and leaves 6 s.
  const double jittered = d - r * (jitter * d);
  // Out-of-range and NaN values would be undefined as int64 conversions.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  int64_t ns;
  if (std::isnan(jittered)) {
    return min;
  } else if (jittered >= kLimit) {
    ns = std::numeric_limits<int64_t>::max();
  } else if (jittered < -kLimit) {
    ns = std::numeric_limits<int64_t>::min();
  } else {
    ns = static_cast<int64_t>(std::trunc(jittered));
  }
  // The floor comes after the cap and the jitter and so wins over both: min 5 s with max 1 s is
  // cut to 1 s, then raised back to 5 s.
  return ns < min.count() ? min : std::chrono::nanoseconds(ns);
}

std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                 int retries, double factor, double jitter) {
  return BackoffWithDraw(min, max, retries, factor, jitter, RandFloat64());
}

}  // namespace qcm::util::time::timeutil
