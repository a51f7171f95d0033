/*
 * Turns the text of a mail date into Unix seconds, nanoseconds and a zone offset. ParseDate
 * removes line folds, cuts the text behind the zone where it can, checks that comments there are
 * closed, and passes the date to ParseCore. ParseCore reads the fields from left to right with
 * helpers that take the view by reference and shorten it as they succeed, so their order is the
 * grammar. The weekday must be a known name but is not compared with the date.
 */
#include "util/mail/date.h"

#include <array>
#include <string>

namespace qcm::util::mail {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// Entries must be lower case, since LookupName lowers only the input, and in calendar order, since
// the index plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// An index past the end counts as no digit, so callers can look ahead without checking the length.
bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the three-letter name at the start of `s` in `names`, or -1.
template <std::size_t N>
int LookupName(std::string_view s, const std::array<std::string_view, N>& names) {
  if (s.size() < 3) return -1;
  for (std::size_t i = 0; i < N; ++i) {
    if (Lower(s[0]) == names[i][0] && Lower(s[1]) == names[i][1] && Lower(s[2]) == names[i][2]) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads exactly `n` digits.
bool FixedNum(std::string_view& s, std::size_t n, int* out) {
  // Works on a local value, so a failure leaves both the view and the output untouched.
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  *out = v;
  return true;
}

// Reads one or two digits.
bool ShortNum(std::string_view& s, int* out) {
  if (!IsDigit(s, 0)) return false;
  return FixedNum(s, IsDigit(s, 1) ? 2 : 1, out);
}

// A run of at least one blank.
bool Blanks(std::string_view& s) {
  if (s.empty() || s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return true;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kLen[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // falls at the end.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which January of year 0
  // reaches.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months are renumbered from March as 0 to February as 11. The formula then gives the days
  // before each: 0 for March, 31 for April, 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe is 135080, and 584388 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The zone at the start of `s`; false when there is none.
bool Zone(std::string_view& s, int* offset) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int hh = 0, mm = 0;
    // Parses a copy, so the caller's view moves only when all four digits are good. "-0730" gives
    // -(7 * 60 + 30) * 60 = -27000.
    std::string_view d = s.substr(1);
    if (!FixedNum(d, 2, &hh) || !FixedNum(d, 2, &mm) || hh > 24 || mm > 60) return false;
    *offset = (hh * 60 + mm) * 60 * (s[0] == '-' ? -1 : 1);
    s = d;
    return true;
  }
  if (s.substr(0, 3) == "UTC") {
    s.remove_prefix(3);
    *offset = 0;
    return true;
  }
  if (s == "UT") {
    s.remove_prefix(2);
    *offset = 0;
    return true;
  }
  if (s.substr(0, 3) == "GMT") {
    // GMT with an optional signed hour offset.
    std::string_view d = s.substr(3);
    int sign = 0, hours = 0;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      sign = d[0] == '-' ? -1 : 1;
      std::string_view n = d.substr(1);
      int v = 0;
      std::size_t digits = 0;
      while (IsDigit(n, digits) && v <= 12) v = v * 10 + (n[digits++] - '0');
      // "GMT+3" gives 10800 seconds. For "GMT+13" the value passes 12, so sign returns to 0 and
      // "+13" stays in the view, where ParseCore rejects it as leftover text.
      if (digits > 0 && !IsDigit(n, digits) && v <= 12) {
        hours = v;
        d = n.substr(digits);
      } else {
        sign = 0;
      }
    }
    s = sign != 0 ? d : s.substr(3);
    *offset = sign * hours * 3600;
    return true;
  }
  // Counting to six is enough to tell a run of five capitals from a longer one, which matches no
  // length below.
  std::size_t upper = 0;
  while (upper < s.size() && upper < 6 && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  std::size_t n = 0;
  if (upper == 3) n = 3;
  if (upper == 4 && (s[3] == 'T' || s.substr(0, 4) == "WITA")) n = 4;
  if (upper == 5 && s[4] == 'T') n = 5;
  // These mixed-case names stop the capital count at one, so they need their own test.
  if (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST") n = 4;
  if (n == 0) return false;
  static constexpr struct {
    std::string_view name;
    int hours;
  } kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  *offset = 0;
  // A well-formed name that is not in the table is accepted with offset 0.
  for (const auto& z : kZones) {
    if (s.substr(0, n) == z.name) *offset = z.hours * 3600;
  }
  s.remove_prefix(n);
  return true;
}

bool ParseCore(std::string_view s, MailDate* out) {
  if (!s.empty() && !IsDigit(s, 0)) {
    if (LookupName(s, kDays) < 0) return false;
    s.remove_prefix(3);
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!Blanks(s)) return false;
  }
  int day = 0, hour = 0, minute = 0, second = 0, year = 0, offset = 0;
  std::int32_t nanos = 0;
  if (!ShortNum(s, &day) || !Blanks(s)) return false;
  // A failed lookup gives -1 + 1 = 0, so past the next check month is 1 to 12, as DaysIn needs for
  // its index.
  int month = LookupName(s, kMonths) + 1;
  if (month == 0) return false;
  s.remove_prefix(3);
  if (!Blanks(s)) return false;
  // Four digits are tried first, since otherwise 1997 would be read as 19.
  if (IsDigit(s, 0) && IsDigit(s, 1) && IsDigit(s, 2) && IsDigit(s, 3)) {
    FixedNum(s, 4, &year);
  } else if (FixedNum(s, 2, &year)) {
    // Two-digit years pivot at 69: 69 means 1969 and 68 means 2068.
    year += year >= 69 ? 1900 : 2000;
  } else {
    return false;
  }
  if (!Blanks(s)) return false;
  if (!ShortNum(s, &hour) || hour >= 24) return false;
  if (s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!FixedNum(s, 2, &minute) || minute >= 60) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!FixedNum(s, 2, &second) || second >= 60) return false;
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
      std::size_t n = 1;
      // The first digit counts tenths of a second, so ".25" adds 200000000 and 50000000. After
      // nine digits scale is 0 and further ones add nothing, which keeps nanos below one second.
      std::int64_t scale = 100000000;
      while (IsDigit(s, n)) {
        nanos += static_cast<std::int32_t>((s[n] - '0') * scale);
        scale /= 10;
        ++n;
      }
      s.remove_prefix(n);
    }
  }
  if (!Blanks(s) || !Zone(s, &offset) || !s.empty()) return false;
  // The day can be checked only now, because the length of February depends on the year.
  if (day < 1 || day > DaysIn(month, year)) return false;
  std::int64_t days = DaysFromCivil(year, month, day);
  // Local time east of UTC is ahead of it, so the offset is subtracted: 01:00 +0100 is 00:00 UTC.
  out->unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  out->offset_seconds = offset;
  return true;
}

// Skips blanks and parenthesised comments; false for an unclosed comment.
bool SkipCfws(std::string_view& s) {
  auto skip_blanks = [&] {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  };
  skip_blanks();
  while (!s.empty() && s[0] == '(') {
    s.remove_prefix(1);
    int depth = 1;
    while (!s.empty() && depth != 0) {
      // Steps over the backslash so that an escaped parenthesis does not change the depth.
      if (s[0] == '\\' && s.size() > 1) {
        s.remove_prefix(1);
      } else if (s[0] == '(') {
        depth++;
      } else if (s[0] == ')') {
        depth--;
      }
      s.remove_prefix(1);
    }
    if (depth != 0) return false;
    skip_blanks();
  }
  return true;
}

}  // namespace

