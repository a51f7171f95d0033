// RFC 5322 dates ("Mon, 2 Jan 2006 15:04:05 -0700").
#ifndef QCM_UTIL_MAIL_DATE_H_
#define QCM_UTIL_MAIL_DATE_H_

#include <cstdint>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::util::mail {

// A point in time with the zone offset it was written in.
struct MailDate {
  std::int64_t unix_seconds = 0;  // UTC seconds since 1970-01-01
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // east of UTC

  bool operator==(const MailDate&) const = default;
};

// Parses a Date field value. Accepted: an optional weekday and comma, a day of
// one or two digits, the English month abbreviation, a year of four or two
// digits (two-digit years 69-99 are 19xx, 00-68 are 20xx), hh:mm with
// optional :ss (and an ignored fraction), and a zone: +hhmm/-hhmm, "UT",
// "UTC", "GMT" (optionally with an hour offset), or a name of three to five
// capitals (EST, EDT, CST, CDT, MST, MDT, PST and PDT with their RFC 5322
// offsets, any other name as UTC). Names are matched in any letter case,
// runs of blanks count as one, a line break (CRLF) anywhere is dropped, and
// comments and text after the zone are ignored. Errors: "mail: header has a
// CR without LF", "mail: misformatted parenthetical comment", "mail: header
// could not be parsed".
StatusOr<MailDate> ParseDate(std::string_view date);

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_DATE_H_
