/*
 * Hashes bytes to 64 bits by scrambling each little-endian 8-byte block into a running value, then
 * folding in the tail and finishing with shifts and a multiply.
 */
#include "util/hash/murmur/murmur.h"

namespace qcm::util::hash::murmur {

uint64_t Hash64WithSeed(std::span<const uint8_t> data, uint64_t seed) {
  constexpr uint64_t kM = 0xc6a4a7935bd1e995ull;
  constexpr int kR = 47;
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t h = seed ^ (static_cast<uint64_t>(n) * kM);
  while (n >= 8) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i) k = k << 8 | p[i];
    k *= kM;
    k ^= k >> kR;
    k *= kM;
    h ^= k;
    h *= kM;
    p += 8;
    n -= 8;
  }
  // Without this test, whole-block inputs would get an extra multiply.
  if (n > 0) {
    uint64_t t = 0;
    for (size_t i = 0; i < n; ++i) t |= uint64_t{p[i]} << (8 * i);
    h ^= t;
    h *= kM;
  }
  h ^= h >> kR;
  h *= kM;
  h ^= h >> kR;
  return h;
}

}  // namespace qcm::util::hash::murmur
