// The flag set's listings: the usage listing after errors and for -help and
// -helpshort, the full listing (-helpfull) and the XML listing (-helpxml).
#include <cstdio>
#include <memory>
#include <string>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "re2/re2.h"
#include "util/gofmt/format.h"

namespace qcm::base::flag {
namespace {

// The compile error of a help pattern, worded as the platform's regular
// expression package words it ("error parsing regexp: missing closing ):
// `(`").
std::string RegexpError(const RE2& re) {
  // Kept for the error codes without a case below.
  const char* what = "invalid regular expression";
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    default:
      break;
  }
  // error_arg is the part of the pattern RE2 objects to; for "a(b" the tests expect it to be the
  // whole pattern.
  return fmt::Sprintf("error parsing regexp: %s: `%s`", what, re.error_arg());
}

// Decodes one UTF-8 character at s[i]; returns its code point and length,
// or U+FFFD with length 1 for an invalid byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the ASCII
  // test below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  *len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the length. Continuation bytes and 0xC0 and 0xC1, which could only start
  // overlong forms, give 0 and are refused.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0xFFFD;
  // The shifted mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates; ED A0 80 decodes to 0xD800 and is
  // rejected. The length stays 1, so the caller resumes at the next byte.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0xFFFD;
  }
  *len = n;
  return r;
}

// The character range of XML 1.0, which leaves out most control characters, the surrogates, U+FFFE
// and U+FFFF.
bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Escapes text as XML character data. Characters XML cannot carry, and
// bytes that are not UTF-8, become U+FFFD.
void AppendEscaped(std::string* out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // A genuine U+FFFD in the text has length 3, so the length tells it from a decoding failure.
    bool invalid_byte = r == 0xFFFD && len == 1;
    switch (r) {
      case '"':
        *out += "&#34;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '\t':
        *out += "&#x9;";
        break;
      case '\n':
        *out += "&#xA;";
        break;
      case '\r':
        *out += "&#xD;";
        break;
      default:
        if (invalid_byte || !IsXMLChar(r)) {
          *out += "\xEF\xBF\xBD";
        } else {
          // Copies the original bytes, so valid text needs no encoding step.
          out->append(s.substr(i, len));
        }
    }
    i += len;
  }
}

void AppendElement(std::string* out, std::string_view tag,
                   std::string_view text) {
  *out += '<';
  *out += tag;
  *out += '>';
  // Only the text is escaped; the tag is written as it is and must already be a valid element
  // name.
  AppendEscaped(out, text);
  *out += "</";
  *out += tag;
  *out += '>';
}

}  // namespace

// Prints the default, not the current value. Only string flags are quoted, so an empty string
// shows as "" while an empty list shows nothing after the equals sign.
void FlagSet::PrintFlag(const Flag& f) const {
  if (dynamic_cast<const StringValue*>(f.value) != nullptr) {
    WriteOutput(fmt::Sprintf("  -%s=%q: %s\n", f.name, f.def_value, f.usage));
  } else {
    WriteOutput(fmt::Sprintf("  -%s=%s: %s\n", f.name, f.def_value, f.usage));
  }
}

void FlagSet::PrintDefaultsFiltered(const Filter& filter) const {
  VisitAll([&](const Flag& f) {
    if (f.hidden) return;
    // Hidden flags are dropped before this, so no filter can bring them back.
    if (filter ? filter(f) : f.important) PrintFlag(f);
  });
}

void FlagSet::DefaultUsage() const {
  WriteOutput("Usage of " + name_ + ":\n");
  VisitAll([&](const Flag& f) {
    if (f.hidden) return;
    // A missing filter means every visible flag here, but only the important ones in
    // PrintDefaultsFiltered.
    if (!print_filter_ || print_filter_(f)) PrintFlag(f);
  });
}

void Usage() {
  FlagSet& set = CommandLine();
  // The heading uses the command line's first element, not the set's name, so SetName does not
  // affect it.
  const auto& args = OSArgs();
  set.WriteOutput("Usage of " + (args.empty() ? std::string() : args[0]) +
                  ":\n");
  set.PrintDefaultsFiltered(set.print_filter());
}

// Tries four filters in order (important, name, import path, help text) and lists by the first
// that accepts a visible flag. It ends the process on every path.
void FlagSet::Help(bool has_pattern, const std::string& pattern) {
  std::unique_ptr<RE2> own;
  const RE2* re;
  if (has_pattern) {
    // Quiet keeps RE2 from logging the bad pattern itself; the message below is the only report.
    own = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!own->ok()) {
      WriteOutput(
          fmt::Sprintf("flag: error in regular expression for -help: %v\n",
                       RegexpError(*own)));
      // The code below depends on this not returning, since re is set only for a pattern that
      // compiled.
      exit::Exit(2);
    }
    re = own.get();
  } else {
    // Anchored at both ends: "main" and "main.x" match, "mainframe" does not.
    static const RE2 important("^main(\\..+)?$");
    re = &important;
  }
  // The filters capture locals by reference, so they and their copies are valid only while this
  // call runs.
  const Filter filters[] = {
      [&](const Flag& f) { return !has_pattern && f.important; },
      [&](const Flag& f) { return RE2::PartialMatch(f.name, *re); },
      [&](const Flag& f) { return RE2::PartialMatch(f.import_path, *re); },
      [&](const Flag& f) { return RE2::PartialMatch(f.usage, *re); },
  };
  Filter chosen;
  for (const Filter& filter : filters) {
    bool any = false;
    // VisitAll cannot stop early; once a match is found, "any" merely skips the remaining filter
    // calls.
    VisitAll([&](const Flag& f) { any = any || (!f.hidden && filter(f)); });
    if (any) {
      chosen = filter;
      break;
    }
  }
  // Without a pattern the usage is printed even if nothing was chosen; only an unmatched pattern
  // gets the message.
  if (chosen || !has_pattern) {
    print_filter_ = chosen;
    RunUsage();
    // Cleared before exiting because the stored filter refers to this call's locals.
    print_filter_ = nullptr;
  } else {
    WriteOutput(
        fmt::Sprintf("flag: no flags match help pattern %q\n", pattern));
  }
  exit::Exit(2);
}

Status FlagSet::HelpXML() const {
  const auto& args = OSArgs();
  std::string program =
      IsProcessSet() ? (args.empty() ? std::string() : args[0]) : name_;
  // The document is built completely in memory and written in one piece at the end.
  std::string out = "<AllFlags>";
  AppendElement(&out, "program", program);
  AppendElement(&out, "usage", "");
  VisitAll([&](const Flag& f) {
    if (f.hidden) return;
    out += "<flag>";
    AppendElement(&out, "file", f.import_path);
    AppendElement(&out, "name", f.name);
    AppendElement(&out, "meaning", f.usage);
    AppendElement(&out, "default", f.def_value);
    // Read from the value now, so flags parsed before the help request show their new value beside
    // the default.
    AppendElement(&out, "current", f.value->String());
    AppendElement(&out, "type", f.value->TypeDescription());
    out += "</flag>";
  });
  out += "</AllFlags>\n";
  if (output_ != nullptr) {
    WriteOutput(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed at once, so the listing does not depend on how the process ends afterwards.
    std::fflush(stdout);
  }
  return Status();
}

}  // namespace qcm::base::flag
