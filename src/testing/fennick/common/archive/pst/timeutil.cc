/*
 * Converts between FILETIME values, seconds since 1970 and calendar dates using integer arithmetic
 * alone. Time::String formats what Time::Civil returns, and that in turn splits off whole days and
 * hands them to CivilFromDays. Divisions that may meet negative values go through FloorDiv, so
 * instants before 1970 or 1601 still get non-negative remainders.
 */
#include "testing/fennick/common/archive/pst/timeutil.h"

#include <cstdio>

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// 1601-01-01 in seconds since 1970-01-01.
constexpr int64_t kFiletimeEpoch = -11644473600;

// Plain division rounds toward zero; this rounds down, so -1 / 86400 gives -1 rather than 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 thus becomes year 1969,
  // with era 4, yoe 369, doy 306 and doe 135080, and the result is 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. The last term matters only on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the year would come out as 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

Time Time::FromFiletime(int64_t filetime) {
  Time t;
  t.seconds = kFiletimeEpoch + FloorDiv(filetime, 10000000);
  // The floored quotient keeps this in range for negative input: -1 gives the second before 1601
  // and 999,999,900 nanoseconds.
  t.nanos = static_cast<int32_t>((filetime - FloorDiv(filetime, 10000000) * 10000000) * 100);
  return t;
}

CivilTime Time::Civil() const {
  int64_t days = FloorDiv(seconds, 86400);
  // Lies in 0 to 86399 even before 1970: seconds = -1 gives day -1 and 86399, that is 1969-12-31
  // 23:59:59.
  int64_t rem = seconds - days * 86400;
  CivilTime c;
  unsigned m, d;
  CivilFromDays(days, &c.year, &m, &d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos;
  return c;
}

std::string Time::String() const {
  CivilTime c = Civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string s = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    s += buf;
  }
  return s;
}

}  // namespace qcm::testing::fennick::common::archive::pst
