/*
 * Runs ParseDate over one table of date strings it must accept and one it must reject. Accepted
 * rows state the expected UTC seconds and zone offset, mostly relative to kRef, so one instant
 * appears in many spellings. Rejected rows state the full error text, which makes the wording part
 * of what is tested.
 */
#include "util/mail/date.h"

#include <gtest/gtest.h>

namespace qcm::util::mail {
namespace {

// 2006-01-02 15:04:05 UTC.
constexpr std::int64_t kRef = 1136214245;

// A time without seconds counts as second 0, hence kRef - 5. The year 69 row means 1969, 365 days
// before the epoch: -365 * 86400 = -31536000. Its weekday says Sat although that day was a
// Wednesday, so the row also pins that the weekday is not checked against the date.
TEST(ParseDateTest, Valid) {
  struct Case {
    const char* in;
    std::int64_t unix;
    int offset;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 +0000", kRef, 0},
      {"Mon, 2 Jan 2006 08:04:05 -0700", kRef, -7 * 3600},
      {"2 Jan 2006 15:04:05 +0000", kRef, 0},
      {"mon, 02 jan 2006 15:04:05 +0000", kRef, 0},
      {"Mon,  2  Jan  06  15:04:05  +0000", kRef, 0},
      {"Mon, 02 Jan 2006 15:04 +0000", kRef - 5, 0},
      {"Mon, 02 Jan 2006 15:04:05.123 +0000", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05 +0000 (UTC)", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05 +0000 trailing", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05 GMT", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05 UT", kRef, 0},
      {"Mon, 02 Jan 2006 10:04:05 EST", kRef, -5 * 3600},
      {"Mon, 02 Jan 2006 15:04:05 XYZ", kRef, 0},
      {"Mon, 02 Jan\r\n 2006 15:04:05 +0000", kRef, 0},
      {"  Mon, 02 Jan 2006 15:04:05 +0000", kRef, 0},
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0, 0},
      {"Sat, 01 Jan 69 00:00:00 +0000", -31536000, 0},
      {"Tue, 29 Feb 2000 00:00:00 +0000", 951782400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<MailDate> d = ParseDate(c.in);
    // The next lines dereference d, so a failed parse has to leave the test here. Rows after the
    // failing one are then not run.
    ASSERT_TRUE(d.ok()) << d.status().Text();
    EXPECT_EQ(d->unix_seconds, c.unix);
    EXPECT_EQ(d->offset_seconds, c.offset);
  }
}

// Rows cover both bad syntax (no blank after the comma, a full weekday name) and values out of
// range (30 Feb, hour 24, zone +2500).
TEST(ParseDateTest, Invalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "mail: header could not be parsed"},
      {"Mon, 02 Jan 2006 15:04:05\r+0000", "mail: header has a CR without LF"},
      {"Mon, 02 Jan 2006 15:04:05 +0000 (open", "mail: misformatted parenthetical comment"},
      {"Mon, 30 Feb 2006 15:04:05 +0000", "mail: header could not be parsed"},
      {"Mon, 02 Jan 2006 24:04:05 +0000", "mail: header could not be parsed"},
      {"Mon, 02 Foo 2006 15:04:05 +0000", "mail: header could not be parsed"},
      {"Mon,02 Jan 2006 15:04:05 +0000", "mail: header could not be parsed"},
      {"Monday, 02 Jan 2006 15:04:05 +0000", "mail: header could not be parsed"},
      {"Mon, 02 Jan 206 15:04:05 +0000", "mail: header could not be parsed"},
      {"2006-01-02T15:04:05Z", "mail: header could not be parsed"},
      {"Mon, 02 Jan 2006 15:04:05 +2500", "mail: header could not be parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<MailDate> d = ParseDate(c.in);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.status().Text(), c.err);
  }
}

}  // namespace
}  // namespace qcm::util::mail
