/*
 * Turns flag text into numbers, booleans, strings and lists, and turns held values back into text.
 * The parsers return a value together with a Status, and each numeric or boolean Set stores that
 * value before returning the status, so a failed Set still replaces what was held. ParseUint and
 * ParseInt share ParseUintAs, which picks the base and detects overflow; ParseInt then applies the
 * sign and the signed limits. ParseDecimal and ParseFloat scan for themselves, and UnderscoreOK
 * judges underscore placement for both ParseUintAs and ParseFloat.
 */
#include "base/flag/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/gofmt/format.h"

namespace qcm::base::flag {
namespace {

// Touches ASCII letters only and ignores the locale, so other bytes come back unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

Status NumError(std::string_view func, std::string_view text,
                std::string_view why) {
  return Status::New(
      fmt::Sprintf("strconv.%s: parsing %q: %s", func, text, why));
}
Status SyntaxError(std::string_view func, std::string_view text) {
  return NumError(func, text, "invalid syntax");
}
Status RangeError(std::string_view func, std::string_view text) {
  return NumError(func, text, "value out of range");
}

// Underscores may only stand between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  // An underscore is accepted only while saw is 0. In "1__0" the first underscore changes saw to
  // _, so the second one fails.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit lets "0x_1F" pass, while "_1" fails because saw is still ^.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Rejects an underscore before a point or exponent letter, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Parses an unsigned number with base prefixes; `func` names the parser in
// errors and `whole` is the text they quote.
ParsedUint ParseUintAs(std::string_view s, std::string_view func,
                       std::string_view whole) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (s.empty()) return {0, SyntaxError(func, whole)};
  std::string_view digits = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls to the octal branch, where x
    // has digit value 33 and is rejected; a bare "0" leaves no digits there and yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, above the maximum ending in
  // 615.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return {0, SyntaxError(func, whole)};
    }
    // The one place that rejects digits too large for the base, such as the 8 in "08" or a letter
    // in a decimal number.
    if (d >= base) return {0, SyntaxError(func, whole)};
    // Returning at once means that characters after the overflow are not examined, unlike in
    // ParseDecimal.
    if (n >= cutoff) return {kMax, RangeError(func, whole)};
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but adding d can still wrap: for 18446744073709551616 the last step adds 6
    // to a product ending in 610, and the sum becomes 0.
    if (n1 < n) return {kMax, RangeError(func, whole)};
    n = n1;
  }
  // Checks s rather than digits, because an underscore right after the base prefix is legal only
  // if the prefix is seen.
  if (underscores && !UnderscoreOK(s)) return {0, SyntaxError(func, whole)};
  return {n, Status()};
}

}  // namespace

ParsedUint ParseUint(std::string_view text) {
  return ParseUintAs(text, "ParseUint", text);
}

ParsedInt ParseInt(std::string_view text) {
  if (text.empty()) return {0, SyntaxError("ParseInt", text)};
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  ParsedUint u = ParseUintAs(s, "ParseInt", text);
  // Syntax errors carry 0, so an error with the maximum value can only be overflow. It is not
  // returned here, because the signed limit to report depends on neg.
  bool range = !u.error.ok() && u.value == std::numeric_limits<uint64_t>::max();
  if (!u.error.ok() && !range) return {0, u.error};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && u.value >= kCutoff) {
    return {std::numeric_limits<int64_t>::max(), RangeError("ParseInt", text)};
  }
  if (neg && u.value > kCutoff) {
    return {std::numeric_limits<int64_t>::min(), RangeError("ParseInt", text)};
  }
  // The magnitude 2^63 is valid only when negative. It is answered directly because int64_t cannot
  // hold it as a positive number to negate.
  if (neg && u.value == kCutoff)
    return {std::numeric_limits<int64_t>::min(), Status()};
  int64_t v = static_cast<int64_t>(u.value);
  return {neg ? -v : v, Status()};
}

ParsedInt ParseDecimal(std::string_view text, int bits,
                       std::string_view func) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, SyntaxError(func, text)};
  // The largest magnitude allowed: for 32 bits, 2147483647, or 2147483648 after a minus. `bits`
  // must lie between 5 and 64, which keeps limit above 9 so that limit - d cannot wrap.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1);
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, SyntaxError(func, text)};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d > limit without computing it. With limit 2147483647 and n 214748364, a
    // final 7 passes, but 8 gives (limit - 8) / 10 = 214748363 and is out of range.
    if (range || n > (limit - d) / 10) {
      // Scanning goes on after overflow so that a later bad character still wins: "99999999999x"
      // is a syntax error, not a range error.
      range = true;
      continue;
    }
    n = n * 10 + d;
  }
  if (range) {
    // Subtracting 1 before the cast and again after negating reaches the lowest value without
    // overflow, even when limit is 2^63.
    return {neg ? -static_cast<int64_t>(limit - 1) - 1
                : static_cast<int64_t>(limit),
            RangeError(func, text)};
  }
  if (neg) {
    return {n == limit ? -static_cast<int64_t>(limit - 1) - 1
                       : -static_cast<int64_t>(n),
            Status()};
  }
  return {static_cast<int64_t>(n), Status()};
}

