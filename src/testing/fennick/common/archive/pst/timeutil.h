// Time: a UTC instant as 64-bit seconds since 1970-01-01 plus nanoseconds,
// with civil-date conversion and the FILETIME mapping of PST files.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_TIMEUTIL_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_TIMEUTIL_H_

#include <cstdint>
#include <string>

namespace qcm::testing::fennick::common::archive::pst {

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
};

struct Time {
  // 0001-01-01 00:00:00 UTC, the value that means no time.
  static constexpr int64_t kZeroSeconds = -62135596800;
  int64_t seconds = kZeroSeconds;  // since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;               // 0 .. 999,999,999

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const Time&) const = default;
  // From a FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
  static Time FromFiletime(int64_t filetime);
  CivilTime Civil() const;
  // "2006-01-02 15:04:05" (UTC), with ".nnnnnnnnn" when not whole.
  std::string String() const;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_TIMEUTIL_H_