StatusOr<MailDate> ParseDate(std::string_view input) {
  std::string joined;
  joined.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Drops both characters of a line break and keeps the blank that starts the next line, which
    // still separates the fields.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined.push_back(input[i]);
  }
  if (joined.find('\r') != std::string::npos) return Status::New("mail: header has a CR without LF");
  std::string_view date = joined;
  std::string_view p = date;
  while (!p.empty() && (p[0] == ' ' || p[0] == '\t')) p.remove_prefix(1);
  // The zone ends the date proper: a numeric zone is five characters; an
  // obsolete zone name ends with its "T" (EST, GMT, UT); what follows may
  // only be comments and is otherwise ignored.
  if (std::size_t ind = p.find_first_of("+-"); ind != std::string_view::npos && p.size() >= ind + 5) {
    date = p.substr(0, ind + 5);
    p.remove_prefix(ind + 5);
  } else {
    std::size_t t = p.find('T');
    // A "T" at the very start belongs to "Tue" or "Thu", not to a zone, so the search resumes
    // behind it. The increment turns the result back into an index into p.
    if (t == 0) {
      t = p.substr(1).find('T');
      if (t != std::string_view::npos) ++t;
    }
    if (t != std::string_view::npos && p.size() >= t + 5) {
      date = p.substr(0, t + 1);
      p.remove_prefix(t + 1);
    }
  }
  // Runs before the date is parsed, so an unclosed comment is the error reported when both are
  // bad.
  if (!SkipCfws(p)) return Status::New("mail: misformatted parenthetical comment");
  MailDate out;
  if (!ParseCore(date, &out)) return Status::New("mail: header could not be parsed");
  return out;
}

}  // namespace qcm::util::mail
