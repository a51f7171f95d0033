/*
 * Turns the raw bytes of string properties into UTF-8 by two separate paths. UTF-16 input is
 * decoded by hand in one pass, with a shortcut for ASCII runs, and cannot fail. Input in an 8-bit
 * or multibyte charset goes through ICU under a charset name, such as those the code page table
 * supplies, and reports errors through the returned status. Nothing here keeps mutable state
 * between calls.
 */
#include "testing/fennick/common/archive/pst/strings.h"

#include <unicode/ucnv.h>

#include <bit>
#include <cstring>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// Searched from the top; the first row with the code page wins.
const Encoding kEncodings[] = {
    {28596, "iso-8859-6"},   {1256, "windows-1256"},    {28594, "iso-8859-4"},
    {1257, "windows-1257"},  {28592, "iso-8859-2"},     {1250, "windows-1250"},
    {936, "gb2312"},         {52936, "hz-gb-2312"},     {54936, "gb18030"},
    {950, "big5"},           {28595, "iso-8859-5"},     {20866, "koi8-r"},
    {21866, "koi8-u"},       {1251, "windows-1251"},    {28597, "iso-8859-7"},
    {1253, "windows-1253"},  {38598, "iso-8859-8-i"},   {1255, "windows-1255"},
    {51932, "euc-jp"},       {50220, "iso-2022-jp"},    {50221, "csISO2022JP"},
    // Code page 932 is Shift_JIS with the Windows extensions, not ISO-2022-JP.
    {932, "windows-31j"},    {949, "ks_c_5601-1987"},   {51949, "euc-kr"},
    {28593, "iso-8859-3"},   {28605, "iso-8859-15"},    {874, "windows-874"},
    {28599, "iso-8859-9"},   {1254, "windows-1254"},    {65000, "utf-7"},
    {65001, "utf-8"},        {20127, "us-ascii"},       {1258, "windows-1258"},
    {28591, "iso-8859-1"},   {1252, "Windows-1252"},
};

// Writes the UTF-8 form of `c` at `w` and returns the end.
char* PutUTF8(char* w, uint32_t c) {
  // The branches pick one to four bytes by the size of `c`; 0xE9, for instance, becomes C3 A9.
  // Surrogates are not checked here, so DecodeUTF16 must pair or replace them first.
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | c >> 6);
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | c >> 12);
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | c >> 18);
    *w++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

}  // namespace

const Encoding* FindEncoding(int code_page) {
  // The returned pointer refers to the static table, so it stays valid after the call and the
  // caller must not free it.
  for (const Encoding& e : kEncodings) {
    if (e.identifier == code_page) return &e;
  }
  return nullptr;
}

std::string DecodeUTF16(std::string_view b) {
  const size_t units = b.size() / 2;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  auto unit = [&](size_t i) {
    // Building the unit from single bytes gives little-endian order on any host and needs no
    // alignment of the input.
    return static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
  };
  // A unit gives at most three bytes (a surrogate pair four for two units),
  // and an odd trailing byte one replacement character of three.
  std::string out(3 * units + 3, '\0');
  char* const begin = out.data();
  char* w = begin;
  for (size_t i = 0; i < units; ++i) {
    // Runs of ASCII, four units at a time: most text is ASCII.
    while (std::endian::native == std::endian::little && i + 4 <= units) {
      uint64_t four;
      // Copying avoids an unaligned 64-bit read. The mask tests bits 7 to 15 of each unit, so one
      // unit of 0x80 or above sends the group to the code below, which handles a single unit
      // before the fast path is tried again.
      std::memcpy(&four, p + 2 * i, 8);
      if ((four & 0xFF80FF80FF80FF80ULL) != 0) break;
      w[0] = static_cast<char>(p[2 * i]);
      w[1] = static_cast<char>(p[2 * i + 2]);
      w[2] = static_cast<char>(p[2 * i + 4]);
      w[3] = static_cast<char>(p[2 * i + 6]);
      w += 4;
      i += 4;
    }
    // The run may have consumed the last unit, as it does with exactly eight ASCII units; reading
    // on would pass the end of the input.
    if (i >= units) break;
    const uint32_t u = unit(i);
    if (u < 0x80) {
      *w++ = static_cast<char>(u);
    } else if (u >= 0xD800 && u < 0xDC00 && i + 1 < units &&
               unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      // For the pair D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment
      // skips the low half, which would otherwise be decoded again as unpaired.
      w = PutUTF8(w, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      w = PutUTF8(w, 0xFFFD);
    } else {
      w = PutUTF8(w, u);
    }
  }
  if (b.size() % 2) w = PutUTF8(w, 0xFFFD);
  // The buffer was sized for the worst case, so the unused zero bytes are cut off here.
  out.resize(static_cast<size_t>(w - begin));
  return out;
}

bool LooksLikeUTF16(std::string_view b) {
  // In little-endian order the second byte is the high half of the first unit, so zero means a
  // first character below U+0100: 41 00 passes, 10 04 (Cyrillic) does not.
  return !b.empty() && b.size() % 2 == 0 && (b.size() < 2 || b[1] == 0);
}

StatusOr<std::string> DecodeCharset(std::string_view bytes, const std::string& name) {
  if (name == "us-ascii") return std::string(bytes);
  UErrorCode err = U_ZERO_ERROR;
  // Opened only to test the name, so that an unknown charset gets its own message and is reported
  // even when the input is empty.
  UConverter* probe = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || probe == nullptr) {
    return fmt::Errorf("unknown character set %q: %s", name, u_errorName(err));
  }
  ucnv_close(probe);
  if (bytes.empty()) return std::string();
  std::vector<char> out(bytes.size() * 4 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = ucnv_convert("UTF-8", name.c_str(), out.data(), static_cast<int32_t>(out.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt has room for it plus
      // a terminator.
      out.resize(static_cast<size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err)) return fmt::Errorf("decoding %s: %s", name, u_errorName(err));
    return std::string(out.data(), static_cast<size_t>(n));
  }
  return fmt::Errorf("decoding %s: output does not fit", name);
}

}  // namespace qcm::testing::fennick::common::archive::pst
