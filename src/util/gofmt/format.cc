/*
 * Expands a format string against captured arguments and writes mismatches into the result as
 * text. Format walks the string once, gathers flags, width and precision into a Spec, and passes
 * it with the next argument to Printer::Print, which picks Integer, Float or String by the
 * argument's kind. Those build an unpadded body and hand it to Pad. Printer appends directly to
 * Format's output string, so pieces must be produced in their final order. ErrorfArgs formats
 * first, then rescans the format to find the error that %w should keep as the cause.
 */
#include "util/gofmt/format.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qcm::fmt {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
  // numbers.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Leads 0xC0 and 0xC1 get n == 0 because they could only start overlong forms. Bytes above 0xF4
  // get 3 here and are rejected by the next test.
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {-1, 1};
  // The shift leaves just the payload bits of the lead byte. For E2 98 BA, n is 3 and the mask
  // 0x0F, so r goes 0x2, 0x98, 0x263A.
  int32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. Length 1 makes the caller resume
  // at the very next byte, so a bad lead does not swallow valid text after it.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return {-1, 1};
  }
  return {r, n};
}

void AppendRune(std::string& out, uint32_t r) {
  // Callers rely on this substitution: they may pass an out-of-range number and get U+FFFD instead
  // of malformed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(r)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The order of the tests decides the form: invalid byte, quote or backslash, printable character,
// named escape, then numeric escape. Only the quote in use is escaped, so a double quote passes
// unchanged inside single quotes.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A broken byte keeps its value as \xHH, which tells it apart from a real U+FFFD in the input.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    i += n;
    if (r == quote || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out += quote;
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // DecodeRune's length is at least 1, so the loop ends even on invalid input, where each bad byte
  // counts as one character.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// Cuts s to at most `runes` characters.
std::string_view TruncateRunes(std::string_view s, int runes) {
  // The cut falls after a whole decoded sequence, so a multibyte character is not split. Zero or
  // negative `runes` gives an empty view.
  size_t i = 0;
  for (int k = 0; k < runes && i < s.size(); ++k) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

// One parsed directive. In width and prec, -1 means absent; prec 0 is a real request and behaves
// differently, for example by hiding the digit of a zero integer.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Holds a reference, not a copy, so the output string must outlive the Printer.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Pad(std::string_view body, const Spec& sp, bool numeric = false) {
    // Without a width nothing is padded: the characters need no count.
    if (sp.width <= 0) {
      out_ += body;
      return;
    }
    size_t n = RuneCount(body);
    if (n >= static_cast<size_t>(sp.width)) {
      out_ += body;
      return;
    }
    size_t fill = sp.width - n;
    // Left alignment is tested before zero padding, since zeros on the right would change a
    // number's value.
    if (sp.minus) {
      out_ += body;
      out_.append(fill, ' ');
    } else if (sp.zero && numeric) {
      // Zeros go after the sign.
      size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
      // For -42 at width 5, n is 3 and fill is 2: "-", then "00", then "42" gives "-0042".
      out_ += body.substr(0, sign);
      out_.append(fill, '0');
      out_ += body.substr(sign);
    } else if (sp.zero) {
      out_.append(fill, '0');
      out_ += body;
    } else {
      out_.append(fill, ' ');
      out_ += body;
    }
  }

  void BadVerb(const Spec& sp, const Arg& a) {
    out_ += "%!";
    out_ += sp.verb;
    out_ += '(';
    out_ += a.type_name();
    out_ += '=';
    // The fresh Spec drops the flags, width and precision of the failed directive. Its verb 'v' is
    // accepted for every kind, so Print cannot come back here and the recursion stops after one
    // level.
    Spec v;
    v.verb = 'v';
    Print(a, v);
    out_ += ')';
  }

  // Sign and magnitude arrive separately so that the lowest int64 and the whole uint64 range share
  // one path.
  void Integer(const Spec& sp, bool neg, uint64_t mag, const Arg& a) {
    std::string digits;
    int base = 10;
    const char* prefix = "";
    switch (sp.verb) {
      case 'v': case 'd': base = 10; break;
      case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
      case 'X': base = 16; if (sp.sharp) prefix = "0X"; break;
      case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
      case 'O': base = 8; prefix = "0o"; break;
      case 'b': base = 2; break;
      case 'c': {
        std::string s;
        // The clamp must come before the narrowing cast: 0x100000041 would otherwise be cut to
        // 0x41 and print "A". 0x110000 is just past the last code point, so AppendRune turns it
        // into U+FFFD.
        AppendRune(s, neg ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(mag, 0x110000)));
        Pad(s, sp);
        return;
      }
      case 'q': {
        std::string s;
        AppendRune(s, neg ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(mag, 0x110000)));
        Pad(QuoteWith(s, '\'', sp.plus), sp);
        return;
      }
      default:
        BadVerb(sp, a);
        return;
    }
    const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are inserted at the front: 8 in base 8 yields "0", then
    // "10". Testing at the end makes zero produce "0" instead of nothing.
    do {
      digits.insert(digits.begin(), dig[mag % base]);
      mag /= base;
    } while (mag != 0);
    if (sp.prec >= 0) {
      // Precision is a minimum digit count: %.3d of 5 gives "005". With precision 0, the value 0
      // has no digits at all.
      if (sp.prec == 0 && digits == "0") digits.clear();
      while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
    }
    std::string body;
    if (neg) body += '-';
    else if (sp.plus) body += '+';
    else if (sp.space) body += ' ';
    body += prefix;
    body += digits;
    Spec p = sp;
    // An explicit precision already settles the zeros, so the width is filled with spaces: %08.3d
    // of 5 gives five spaces and "005".
    if (sp.prec >= 0) p.zero = false;
    Pad(body, p, true);
  }

  void Float(const Spec& sp, double v, const Arg& a) {
    char verb = sp.verb == 'v' ? 'g' : sp.verb;
    std::string body;
    if (std::isinf(v) || std::isnan(v)) {
      body = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      if (v > 0 && !sp.plus && !std::isnan(v)) body = sp.space ? " Inf" : "+Inf";
      if (std::isnan(v) && sp.plus) body = "+NaN";
      Spec p = sp;
      // Infinities and NaN have no digits to extend, so the 0 flag is dropped and spaces fill the
      // width.
      p.zero = false;
      Pad(body, p);
      return;
    }
    switch (verb) {
      case 'g': case 'G': case 'e': case 'E': case 'f': case 'F': break;
      default: BadVerb(sp, a); return;
    }
    if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
      // The argument was widened to double when captured, so its type name decides the precision.
      // Treated as 64-bit, 0.1f would print as 0.10000000149011612 instead of 0.1.
      body = FormatFloatShortest(v, a.type_name() == "float32" ? 32 : 64);
      if (verb == 'G') for (auto& c : body) c = static_cast<char>(std::toupper(c));
    } else {
      int prec = sp.prec < 0 ? 6 : sp.prec;
      char f[16];
      // Builds a C format such as "%.2f" or "%#.3e". Sign flags and width stay out of it because
      // the code below adds the sign and Pad counts the width.
      std::snprintf(f, sizeof f, "%%%s.%d%c", sp.sharp ? "#" : "", prec, verb == 'F' ? 'f' : verb);
      char buf[512];
      std::snprintf(buf, sizeof buf, f, v);
      body = buf;
    }
    // A negative value, including -0, already carries its sign, so + and space affect only the
    // rest.
    if (body[0] != '-') {
      if (sp.plus) body.insert(body.begin(), '+');
      else if (sp.space) body.insert(body.begin(), ' ');
    }
    Pad(body, sp, true);
  }

  void String(const Spec& sp, std::string_view s, const Arg& a) {
    // The cut applies to the source text before quoting or hex conversion, so %.1q of "ab" gives
    // "a" with both quotes intact.
    if (sp.prec >= 0) s = TruncateRunes(s, sp.prec);
    switch (sp.verb) {
      case 'v': case 's': case 'w':
        Pad(s, sp);
        return;
      case 'q':
        Pad(sp.plus ? QuoteASCII(s) : Quote(s), sp);
        return;
      case 'x': case 'X': {
        const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string body;
        // Works on bytes, not characters. For bytes 01 ab, %x gives "01ab", "% x" gives "01 ab",
        // %#x gives "0x01ab" and "% #x" gives "0x01 0xab".
        for (size_t i = 0; i < s.size(); ++i) {
          if (sp.space && i > 0) body += ' ';
          if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'X' ? "0X" : "0x";
          unsigned char c = static_cast<unsigned char>(s[i]);
          body += dig[c >> 4];
          body += dig[c & 15];
        }
        Pad(body, sp);
        return;
      }
      default:
        BadVerb(sp, a);
    }
  }

  void Print(const Arg& a, const Spec& sp) {
    // Handled ahead of the kind switch, so %T works for every argument and is no mismatch.
    if (sp.verb == 'T') {
      Pad(a.type_name(), sp);
      return;
    }
    switch (a.kind()) {
      case Arg::Kind::kInt: {
        int64_t v = a.int_value();
        // Negating after the cast avoids signed overflow: the lowest int64 becomes
        // 9223372036854775808, which int64 cannot hold.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        Integer(sp, v < 0, mag, a);
        return;
      }
      case Arg::Kind::kUint:
        Integer(sp, false, a.uint_value(), a);
        return;
      case Arg::Kind::kFloat:
        Float(sp, a.float_value(), a);
        return;
      case Arg::Kind::kBool:
        if (sp.verb == 'v' || sp.verb == 't') {
          Pad(a.bool_value() ? "true" : "false", sp);
        } else {
          BadVerb(sp, a);
        }
        return;
      case Arg::Kind::kString:
      case Arg::Kind::kStringer:
        String(sp, a.string_value(), a);
        return;
      case Arg::Kind::kError:
        // An OK status has no error text to print. It shows as "<nil>" for %v and %s, while other
        // verbs, %w among them, give a mismatch without a type name, such as "%!w(<nil>)".
        if (a.error_value().ok()) {
          if (sp.verb == 'v' || sp.verb == 's') {
            Pad("<nil>", sp);
          } else {
            out_ += "%!";
            out_ += sp.verb;
            out_ += "(<nil>)";
          }
          return;
        }
        String(sp, a.error_value().Text(), a);
        return;
    }
  }

 private:
  std::string& out_;
};

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatFloatShortest(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // Without a precision argument, to_chars yields the fewest digits that read back exactly. The
    // cast to float makes that hold for float32. The rest only rearranges those digits.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string sci(buf, r.ptr);
  // sci is [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // Negative zero also compares equal to 0 and keeps its sign, giving "-0".
  if (v == 0) {
    out += "0";
    return out;
  }
  // exp is the power of ten of the first digit: 123456 has 5 and stays decimal, while 1234567 has
  // 6 and becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0001, exp is -4, so three zeros follow the point before the digit "1".
    out.append(-exp - 1, '0');
    out += digits;
    return out;
  }
  // All digits lie before the point, so zeros fill the missing places: 100000 has digits "1" and
  // exp 5, and five zeros are appended.
  if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

