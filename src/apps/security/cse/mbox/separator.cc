/*
 * Decides whether a line is a separator by cutting off "From " and the sender and scanning the
 * rest as a date. The scanner holds the unread text, and its steps run strictly in the order of
 * the date's parts, each taking its part off the front. Both date forms share one routine, tried
 * with a zone first and then without.
 */
#include <array>

#include "apps/security/cse/mbox/mbox.h"

namespace qcm::apps::security::cse::mbox {
namespace {

// Entries must be lower case, because Name folds only the scanned text. The order of kMonths
// matters: it gives the month number.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A cursor over a date text; each step consumes or fails.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool Done() const { return s_.empty(); }

  // A three-letter name of `names`, in any letter case; its index + 1.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (s_.size() < 3) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (Lower(s_[0]) == names[i][0] && Lower(s_[1]) == names[i][1] && Lower(s_[2]) == names[i][2]) {
        // Text is consumed only on a match. Returning the index plus one keeps 0 free for failure,
        // so "Nov" gives 11.
        s_.remove_prefix(3);
        return static_cast<int>(i) + 1;
      }
    }
    return 0;
  }
  // A literal blank: at least one blank; a run counts as one.
  bool Blank() {
    if (s_.empty() || s_[0] != ' ') return false;
    while (!s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
    return true;
  }
  bool Char(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // Exactly `n` digits.
  bool Fixed(std::size_t n, int* v) {
    *v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(s_, i)) return false;
      *v = *v * 10 + (s_[i] - '0');
    }
    // The cursor moves only once all digits are found. After a failure `*v` may hold a partial
    // number, so callers must test the result first.
    s_.remove_prefix(n);
    return true;
  }
  // One or two digits.
  bool Short(int* v) {
    if (!IsDigit(s_, 0)) return false;
    // Takes two digits when it can: "7 " gives 7, and "123" gives 12 and leaves "3" for the next
    // step to reject.
    return Fixed(IsDigit(s_, 1) ? 2 : 1, v);
  }
  // A fraction of a second after the seconds, which is accepted and ignored.
  void Fraction() {
    // A point without a digit after it stays unread, so the blank expected next fails. For ".25",
    // `n` ends at 3 and all three characters go.
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && IsDigit(s_, 1)) {
      std::size_t n = 2;
      while (IsDigit(s_, n)) ++n;
      s_.remove_prefix(n);
    }
  }
  // A numeric zone: a sign and hhmm.
  bool NumericZone() {
    if (s_.empty() || (s_[0] != '+' && s_[0] != '-')) return false;
    s_.remove_prefix(1);
    int hh = 0, mm = 0;
    // The bounds are inclusive: "-0830" passes and "+2500" fails on its hours. The offset itself
    // is discarded.
    return Fixed(2, &hh) && Fixed(2, &mm) && hh <= 24 && mm <= 60;
  }

 private:
  std::string_view s_;
};

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

bool ValidDate(int day, int month, int year) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, which Name ensures, or the index leaves the table.
  int len = month == 2 && IsLeap(year) ? 29 : kLen[month - 1];
  return day >= 1 && day <= len;
}

// "Mon Jan 02 15:04:05 -0700 2006" (with_zone) or "Mon Jan _2 15:04:05 2006".
bool ParseSeparatorDate(std::string_view text, bool with_zone) {
  DateScanner s(text);
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, year = 0;
  if (s.Name(kDays) == 0 || !s.Blank()) return false;
  if ((month = s.Name(kMonths)) == 0 || !s.Blank()) return false;
  // With a zone the day needs two digits; without one, Blank has already swallowed any padding, so
  // "Nov  7" reads as 7.
  if (with_zone ? !s.Fixed(2, &day) : !s.Short(&day)) return false;
  if (!s.Blank() || !s.Short(&hour) || hour >= 24) return false;
  if (!s.Char(':') || !s.Fixed(2, &minute) || minute >= 60) return false;
  if (!s.Char(':') || !s.Fixed(2, &second) || second >= 60) return false;
  s.Fraction();
  if (!s.Blank()) return false;
  if (with_zone && (!s.NumericZone() || !s.Blank())) return false;
  // Done rejects trailing text, such as " x" after the year.
  if (!s.Fixed(4, &year) || !s.Done()) return false;
  return ValidDate(day, month, year);
}

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool IsSeparator(std::string_view line) {
  constexpr std::string_view kFrom = "From ";
  if (line.substr(0, kFrom.size()) != kFrom) return false;
  std::string_view rest = line.substr(kFrom.size());
  std::size_t i = 0;
  while (i < rest.size() && !IsRegexSpace(rest[i])) ++i;
  // `i` is 0 when a second blank follows "From ". A tab ends the sender too, but only a blank may
  // stand before the date.
  if (i == 0 || i >= rest.size() || rest[i] != ' ') return false;
  std::string_view date = rest.substr(i + 1);
  return ParseSeparatorDate(date, true) || ParseSeparatorDate(date, false);
}

}  // namespace qcm::apps::security::cse::mbox
