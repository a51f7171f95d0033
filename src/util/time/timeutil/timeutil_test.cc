/*
 * Checks the back-off arithmetic with a table of fixed draws, then samples the random path. The
 * table calls BackoffWithDraw, so its results can be compared to the exact nanosecond; the loop
 * draws from the time-seeded generator and can only check bounds.
 */
#include "util/time/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qcm::util::time::timeutil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(BackoffTest, Table) {
  struct Case {
    std::string name;
    nanoseconds min, max;
    int retries;
    double factor, jitter, draw;
    nanoseconds want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // In the top-draw row, 1 s doubled three times is 8 s and half of that is 4 s, so 8 s less
  // 0.999999 of 4 s leaves 4000004000 ns.
  const Case cases[] = {
      {"3 retries", seconds(1), seconds(10), 3, 2, 0, 0.7, seconds(8)},
      {"capped", seconds(1), seconds(10), 5, 2, 0, 0.7, seconds(10)},
      {"no retries", seconds(1), seconds(10), 0, 2, 0, 0.7, seconds(1)},
      {"half jitter, top draw", seconds(1), seconds(10), 3, 2, 0.5, 0.999999, nanoseconds(4000004000)},
      {"half jitter, no draw", seconds(1), seconds(10), 3, 2, 0.5, 0, seconds(8)},
      {"jitter above 1 floors at min", seconds(1), seconds(10), 3, 2, 2, 0.9, seconds(1)},
      {"min above max", seconds(5), seconds(1), 3, 2, 0, 0.5, seconds(5)},
      {"huge factor is clamped", seconds(1), nanoseconds::max(), 3, 1e300, 0, 0, nanoseconds::max()},
      {"infinite factor is clamped", seconds(1), nanoseconds::max(), 1, inf, 0, 0, nanoseconds::max()},
      {"NaN jitter gives min", seconds(1), seconds(10), 3, 2, std::nan(""), 0.5, seconds(1)},
      {"factor 1 with many retries", seconds(1), seconds(10), 1 << 30, 1, 0, 0, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackoffWithDraw(c.min, c.max, c.retries, c.factor, c.jitter, c.draw), c.want);
  }
}

TEST(BackoffTest, RandomJitterStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    // Three doublings give 8 s, and a draw below 1 takes off at most half of it, hence the bounds
    // of 4 s and 8 s.
    nanoseconds d = Backoff(seconds(1), seconds(10), 3, 2, 0.5);
    ASSERT_GE(d, seconds(4));
    ASSERT_LE(d, seconds(8));
    double r = RandFloat64();
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 1);
  }
}

}  // namespace
}  // namespace qcm::util::time::timeutil
