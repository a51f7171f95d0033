/*
 * Computes a 64-bit fingerprint by choosing a mixing routine from the input's length, then folding
 * in words from its two ends. Inputs up to 32 bytes go to the murmur hash, up to 64 to Middle, and
 * longer ones to Long. Unsigned arithmetic wraps modulo 2^64 by design, and changing a constant,
 * rotation or step order changes the resulting fingerprints.
 */
#include "util/hash/fingerprint2011/fingerprint2011.h"

#include <utility>

#include "util/hash/murmur/murmur.h"

namespace qcm::util::hash::fingerprint2011 {
namespace {

constexpr uint64_t kM = 0xc6a4a7935bd1e995ull;
constexpr uint64_t kK2 = 0xa5b85c5e198ed849ull;
constexpr uint64_t kKC = 0xc47b6e9e3a970ed3ull;
constexpr uint64_t kK3 = 0x8d58ac26afe12e47ull;

uint64_t W(const uint8_t* p) {
  uint64_t v = 0;
  // Assembles the word little-endian byte by byte, so the result depends neither on the host's
  // byte order nor on alignment.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// r must be 1 to 63; with 0 the right shift would be by 64, which is undefined.
uint64_t Rol(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Smix(uint64_t x) { return x ^ (x >> 47); }

uint64_t H16(uint64_t u, uint64_t v) {
  uint64_t a = Smix((u ^ v) * kM);
  uint64_t b = Smix((v ^ a) * kM);
  return b * kM;
}

// 33 to 64 bytes.
uint64_t Middle(const uint8_t* s, uint64_t n) {
  uint64_t z = W(s + 24);
  uint64_t a = W(s) + (n + W(s + n - 16)) * kK2;
  uint64_t b = Rol(a + z, 12);
  uint64_t c = Rol(a, 27);
  a += W(s + 8);
  c += Rol(a, 57);
  a += W(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + Rol(a, 33) + c;
  // Reads from the end overlap those from the start when n is below 64, so every byte counts
  // without padding.
  a = W(s + 16) + W(s + n - 32);
  z = W(s + n - 8);
  b = Rol(a + z, 12);
  c = Rol(a, 27);
  a += W(s + n - 24);
  c += Rol(a, 57);
  a += W(s + n - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + Rol(a, 33) + c;
  uint64_t r = Smix((vf + ws) * kKC + (wf + vs) * kK2);
  return Smix(r * kK2 + vs) * kKC;
}

std::pair<uint64_t, uint64_t> Weak32(const uint8_t* s, uint64_t a, uint64_t b) {
  uint64_t w = W(s);
  uint64_t x = W(s + 8);
  uint64_t y = W(s + 16);
  uint64_t z = W(s + 24);
  a += w;
  b += a + z;
  uint64_t c = a + x + y;
  return {c + z, Rol(c, 41) + Rol(b, 13) + a};
}

// More than 64 bytes.
uint64_t Long(const uint8_t* s, uint64_t n) {
  uint64_t p = W(s + n - 16) ^ kK3;
  uint64_t q = W(s + n - 56) ^ kK2;
  // The last 64 bytes seed the state before the loop advances s.
  auto [va, vb] = Weak32(s + n - 64, n, p);
  auto [wa, wb] = Weak32(s + n - 32, n * kK3, kK2);
  uint64_t z = Smix(vb) * kK3 + q;
  uint64_t x = Rol(W(s) + z, 25) * kK3;
  uint64_t y = Rol(p, 31) * kK3;
  // The tail is already mixed in, so an exact multiple needs one block less: 128 bytes give 1
  // block, 129 give 2.
  const uint64_t blocks = (n - 1) / 64;
  for (uint64_t i = 0; i < blocks; ++i, s += 64) {
    x = Rol(x + y + va + W(s + 16), 27) * kK3;
    y = Rol(y + vb + W(s + 48), 22) * kK3;
    x ^= wb;
    y ^= va;
    z = Rol(z ^ wa, 31);
    // Both results are computed before the state is overwritten, because w still needs the old wb.
    auto v = Weak32(s, vb * kK3, x + wa);
    auto w = Weak32(s + 32, z + wb, y);
    va = v.first;
    vb = v.second;
    wa = w.first;
    wb = w.second;
    std::swap(z, x);
  }
  uint64_t pp = H16(wa, va) + Smix(y) * kK3 + z;
  uint64_t qq = H16(wb, vb) + x;
  return H16(qq, pp);
}

}  // namespace

uint64_t Hash(std::span<const uint8_t> data) {
  const uint8_t* s = data.data();
  const uint64_t n = data.size();
  uint64_t h;
  if (n <= 32) {
    h = murmur::Hash64WithSeed(data, 0xec9b9ee68cf8f8ddull);
  } else if (n <= 64) {
    h = Middle(s, n);
  } else {
    h = Long(s, n);
  }
  // Short inputs use a constant instead of reading out of bounds. At exactly 8 bytes only x is
  // read, as y would repeat it.
  uint64_t x = n >= 8 ? W(s) : kK2;
  uint64_t y = n >= 9 ? W(s + n - 8) : kK2;
  uint64_t r = H16(x, h + y);
  // 0 and 1 move to the two highest values, keeping them free for callers.
  if (r == 0) return ~uint64_t{0} - 1;
  if (r == 1) return ~uint64_t{0};
  return r;
}

}  // namespace qcm::util::hash::fingerprint2011
