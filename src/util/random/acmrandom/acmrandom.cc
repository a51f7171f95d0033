#include "util/random/acmrandom/acmrandom.h"

#include <limits>

#include "base/log/log.h"

namespace qcm::util::random::acmrandom {
namespace {

constexpr uint32_t kModulus = 0x7fffffff;  // 2^31 - 1
constexpr uint64_t kMultiplier = 16807;
// The largest n UnbiasedUniform takes, and the bound its rejection uses.
constexpr int32_t kUnbiasedMax = 2147483645;

}  // namespace

void Rand::Reset(int32_t seed) {
  seed_ = static_cast<uint32_t>(seed) & kModulus;
  if (seed_ == 0 || seed_ == kModulus) seed_ = 1;
}

// state * 16807 mod (2^31 - 1), folding the high bits back in (2^31 is 1
// modulo the modulus) instead of dividing.
void Rand::Advance() {
  uint64_t p = uint64_t{seed_} * kMultiplier;
  uint32_t s =
      static_cast<uint32_t>(p >> 31) + static_cast<uint32_t>(p & kModulus);
  if (s > kModulus) s -= kModulus;
  seed_ = s;
}

int32_t Rand::Next() {
  Advance();
  return static_cast<int32_t>(seed_);
}

int64_t Rand::Next64() {
  uint64_t s1 = static_cast<uint32_t>(Next());
  uint64_t s2 = static_cast<uint32_t>(Next());
  // Unsigned, so a never-reset generator (s1 = 0) wraps instead of
  // overflowing; the bits equal the signed result.
  return static_cast<int64_t>((s1 - 1) * 2147483646u + s2);
}

int32_t Rand::Uniform(int32_t n) {
  Advance();
  if (n == 0 || n == -1) return 0;
  return static_cast<int32_t>(seed_) % n;
}

int32_t Rand::UnbiasedUniform(int32_t n) {
  if (n > kUnbiasedMax) {
    ::qcm::base::log::Fatal("acmrandom: UnbiasedUniform invalid n");
  }
  if (n == 0) {
    Advance();
    return 0;
  }
  const int32_t r = n == -1 ? 0 : kUnbiasedMax % n;
  // A never-reset generator stays at 0 and would reject forever.
  do {
    Advance();
  } while (seed_ != 0 && static_cast<int32_t>(seed_) <= r);
  return n == -1 ? 0 : static_cast<int32_t>(seed_) % n;
}

uint64_t Rand::UnbiasedUniform64(uint64_t n) {
  if (n == 0) {
    Advance();
    return 0;
  }
  if ((n & (n - 1)) == 0)
    return (static_cast<uint64_t>(Next64()) - 1) & (n - 1);
  const uint64_t limit = std::numeric_limits<uint64_t>::max() % n + 1;
  uint64_t v;
  do {
    uint64_t s1 = static_cast<uint32_t>(Next());
    uint64_t s2 = static_cast<uint32_t>(Next());
    uint64_t s3 = static_cast<uint32_t>(Next());
    v = ((s1 >> 1) & 0xFFFFFF) | (((s2 >> 1) & 0xFFFFFF) << 24) |
        (((s3 >> 1) & 0xFFFFFF) << 48);
    // A never-reset generator draws 0 forever; take it rather than spin.
  } while (v < limit && seed_ != 0);
  return v % n;
}

float Rand::RndFloat() {
  Advance();
  return static_cast<float>(seed_) * (1.0f / 2147483648.0f);
}

uint8_t Rand::Rand8() {
  Advance();
  return static_cast<uint8_t>(seed_ >> 1);
}

uint16_t Rand::Rand16() {
  Advance();
  return static_cast<uint16_t>(seed_ >> 1);
}

uint32_t Rand::Rand32() {
  Advance();
  return seed_ - 1;
}

uint64_t Rand::Rand64() { return static_cast<uint64_t>(Next64()) - 1; }

}  // namespace qcm::util::random::acmrandom
