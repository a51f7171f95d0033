/*
 * Turns a byte sequence or a single integer into a hash by folding the input into three running
 * words and scrambling them together. Whole blocks of 12 or 24 bytes are added to a, b and c, with
 * a mix after each block. Then the total length and the leftover bytes are added, and one last mix
 * leaves the result in c. Words are assembled byte by byte, lowest byte first, so host byte order
 * and alignment play no part. A change to a constant, a shift or the order of steps changes the
 * outputs.
 */
#include "util/hash/hash/hash.h"

namespace qcm::util::hash::hash {
namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The word at p with each byte read as a signed 8-bit value at its place,
// computed on unsigned values: w - ((w << 1) & 0x01010100).
uint32_t SignedWord(const uint8_t* p) {
  // For the bytes 80 00 00 00, w is 0x80 and subtracting 0x100 gives 0xFFFFFF80, which is -128.
  // The top byte would borrow from beyond the word, so the mask has no bit for it.
  uint32_t w = Load32(p);
  return w - ((w << 1) & 0x01010100u);
}

}  // namespace

// clang-format off
void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
}
// clang-format on

uint32_t Hash32BytesWithSeed(std::span<const uint8_t> data, uint32_t seed) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  uint32_t a = 0x9e3779b9u;
  uint32_t b = a;
  uint32_t c = seed;
  while (left >= 12) {
    a += SignedWord(p);
    b += SignedWord(p + 4);
    c += SignedWord(p + 8);
    Mix32(a, b, c);
    p += 12;
    left -= 12;
  }
  // The length takes the low byte of c, which is why the tail bytes from p[8] on start at shift 8.
  c += static_cast<uint32_t>(data.size());
  switch (left) {
    case 11:
      c += uint32_t{p[10]} << 24;
      [[fallthrough]];
    case 10:
      c += uint32_t{p[9]} << 16;
      [[fallthrough]];
    case 9:
      c += uint32_t{p[8]} << 8;
      [[fallthrough]];
    // Whole words are added as signed here, so the break keeps them apart from the bytewise cases
    // below, which add unsigned bytes.
    case 8:
      b += SignedWord(p + 4);
      a += SignedWord(p);
      break;
    case 7:
      b += uint32_t{p[6]} << 16;
      [[fallthrough]];
    case 6:
      b += uint32_t{p[5]} << 8;
      [[fallthrough]];
    case 5:
      b += uint32_t{p[4]};
      [[fallthrough]];
    case 4:
      a += SignedWord(p);
      break;
    case 3:
      a += uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      a += uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      a += uint32_t{p[0]};
      break;
    default:
      break;
  }
  Mix32(a, b, c);
  return c;
}

uint32_t HashUInt32To32(uint32_t x) {
  uint32_t a = x;
  uint32_t b = 0x9e3779b9u;
  uint32_t c = 314159265u;
  Mix32(a, b, c);
  return c == 0xFFFFFFFFu ? 0xFFFFFFFEu : c;
}

uint64_t Hash64BytesWithSeed(std::span<const uint8_t> data, uint64_t seed) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  uint64_t a = 0xe08c1d668b756f82ull;
  uint64_t b = a;
  uint64_t c = seed;
  while (left >= 24) {
    a += Load64(p);
    b += Load64(p + 8);
    c += Load64(p + 16);
    Mix64(a, b, c);
    p += 24;
    left -= 24;
  }
  c += static_cast<uint64_t>(data.size());
  if (left >= 16) {
    // Shifts run from 8 for p[16] to 56 for p[22], leaving the low byte to the length.
    for (size_t j = 16; j < left; ++j) c += uint64_t{p[j]} << (8 * (j - 15));
    b += Load64(p + 8);
    a += Load64(p);
  } else if (left >= 8) {
    for (size_t j = 8; j < left; ++j) b += uint64_t{p[j]} << (8 * (j - 8));
    a += Load64(p);
  } else {
    for (size_t j = 0; j < left; ++j) a += uint64_t{p[j]} << (8 * j);
  }
  Mix64(a, b, c);
  return c;
}

}  // namespace qcm::util::hash::hash
