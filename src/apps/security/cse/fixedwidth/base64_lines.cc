// Base64 laid out in fixed-width lines in one pass: the hot path of every
// encrypted body. Whole lines are encoded straight into the output, 3 input
// bytes to 4 characters, with a vector loop where the CPU has one.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/security/cse/fixedwidth/fixedwidth.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QCM_FIXEDWIDTH_AVX2 1
#endif

namespace qcm::apps::security::cse::fixedwidth {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value.
constexpr std::array<char, 2 * 4096> MakePairs() {
  std::array<char, 2 * 4096> pairs{};
  for (int v = 0; v < 4096; ++v) {
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 63];
  }
  return pairs;
}
constexpr std::array<char, 2 * 4096> kPairs = MakePairs();

// Encodes `n` bytes, a multiple of 3, into 4 * n / 3 characters at `out`.
void EncodeGroups(const unsigned char* in, size_t n, char* out) {
  for (size_t i = 0; i < n; i += 3, out += 4) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16 |
                       static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xfff)], 2);
  }
}

// Encodes the last 1 or 2 bytes with "=" padding into 4 characters.
void EncodeTail(const unsigned char* in, size_t n, char* out) {
  const uint32_t v = static_cast<uint32_t>(in[0]) << 16 |
                     (n > 1 ? static_cast<uint32_t>(in[1]) << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

#ifdef QCM_FIXEDWIDTH_AVX2
// 24 input bytes to 32 characters. Reads 28 bytes at `in`.
__attribute__((target("avx2"))) inline void Encode24(const unsigned char* in,
                                                     char* out) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  __m256i v = _mm256_set_m128i(hi, lo);
  // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its 3-byte group.
  v = _mm256_shuffle_epi8(
      v, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10,
                         11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  // The four 6-bit indices of each group, one per byte.
  const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  const __m256i idx = _mm256_or_si256(t1, t3);
  // Index to character: the offset of its range (A-Z, a-z, 0-9, +, /).
  __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
  range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i chars =
      _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}

// EncodeGroups with 24 bytes a step while a step's 28-byte read stays
// within the `n` bytes.
__attribute__((target("avx2"))) inline void EncodeGroupsAvx2(
    const unsigned char* in, size_t n, char* out) {
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    Encode24(in + i, out);
  }
  EncodeGroups(in + i, n - i, out);
}
#endif

// Writes a line break; the usual two bytes without a call.
inline char* PutBreak(std::string_view newline, char* out) {
  if (newline.size() == 2) {
    out[0] = newline[0];
    out[1] = newline[1];
  } else {
    std::memcpy(out, newline.data(), newline.size());
  }
  return out + newline.size();
}

// Encodes `lines` lines of `line_in` bytes (a multiple of 3), each followed
// by `newline`; returns the end of the output.
using LineEncoder = char* (*)(const unsigned char* in, size_t lines,
                              size_t line_in, std::string_view newline,
                              char* out);

char* EncodeLines(const unsigned char* in, size_t lines, size_t line_in,
                  std::string_view newline, char* out) {
  for (size_t l = 0; l < lines; ++l, in += line_in) {
    EncodeGroups(in, line_in, out);
    out = PutBreak(newline, out + line_in / 3 * 4);
  }
  return out;
}

#ifdef QCM_FIXEDWIDTH_AVX2
__attribute__((target("avx2"))) char* EncodeLinesAvx2(
    const unsigned char* in, size_t lines, size_t line_in,
    std::string_view newline, char* out) {
  for (size_t l = 0; l < lines; ++l, in += line_in) {
    EncodeGroupsAvx2(in, line_in, out);
    out = PutBreak(newline, out + line_in / 3 * 4);
  }
  return out;
}
#endif

LineEncoder PickEncoder() {
#ifdef QCM_FIXEDWIDTH_AVX2
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return EncodeLinesAvx2;
#endif
  return EncodeLines;
}

// The fallback for widths that split groups: the streaming pair itself.
void AppendThroughWriter(std::string_view data, int width,
                         std::string_view newline, std::string* out) {
  StringSink sink(out);
  Writer lines(&sink, width, std::string(newline));
  Base64Encoder encoder(&lines);
  // A string sink cannot fail, so neither can the encoder.
  encoder.Write(data).error.IgnoreError();
  encoder.Close().IgnoreError();
}

}  // namespace

size_t Base64LinesSize(size_t n, int width, std::string_view newline) {
  const size_t w = width < 1 ? 1 : static_cast<size_t>(width);
  const size_t chars = 4 * ((n + 2) / 3);
  const size_t breaks = chars == 0 ? 0 : (chars - 1) / w;
  return chars + breaks * newline.size();
}

void AppendBase64Lines(std::string_view data, int width,
                       std::string_view newline, std::string* out) {
  if (width < 4 || width % 4 != 0) {
    out->reserve(out->size() + Base64LinesSize(data.size(), width, newline));
    AppendThroughWriter(data, width, newline, out);
    return;
  }
  const size_t start = out->size();
  out->resize(start + Base64LinesSize(data.size(), width, newline));
  char* dst = out->data() + start;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  const size_t line_in = static_cast<size_t>(width) / 4 * 3;
  // Every line but the last is followed by a break.
  const size_t lines = left == 0 ? 0 : (left - 1) / line_in;
  dst = PickEncoder()(in, lines, line_in, newline, dst);
  in += lines * line_in;
  left -= lines * line_in;
  const size_t whole = left - left % 3;
  EncodeGroups(in, whole, dst);
  if (left % 3 != 0) EncodeTail(in + whole, left % 3, dst + whole / 3 * 4);
}

}  // namespace qcm::apps::security::cse::fixedwidth