std::string Format(std::string_view f, std::span<const Arg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  Printer p(out);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      // Minus cancels zero whichever comes first, since a later 0 is ignored once minus is set.
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Leaves dst untouched when there are no digits, which keeps -1 as "absent". Reading stops
    // once v reaches 1000000, so v stays below 10000000 and cannot overflow.
    auto number = [&](int& dst) {
      size_t start = i;
      int v = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && v < 1000000) v = v * 10 + (f[i++] - '0');
      if (i > start) dst = v;
      return i > start;
    };
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind() == Arg::Kind::kInt) {
        int64_t w = args[argi++].int_value();
        // A negative width from an argument means left alignment: "%*d" with -5 and 42 gives "42"
        // and three spaces.
        if (w < 0) { sp.minus = true; w = -w; }
        sp.width = static_cast<int>(std::min<int64_t>(w, 1000000));
      } else {
        out += "%!(BADWIDTH)";
        // The unsuitable argument is still consumed, so later verbs keep their own arguments.
        if (argi < args.size()) ++argi;
      }
    } else {
      number(sp.width);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Arg::Kind::kInt && args[argi].int_value() >= 0) {
          sp.prec = static_cast<int>(std::min<int64_t>(args[argi++].int_value(), 1000000));
        } else {
          out += "%!(BADPREC)";
          if (argi < args.size()) ++argi;
        }
      } else if (!number(sp.prec)) {
        // A point without digits means precision 0, not the default: "%.f" of 3.7 gives "4".
        sp.prec = 0;
      }
    }
    // Leaves the loop but not the function, so unused arguments are still reported after the
    // NOVERB text.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character (a UTF-8 sequence counts as one).
    auto [r, n] = DecodeRune(f, i);
    i += n;
    // Tested before the argument check because %% consumes nothing and must work with an empty
    // list.
    if (r == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, r < 0 ? 0xFFFD : r);
      out += "(MISSING)";
      continue;
    }
    // Spec::verb is a single char and cannot hold such a verb, so the mismatch is written here in
    // the same shape as BadVerb's.
    if (r < 0 || r >= 0x80) {
      out += "%!";
      AppendRune(out, r < 0 ? 0xFFFD : r);
      out += '(';
      out += args[argi].type_name();
      out += '=';
      Spec v;
      v.verb = 'v';
      p.Print(args[argi], v);
      out += ')';
      ++argi;
      continue;
    }
    sp.verb = static_cast<char>(r);
    p.Print(args[argi++], sp);
  }
  // argi is the first argument no directive took; everything from there on is listed in its %v
  // form.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out += '=';
      Spec v;
      v.verb = 'v';
      p.Print(args[k], v);
    }
    out += ')';
  }
  return out;
}

Status ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string text = Format(format, args);
  // Find the argument consumed by the first %w.
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    // %% takes no argument, so argi must not advance, or a later %w would be matched with the
    // wrong one.
    if (i < format.size() && format[i] == '%') continue;
    while (i < format.size() && std::strchr("-+# 0123456789.", format[i])) ++i;
    if (i < format.size() && format[i] == '*') { ++argi; ++i; }
    if (i >= format.size()) break;
    // A %w with an OK status or a non-error does not end the search; a later %w can still supply
    // the cause.
    if (format[i] == 'w' && argi < args.size() && args[argi].kind() == Arg::Kind::kError &&
        !args[argi].error_value().ok()) {
      return Status::Wrap(std::move(text), args[argi].error_value());
    }
    ++argi;
  }
  return Status::New(std::move(text));
}

}  // namespace qcm::fmt
