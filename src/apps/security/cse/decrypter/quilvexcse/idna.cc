#include "apps/security/cse/decrypter/quilvexcse/idna.h"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::apps::security::cse::decrypter::quilvexcse {
namespace {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLDH(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-';
}

void Keep(Status* err, Status s) {
  if (err->ok()) *err = std::move(s);
}

// The host-name rules on one ASCII label: letters, digits and hyphens only;
// no hyphen first or last; no "--" in the third and fourth place except in
// the "xn--" prefix.
Status CheckASCIILabel(std::string_view label) {
  for (char c : label) {
    if (!IsLDH(c)) {
      return Status::New(
          fmt::Sprintf("idna: disallowed rune U+%04X in label %q",
                       static_cast<unsigned char>(c), label));
    }
  }
  if (!label.empty() && (label.front() == '-' || label.back() == '-')) {
    return Status::New(
        fmt::Sprintf("idna: invalid label %q: hyphen at start or end", label));
  }
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-' &&
      label.substr(0, 4) != "xn--") {
    return Status::New(fmt::Sprintf(
        "idna: invalid label %q: hyphens in third and fourth place", label));
  }
  return OkStatus();
}

// Maps one label through libidn2's UTS #46 transitional processing, without
// its STD3 option: that option silently deletes disallowed ASCII ("_dmarc"
// would become "dmarc"), which would hand one person's mail to another's
// mailbox. The host-name rules are checked on the result instead.
std::string MapLabel(std::string_view label, Status* err) {
  std::string in(label);
  char* out = nullptr;
  int rc =
      idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) {
    Keep(err, Status::New(fmt::Sprintf("idna: invalid label %q: %s", label,
                                       idn2_strerror(rc))));
    return IsASCII(label) ? LowerASCII(label) : in;
  }
  return out;
}

// The code points of a label, decoded from its "xn--" form when it has one;
// empty when it does not decode.
std::vector<UChar32> ULabel(std::string_view label) {
  std::string text(label);
  std::unique_ptr<char, decltype(&std::free)> owned(nullptr, &std::free);
  if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
    char* out = nullptr;
    if (idn2_to_unicode_8z8z(text.c_str(), &out, 0) != IDN2_OK ||
        out == nullptr) {
      std::free(out);
      return {};
    }
    owned.reset(out);
    text = out;
  }
  std::vector<UChar32> cps;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0) cps.push_back(c);
  }
  return cps;
}

bool IsRTLClass(UCharDirection d) {
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC ||
         d == U_ARABIC_NUMBER;
}

// The label rules of RFC 5893, section 2, for a label of a domain that has
// right-to-left labels.
bool BidiLabelOK(const std::vector<UChar32>& cps) {
  if (cps.empty()) return true;
  UCharDirection first = u_charDirection(cps.front());
  bool rtl = first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC;
  if (!rtl && first != U_LEFT_TO_RIGHT) return false;
  bool has_en = false, has_an = false;
  for (UChar32 c : cps) {
    switch (u_charDirection(c)) {
      case U_LEFT_TO_RIGHT:
        if (rtl) return false;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (!rtl) return false;
        break;
      case U_ARABIC_NUMBER:
        if (!rtl) return false;
        has_an = true;
        break;
      case U_EUROPEAN_NUMBER:
        has_en = true;
        break;
      case U_EUROPEAN_NUMBER_SEPARATOR:
      case U_COMMON_NUMBER_SEPARATOR:
      case U_EUROPEAN_NUMBER_TERMINATOR:
      case U_OTHER_NEUTRAL:
      case U_BOUNDARY_NEUTRAL:
      case U_DIR_NON_SPACING_MARK:
        break;
      default:
        return false;
    }
  }
  if (rtl && has_en && has_an) return false;
  size_t end = cps.size();
  while (end > 0 && u_charDirection(cps[end - 1]) == U_DIR_NON_SPACING_MARK)
    --end;
  if (end == 0) return false;
  UCharDirection last = u_charDirection(cps[end - 1]);
  if (rtl) {
    return last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC ||
           last == U_EUROPEAN_NUMBER || last == U_ARABIC_NUMBER;
  }
  return last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER;
}

// The bidi rule over a converted domain: applies only when some label holds
// right-to-left characters, and then to every label.
Status CheckBidi(std::string_view ascii) {
  std::vector<std::pair<std::string_view, std::vector<UChar32>>> labels;
  bool bidi = false;
  size_t p = 0;
  while (true) {
    size_t q = ascii.find('.', p);
    std::string_view label =
        ascii.substr(p, q == std::string_view::npos ? q : q - p);
    labels.emplace_back(label, ULabel(label));
    for (UChar32 c : labels.back().second)
      bidi = bidi || IsRTLClass(u_charDirection(c));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  if (!bidi) return OkStatus();
  for (const auto& [label, cps] : labels) {
    if (!BidiLabelOK(cps)) {
      return Status::New(
          fmt::Sprintf("idna: invalid label %q: breaks the bidi rule", label));
    }
  }
  return OkStatus();
}

}  // namespace

std::string ToASCII(std::string_view domain, Status* err) {
  *err = OkStatus();
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : dot - start);
    std::string mapped;
    if (IsASCII(label) &&
        !(label.size() >= 4 && LowerASCII(label.substr(0, 4)) == "xn--")) {
      mapped = LowerASCII(label);
    } else {
      mapped = MapLabel(IsASCII(label) ? LowerASCII(label) : std::string(label),
                        err);
    }
    // A mapped label can hold dots of its own (an ideographic full stop
    // maps to "."), so the rules apply to each part.
    if (IsASCII(mapped)) {
      size_t p = 0;
      while (true) {
        size_t q = mapped.find('.', p);
        std::string_view part(mapped.data() + p,
                              (q == std::string::npos ? mapped.size() : q) - p);
        if (Status s = CheckASCIILabel(part); !s.ok()) Keep(err, s);
        if (q == std::string::npos) break;
        p = q + 1;
      }
    }
    out += mapped;
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (err->ok() && IsASCII(out)) *err = CheckBidi(out);
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  if (IsASCII(s)) return LowerASCII(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(s.substr(begin, i - begin));
      continue;
    }
    c = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len,
                     c);  // c is a valid code point
    out.append(buf, len);
  }
  return out;
}

}  // namespace qcm::apps::security::cse::decrypter::quilvexcse
