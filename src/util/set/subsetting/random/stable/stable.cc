/*
 * Produces the repeatable random sequence behind subsetting. Shuffle asks UniformUint32 for each
 * index, which offsets a bounded Draw taken from the generator. How many draws are used and in
 * what order is part of the result, so changing either changes every later value.
 */
#include "util/set/subsetting/random/stable/stable.h"

#include <bit>

#include "base/log/log.h"

namespace qcm::util::set::subsetting::random::stable {

namespace {

// Uniform over 0 .. r (inclusive).
uint32_t Draw(Rand& rng, uint32_t r) {
  uint32_t x = rng.Uint32();
  const uint32_t c = r + 1;  // 0 for r = 2^32 - 1
  // Holds when c is a power of two or wrapped to 0; the latter must not reach the modulo below.
  if ((r & c) == 0) return x & r;
  uint64_t m = uint64_t{x} * c;
  // t is below c, so this skips the division. For c = 10, t is 6 and low halves 0 .. 5 are
  // redrawn.
  if (static_cast<uint32_t>(m) >= c) return static_cast<uint32_t>(m >> 32);
  const uint32_t t = (0u - c) % c;  // (2^32 - c) mod c
  while (static_cast<uint32_t>(m) < t) {
    x = rng.Uint32();
    m = uint64_t{x} * c;
  }
  return static_cast<uint32_t>(m >> 32);
}

}  // namespace

uint32_t PCGRand32::Uint32() {
  state_ = state_ * kPCGMult + kPCGInc;
  const uint32_t x = static_cast<uint32_t>(((state_ >> 18) ^ state_) >> 27);
  const int r = static_cast<int>(state_ >> 59);
  return std::rotr(x, r);
}

uint32_t UniformUint32(Rand& rng, uint32_t lo, uint32_t hi) {
  if (hi < lo) base::log::Fatalf("invalid range: [%v, %v]", lo, hi);
  return lo + Draw(rng, hi - lo);
}

void Shuffle(Rand& rng, int64_t n,
             const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) base::log::Fatalf("invalid value of n: %v", n);
  if (n > int64_t{0xffffffff}) {
    base::log::Fatalf("value of n is too large: %v", n);
  }
  if (n <= 1) return;
  for (int64_t i = 0; i + 1 < n; ++i) {
    const int64_t j = UniformUint32(rng, static_cast<uint32_t>(i),
                                    static_cast<uint32_t>(n - 1));
    if (j != i) swap(i, j);
  }
}

}  // namespace qcm::util::set::subsetting::random::stable
