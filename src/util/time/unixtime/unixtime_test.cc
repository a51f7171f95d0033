/*
 * Checks the conversion of floating-point seconds by exact comparison, over both signs, NaN and
 * values past the int64 range.
 */
#include "util/time/unixtime/unixtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qcm::util::time::unixtime {
namespace {

TEST(UnixTimeTest, FromFloatSeconds) {
  struct Case {
    double in;
    absl::Time want;
  };
  // The fractions 0.5 and 0.25 are exact in binary, so truncating to nanoseconds loses nothing and
  // no tolerance is needed.
  const Case cases[] = {
      {0, absl::UnixEpoch()},
      {1.5, absl::UnixEpoch() + absl::Milliseconds(1500)},
      {-1.5, absl::UnixEpoch() - absl::Milliseconds(1500)},
      {1e9 + 0.25, absl::FromUnixSeconds(1000000000) + absl::Milliseconds(250)},
      {std::nan(""), absl::UnixEpoch()},
      {1e300, absl::FromUnixSeconds(std::numeric_limits<int64_t>::max())},
      {-std::numeric_limits<double>::infinity(),
       absl::FromUnixSeconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FromFloatSeconds(c.in), c.want);
  }
  // A negative input counts back from the epoch as a whole, fraction included, so -1.5 shows as
  // second 58.5, not 59.5.
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%E3S", FromFloatSeconds(-1.5), absl::UTCTimeZone()),
            "1969-12-31 23:59:58.500");
}

}  // namespace
}  // namespace qcm::util::time::unixtime
