// The minimal-standard multiplicative congruential generator (multiplier
// 16807, modulus 2^31 - 1). Its sequences are reproducible bit for bit:
// backend subsetting derives shuffles from it that every frontend must
// compute identically for the same seed.
//
// A Rand is a plain value with no lock; each user owns its own. A Rand that
// was never reset has state 0 and draws 0 forever.
#ifndef QCM_UTIL_RANDOM_ACMRANDOM_ACMRANDOM_H_
#define QCM_UTIL_RANDOM_ACMRANDOM_ACMRANDOM_H_

#include <cstdint>

namespace qcm::util::random::acmrandom {

class Rand {
 public:
  // State 0 (never reset).
  Rand() = default;
  // Reset to `seed`.
  explicit Rand(int32_t seed) { Reset(seed); }

  // Sets the state to seed with its top bit cleared; 0 and 2147483647 become
  // 1, so the state lies in 1 to 2147483646.
  void Reset(int32_t seed);
  // The current state.
  int32_t Seed() const { return static_cast<int32_t>(seed_); }
  // A generator reset to this one's state.
  Rand Clone() const { return Rand(Seed()); }

  // Every draw below advances the state first.

  // The new state, 1 to 2147483646.
  int32_t Next();
  // Two draws s1, s2: (s1 - 1) * 2147483646 + s2.
  int64_t Next64();
  // 0 for n 0 or -1; else the state modulo n (0 to |n| - 1). Slightly biased.
  int32_t Uniform(int32_t n);
  // 0 to |n| - 1 without bias. n above 2147483645 is a programming error
  // and ends the process with a FATAL line.
  int32_t UnbiasedUniform(int32_t n);
  // 0 to n - 1 without bias; 0 for n 0.
  uint64_t UnbiasedUniform64(uint64_t n);
  // The state times 2^-31 as a float: in (0, 1], exactly 1 for states that
  // round up to 2^31.
  float RndFloat();
  // Low bits of state >> 1.
  uint8_t Rand8();
  uint16_t Rand16();
  // State - 1.
  uint32_t Rand32();
  // Next64() - 1.
  uint64_t Rand64();

 private:
  void Advance();

  uint32_t seed_ = 0;
};

}  // namespace qcm::util::random::acmrandom

#endif  // QCM_UTIL_RANDOM_ACMRANDOM_ACMRANDOM_H_