// Matches exact spellings only; mixed case such as "tRUE" is a syntax error.
ParsedBool ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" ||
      text == "true" || text == "True") {
    return {true, Status()};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False") {
    return {false, Status()};
  }
  return {false, SyntaxError("ParseBool", text)};
}

ParsedFloat ParseFloat(std::string_view text) {
  auto syntax = [&] { return ParsedFloat{0, SyntaxError("ParseFloat", text)}; };
  std::string_view s = text;
  // Infinity and NaN, case-insensitive; a sign only before infinity.
  {
    std::string lower;
    for (char c : s) lower.push_back(Lower(c));
    std::string_view l = lower;
    double sign = 1;
    bool has_sign = false;
    if (!l.empty() && (l[0] == '+' || l[0] == '-')) {
      sign = l[0] == '-' ? -1 : 1;
      has_sign = true;
      l.remove_prefix(1);
    }
    if (l == "inf" || l == "infinity")
      return {sign * std::numeric_limits<double>::infinity(), Status()};
    if (l == "nan" && !has_sign)
      return {std::numeric_limits<double>::quiet_NaN(), Status()};
  }
  // Check the literal's shape ourselves: strtod is laxer (leading blanks,
  // hexadecimal without an exponent, "nan(...)").
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Needs a character after the x. A bare "0x" is scanned as decimal, stops at the x and fails the
  // full-length check below.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if ((c >= '0' && c <= '9') ||
               (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      // In hexadecimal, e is a digit, which is why the exponent letter there is p.
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return syntax();
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return syntax();
  } else if (hex) {
    return syntax();  // a hexadecimal mantissa needs its p exponent
  }
  // Catches whatever stopped the scan, such as the second point in "1.2.3" or a trailing blank.
  if (i != s.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();
  // strtod would stop at an underscore, so they are dropped once their placement has been checked.
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // strtod sets errno on a range problem but does not clear it on success, so a stale ERANGE must
  // be removed first.
  errno = 0;
  double v = std::strtod(clean.c_str(), nullptr);
  // ERANGE also reports underflow. Requiring infinity accepts "1e-400" as a tiny or zero result
  // and rejects "1e400".
  if (errno == ERANGE && std::isinf(v))
    return {v, RangeError("ParseFloat", text)};
  return {v, Status()};
}

Status BoolValue::Set(std::string_view text) {
  ParsedBool p = ParseBool(text);
  v_.store(p.value, std::memory_order_relaxed);
  return p.error;
}

Status Int64Value::Set(std::string_view text) {
  ParsedInt p = ParseInt(text);
  v_.store(p.value, std::memory_order_relaxed);
  return p.error;
}

Status Uint64Value::Set(std::string_view text) {
  ParsedUint p = ParseUint(text);
  v_.store(p.value, std::memory_order_relaxed);
  return p.error;
}

Status Float64Value::Set(std::string_view text) {
  ParsedFloat p = ParseFloat(text);
  v_.store(p.value, std::memory_order_relaxed);
  return p.error;
}

std::string Float64Value::String() const {
  return fmt::FormatFloatShortest(value());
}

std::string StringValue::value() const {
  std::lock_guard lock(mu_);
  return v_;
}

Status StringValue::Set(std::string_view text) {
  std::lock_guard lock(mu_);
  v_ = std::string(text);
  return Status();
}

std::vector<std::string> StringListValue::value() const {
  std::lock_guard lock(mu_);
  return v_;
}

Status StringListValue::Set(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is added even when empty, so "a," gives "a" and "".
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Splitting is done before locking, so readers wait only for the move.
  std::lock_guard lock(mu_);
  v_ = std::move(parts);
  return Status();
}

// An empty list and a list holding one empty element both give the empty text.
std::string StringListValue::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < v_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += v_[i];
  }
  return out;
}

std::vector<std::string> MultiStringValue::value() const {
  std::lock_guard lock(mu_);
  return v_;
}

Status MultiStringValue::Set(std::string_view text) {
  std::lock_guard lock(mu_);
  v_.emplace_back(text);
  return Status();
}

// Elements are not quoted, so "a" and "b c" show as "[a b c]" and the text cannot be split back
// reliably. A list with one empty element gives "[]", unlike an empty list.
std::string MultiStringValue::String() const {
  std::lock_guard lock(mu_);
  if (v_.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < v_.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += v_[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace qcm::base::flag
