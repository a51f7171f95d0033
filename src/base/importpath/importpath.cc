/*
 * Names packages and functions from source locations, and decodes package paths from mangled
 * names. A location's file is cut to its directory by DirOf, and ImportPathOfDir turns that into a
 * path, or into "main" when it equals the directory recorded by SetMainPackage or
 * SetMainPackageDir. That directory is the only shared state and is kept under a mutex; until it
 * is set, the main package appears under its plain path. DemanglePackagePath is separate and picks
 * one of three decodings by the name's prefix.
 */
#include "base/importpath/importpath.h"

#include <cstdint>
#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::base::importpath {
namespace {

struct MainPackage {
  std::mutex mu;
  std::string dir;  // guarded by mu
};

// The local static is built on first use, so callers need no set-up step.
MainPackage& Main() {
  static util::nodestructor::NoDestructor<MainPackage> m;
  return *m;
}

// "src/base/flag/value.cc" gives "base/flag"; a file without a slash gives an empty view. The
// result points into `file` and must not outlive it.
std::string_view DirOf(std::string_view file) {
  // Source paths are relative to src/; a compiler that kept the prefix
  // still names the same package.
  if (file.substr(0, 4) == "src/") file.remove_prefix(4);
  size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return {};
  return file.substr(0, slash);
}

}  // namespace

// Moves start past every blank and "::" outside template brackets and stops at the first "(". For
// "void a::B::Run(int)" start goes 5, 8, 11 and end is 14, leaving "Run".
std::string_view BareFunctionName(std::string_view sig) {
  // clang writes an unnamed namespace so, GCC as "{anonymous}".
  constexpr std::string_view kUnnamed = "(anonymous namespace)";
  int depth = 0;
  size_t start = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    // Must be tested first: the marker holds a "(" and a blank, which would otherwise end the name
    // or move start.
    if (sig.compare(i, kUnnamed.size(), kUnnamed) == 0) {
      i += kUnnamed.size() - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // Keeps depth from going negative on an unmatched ">", as in "operator->", after which the
      // "(" would be missed.
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      end = i;
      break;
    } else if (depth == 0 && c == ':' && i + 1 < sig.size() &&
               sig[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  if (start > end) start = end;
  return sig.substr(start, end - start);
}

namespace {

// Reads `n` hexadecimal digits at s[i]; false when there are too few or
// one is not a digit.
bool ReadHex(std::string_view s, size_t i, size_t n, uint32_t* out) {
  if (i + n > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + n; ++k) {
    char c = s[k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Callers ask for at most eight digits, so v cannot overflow 32 bits.
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Appends code point r as UTF-8; invalid code points become U+FFFD.
void AppendRune(std::string* out, uint32_t r) {
  // Capping the value here guarantees that four bytes are enough below.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

// Any malformed escape returns the whole name unchanged rather than a half-decoded one.
std::string V3Demangle(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return std::string(name);
  static constexpr std::string_view kEscapes = "0123456789abc_";
  // Matches kEscapes position by position, so both must change together: "_1" is "/" and "__" is
  // "_".
  static constexpr std::string_view kMeanings = "./*,{}[]()\" ;_";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '_') {
      out.push_back(name[i]);
      continue;
    }
    if (i + 1 >= name.size()) return std::string(name);
    char e = name[i + 1];
    if (size_t k = kEscapes.find(e); k != std::string_view::npos) {
      out.push_back(kMeanings[k]);
      ++i;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    uint32_t r;
    if (digits == 0 || !ReadHex(name, i + 2, digits, &r))
      return std::string(name);
    AppendRune(&out, r);
    // Skips the letter and its digits; the loop's ++i covers the remaining character. Widths are
    // fixed, so "a_x2db" reads 2d and keeps the b, giving "a-b".
    i += 1 + digits;
  }
  return out;
}

// "a..z2fb" gives "a/b". Dots without a known letter or enough characters after them stay as text,
// but bad digits or an invalid code point return the whole name unchanged.
std::string V2Demangle(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "..") != 0 || i + 2 >= name.size()) {
      out.push_back(name[i]);
      continue;
    }
    char e = name[i + 2];
    size_t digits = e == 'z' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + 3 + digits > name.size()) {
      out.push_back(name[i]);
      // Only one dot is consumed, so an escape may still start at the next one.
      continue;
    }
    uint32_t r;
    if (!ReadHex(name, i + 3, digits, &r) || r == 0xFFFD || r > 0x10FFFF ||
        (r >= 0xD800 && r <= 0xDFFF)) {
      return std::string(name);
    }
    AppendRune(&out, r);
    i += 2 + digits;
  }
  return out;
}

std::string DemanglePackagePath(std::string_view name) {
  if (name.substr(0, 10) == "korvane3_1") return V3Demangle(name);
  if (name.substr(0, 13) == "korvane3..z2f") return V2Demangle(name);
  std::string out(name);
  // With neither prefix, each underscore is read as a slash, so "a_b" gives "a/b".
  for (char& c : out) {
    if (c == '_') c = '/';
  }
  return out;
}

void SetMainPackage(const std::source_location& where) {
  SetMainPackageDir(DirOf(where.file_name()));
}

// Keeps its own copy, and a later call replaces it. The text must have DirOf's form, without
// "src/" or a trailing slash, to match.
void SetMainPackageDir(std::string_view dir) {
  std::lock_guard lock(Main().mu);
  Main().dir = std::string(dir);
}

std::string ImportPathOfDir(std::string_view dir) {
  if (dir.empty()) return "???";
  std::lock_guard lock(Main().mu);
  if (!Main().dir.empty() && dir == Main().dir) return "main";
  return std::string(dir);
}

std::string ImportPath(const std::source_location& where) {
  return ImportPathOfDir(DirOf(where.file_name()));
}

std::string FunctionName(const std::source_location& where) {
  std::string name = ImportPath(where);
  std::string_view fn = BareFunctionName(where.function_name());
  // The name is empty for a location outside any function; then only the package path is returned.
  if (!fn.empty()) {
    name.push_back('.');
    name.append(fn);
  }
  return name;
}

}  // namespace qcm::base::importpath
