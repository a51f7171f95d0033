// UTF-8 decoding with the rules the mail parsers rely on: an invalid byte, a
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF
// decodes as the error rune with size 1.
#ifndef QCM_UTIL_MAIL_INTERNAL_UTF8_H_
#define QCM_UTIL_MAIL_INTERNAL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qcm::util::mail::internal {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kRuneSelf = 0x80;

struct Rune {
  char32_t r;
  std::size_t size;  // 0 only for empty input
};

// Decodes the first rune of `s`.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (the error rune for invalid values).
void AppendRune(std::string& out, char32_t r);

// Whether `r` is white space in the Unicode sense (tab, line feed, vertical
// tab, form feed, carriage return, blank, U+0085, U+00A0 and the Unicode
// space separators).
bool IsUnicodeSpace(char32_t r);

// `s` without its leading Unicode white space.
std::string_view TrimLeftUnicodeSpace(std::string_view s);

}  // namespace qcm::util::mail::internal

#endif  // QCM_UTIL_MAIL_INTERNAL_UTF8_H_
