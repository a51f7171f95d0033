#include "util/time/unixtime/unixtime.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qcm::util::time::unixtime {

absl::Time FromFloatSeconds(double seconds) {
  if (std::isnan(seconds)) return absl::UnixEpoch();
  const double whole = std::trunc(seconds);
  // 2^63 is exactly representable; anything at or beyond it (or below -2^63)
  // would be undefined as an int64 conversion.
  constexpr double kLimit = 9223372036854775808.0;
  if (whole >= kLimit) return absl::FromUnixSeconds(std::numeric_limits<int64_t>::max());
  if (whole < -kLimit) return absl::FromUnixSeconds(std::numeric_limits<int64_t>::min());
  const double frac = seconds - whole;
  const auto nanos = static_cast<int64_t>(std::trunc(frac * 1e9));
  return absl::FromUnixSeconds(static_cast<int64_t>(whole)) + absl::Nanoseconds(nanos);
}

}  // namespace qcm::util::time::unixtime
