// Pseudo-random draws whose sequences are fixed for good: a PCG32
// generator, a uniform draw over a range and a shuffle. Subsetting relies on
// every process computing the same sequence from the same seed.
//
// Not thread-safe: each user owns its generator.
#ifndef QCM_UTIL_SET_SUBSETTING_RANDOM_STABLE_STABLE_H_
#define QCM_UTIL_SET_SUBSETTING_RANDOM_STABLE_STABLE_H_

#include <cstdint>
#include <functional>

namespace qcm::util::set::subsetting::random::stable {

// A generator whose sequence never changes.
class Rand {
 public:
  virtual ~Rand() = default;
  // Marks the generator as stable; no effect.
  virtual void IsStableRand() const = 0;
  virtual uint32_t Uint32() = 0;
};

inline constexpr uint64_t kPCGMult = 0x5851f42d4c957f2dULL;
inline constexpr uint64_t kPCGInc = 0x14057b7ef767814fULL;

// PCG32 (XSH RR output) over a 64-bit state.
class PCGRand32 final : public Rand {
 public:
  void Reset(uint64_t seed) { state_ = (seed + kPCGInc) * kPCGMult + kPCGInc; }
  void IsStableRand() const override {}
  // Advances the state, then derives the output from the new state.
  uint32_t Uint32() override;
  uint64_t State() const { return state_; }

 private:
  uint64_t state_ = 0;
};

// Uniform over lo .. hi (inclusive); hi < lo is a FATAL line
// "invalid range: [LO, HI]".
uint32_t UniformUint32(Rand& rng, uint32_t lo, uint32_t hi);

// Shuffles indexes 0 .. n-1 through `swap`: for i = 0 .. n-2 a j drawn from
// i .. n-1, swapped when it differs from i. n < 0 and n > 2^32-1 are FATAL
// lines ("invalid value of n: N", "value of n is too large: N").
void Shuffle(Rand& rng, int64_t n, const std::function<void(int64_t, int64_t)>& swap);

}  // namespace qcm::util::set::subsetting::random::stable

#endif  // QCM_UTIL_SET_SUBSETTING_RANDOM_STABLE_STABLE_H_
