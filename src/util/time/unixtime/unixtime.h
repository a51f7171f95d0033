// Conversion of Unix times given as floating-point seconds.
#ifndef QCM_UTIL_TIME_UNIXTIME_UNIXTIME_H_
#define QCM_UTIL_TIME_UNIXTIME_UNIXTIME_H_

#include "absl/time/time.h"

namespace qcm::util::time::unixtime {

// The point `seconds` after 1970-01-01 00:00:00 UTC, to the nanosecond
// (the fraction truncated toward zero). Values beyond the range of 64-bit
// whole seconds are clamped to it, and NaN gives the epoch. absl::Time
// carries no zone: format it in the local zone to show local time.
absl::Time FromFloatSeconds(double seconds);

}  // namespace qcm::util::time::unixtime

#endif  // QCM_UTIL_TIME_UNIXTIME_UNIXTIME_H_
