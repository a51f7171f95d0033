/*
 * Checks the generator against exact draws, since its callers need identical sequences from
 * identical seeds. Expected values are worked out from the recurrence state = state * 16807 mod
 * 2147483647, mostly from seed 1, whose first states are 16807, 282475249 and 1622650073. Several
 * tests read Seed() between calls to pin how many states a draw consumes, because one extra or
 * missing advance would shift every later value.
 */
#include "util/random/acmrandom/acmrandom.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "testing/stderrlog/stderrlog.h"

namespace qcm::util::random::acmrandom {
namespace {

TEST(Rand, ResetClampsToRange) {
  const std::pair<int32_t, int32_t> rows[] = {
      {0, 1}, {2147483647, 1}, {-1, 1}, {-2, 2147483646},
      {5, 5}, {INT32_MIN, 1},  // top bit only: clears to 0, then 1
  };
  // -1 clears to 2147483647, which is the modulus and so becomes 1; -2 clears to 2147483646, the
  // largest state that is kept.
  for (const auto& [seed, want] : rows) {
    SCOPED_TRACE(seed);
    Rand r;
    r.Reset(seed);
    EXPECT_EQ(r.Seed(), want);
  }
}

TEST(Rand, MinimalStandardSequence) {
  Rand r(1);
  EXPECT_EQ(r.Next(), 16807);
  EXPECT_EQ(r.Next(), 282475249);
  EXPECT_EQ(r.Next(), 1622650073);
  // The published check value: state 1043618065 after 10000 draws.
  Rand p(1);
  for (int i = 0; i < 10000; ++i) p.Next();
  EXPECT_EQ(p.Seed(), 1043618065);
}

TEST(Rand, CloneContinuesTheSameSequence) {
  Rand a(42);
  a.Next();
  Rand b = a.Clone();
  // A state reached by drawing is already in range, so the Reset inside Clone keeps it; from there
  // the two advance separately.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(Rand, NeverResetDrawsZero) {
  Rand r;
  // The recurrence only multiplies, so 0 maps to 0.
  EXPECT_EQ(r.Next(), 0);
  EXPECT_EQ(r.Next(), 0);
  // The rejection loops must not spin on a generator stuck at 0.
  EXPECT_EQ(r.UnbiasedUniform(10), 0);
  EXPECT_EQ(r.UnbiasedUniform64(10), 0u);
  // State - 1 wraps around in unsigned arithmetic when the state is 0.
  EXPECT_EQ(r.Rand32(), 0xffffffffu);
}

TEST(Rand, Next64AndRand64) {
  Rand r(1);
  // (16807 - 1) * 2147483646 + 282475249
  EXPECT_EQ(r.Next64(), int64_t{36090892629925});
  Rand q(1);
  EXPECT_EQ(q.Rand64(), uint64_t{36090892629924});
}

TEST(Rand, UniformZeroAdvances) {
  Rand r(1);
  EXPECT_EQ(r.Uniform(0), 0);
  EXPECT_EQ(r.Seed(), 16807);
  EXPECT_EQ(r.Uniform(-1), 0);
  // The third state is expected here because the calls with 0 and -1 each used one up.
  EXPECT_EQ(r.Uniform(1000), 1622650073 % 1000);
  // A negative n gives 0 to |n| - 1.
  Rand n(1);
  EXPECT_EQ(n.Uniform(-1000), 16807 % 1000);
}

TEST(Rand, UnbiasedUniformOfOneDrawsOnce) {
  Rand r(1);
  EXPECT_EQ(r.UnbiasedUniform(1), 0);
  EXPECT_EQ(r.Seed(), 16807);
  EXPECT_EQ(r.UnbiasedUniform(0), 0);
  EXPECT_EQ(r.Seed(), 282475249);
  EXPECT_EQ(r.UnbiasedUniform(10), 1622650073 % 10);
}

TEST(Rand, UnbiasedUniformRejectsLowStates) {
  // 2147483645 % 1073741822 = 1: a draw of state 1 is rejected.
  Rand r(1407677000);  // advances to 1, then 16807
  EXPECT_EQ(r.UnbiasedUniform(1073741822), 16807);
  EXPECT_EQ(r.Seed(), 16807);
}

TEST(RandDeathTest, UnbiasedUniformInvalidN) {
  ::qcm::testing::stderrlog::LogToStderr();
  Rand r(1);
  // The largest n that is accepted; one more ends the process.
  EXPECT_EQ(r.UnbiasedUniform(2147483645) >= 0, true);
  EXPECT_DEATH(r.UnbiasedUniform(2147483646),
               "acmrandom: UnbiasedUniform invalid n");
}

TEST(Rand, UnbiasedUniform64PowerOfTwo) {
  Rand a(7), b(7);
  // For a power of two the result is the low bits of Next64() - 1. With seed 1 that is
  // 36090892629924, and its low three bits are 4.
  EXPECT_EQ(a.UnbiasedUniform64(8),
            (static_cast<uint64_t>(b.Next64()) - 1) & 7);
  Rand c(1);
  EXPECT_EQ(c.UnbiasedUniform64(8), 4u);
}

TEST(Rand, UnbiasedUniform64Range) {
  Rand r(1);
  for (uint64_t n : {uint64_t{3}, uint64_t{1000000007}, ~uint64_t{0}}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 100; ++i) EXPECT_LT(r.UnbiasedUniform64(n), n);
  }
  EXPECT_EQ(r.UnbiasedUniform64(0), 0u);
}

TEST(Rand, RndFloatReachesOne) {
  // 739806647 is 2147483647 - 1407677000, and 1407677000 advances to 1, so this seed advances to
  // -1 modulo 2147483647. A float has 24 significant bits, so 2147483646 rounds to 2^31.
  Rand r(739806647);  // advances to 2147483646
  EXPECT_EQ(r.RndFloat(), 1.0f);
  Rand s(1);
  EXPECT_EQ(s.RndFloat(), 16807.0f / 2147483648.0f);
}

TEST(Rand, SmallDraws) {
  Rand r(1);
  EXPECT_EQ(r.Rand8(), (16807 >> 1) & 0xff);
  EXPECT_EQ(r.Rand16(), (282475249 >> 1) & 0xffff);
  EXPECT_EQ(r.Rand32(), 1622650073u - 1);
}

}  // namespace
}  // namespace qcm::util::random::acmrandom
