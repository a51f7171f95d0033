/*
 * Pins down the generator, the bounded draw and the shuffle. A scripted generator feeds chosen
 * outputs and counts how many were used, which makes masking, multiply-shift and rejection visible
 * one by one. The real generator is used where the state or a repeatable order matters.
 */
#include "util/set/subsetting/random/stable/stable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>
#include "testing/stderrlog/stderrlog.h"

namespace qcm::util::set::subsetting::random::stable {
namespace {

// Counts draws and replays a fixed list of outputs.
class ScriptedRand final : public Rand {
 public:
  explicit ScriptedRand(std::vector<uint32_t> out) : out_(std::move(out)) {}
  void IsStableRand() const override {}
  // at() throws once the script runs out, so an unexpected extra draw fails the test instead of
  // reading past the end.
  uint32_t Uint32() override { return out_.at(draws++); }
  size_t draws = 0;

 private:
  std::vector<uint32_t> out_;
};

TEST(PCGRand32Test, ResetAndFirstDraws) {
  PCGRand32 r;
  r.Reset(0);
  EXPECT_EQ(r.State(), 0x1a08ee1184ba6d32ULL);
  // The output comes from the state after advancing.
  const uint64_t next = 0x1a08ee1184ba6d32ULL * kPCGMult + kPCGInc;
  const uint32_t x = static_cast<uint32_t>(((next >> 18) ^ next) >> 27);
  const uint32_t rot = static_cast<uint32_t>(next >> 59);
  // The & 31 keeps the left shift below 32 when rot is 0; both halves are then x, and so is their
  // OR.
  EXPECT_EQ(r.Uint32(), (x >> rot) | (x << ((32 - rot) & 31)));
  EXPECT_EQ(r.State(), next);
}

TEST(UniformUint32Test, DrawsAndRejections) {
  {
    SCOPED_TRACE("lo = hi draws once and returns lo");
    ScriptedRand r({12345});
    // The draw is spent even though the answer is fixed, so skipping it would shift all later
    // values.
    EXPECT_EQ(UniformUint32(r, 7, 7), 7u);
    EXPECT_EQ(r.draws, 1u);
  }
  {
    SCOPED_TRACE("power-of-two range masks");
    ScriptedRand r({0xfffffffd});
    // The range has four values, so the draw is masked with 3: 0xfffffffd & 3 is 1.
    EXPECT_EQ(UniformUint32(r, 10, 13), 10u + 1u);
  }
  {
    SCOPED_TRACE("full range returns the draw");
    ScriptedRand r({0xdeadbeef});
    // Here the range size wraps to 0 in 32 bits, and the mask is all ones.
    EXPECT_EQ(UniformUint32(r, 0, 0xffffffff), 0xdeadbeefu);
  }
  {
    SCOPED_TRACE("multiply-shift without rejection");
    ScriptedRand r({0x80000000});
    EXPECT_EQ(UniformUint32(r, 0, 2), 1u);  // (2^31 * 3) >> 32
    EXPECT_EQ(r.draws, 1u);
  }
  {
    SCOPED_TRACE("low product below the threshold draws again");
    // c = 3, t = (2^32 - 3) mod 3 = 1; x = 0 gives m = 0 < t: reject.
    ScriptedRand r({0, 0x80000000});
    EXPECT_EQ(UniformUint32(r, 0, 2), 1u);
    EXPECT_EQ(r.draws, 2u);
  }
}

TEST(ShuffleTest, DrawsOncePerPositionAndPermutes) {
  // With an empty script, even one draw for n = 1 or n = 0 would throw.
  ScriptedRand none({});
  Shuffle(none, 1, [](int64_t, int64_t) { FAIL(); });
  Shuffle(none, 0, [](int64_t, int64_t) { FAIL(); });
  EXPECT_EQ(none.draws, 0u);

  PCGRand32 r;
  r.Reset(42);
  std::vector<int> v(10);
  std::iota(v.begin(), v.end(), 0);
  Shuffle(r, 10, [&](int64_t a, int64_t b) {
    // j is drawn from i upwards and j = i is skipped, so the first index is strictly smaller.
    EXPECT_LT(a, b);
    std::swap(v[a], v[b]);
  });
  EXPECT_THAT(v, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // The same seed gives the same order.
  PCGRand32 again;
  again.Reset(42);
  std::vector<int> w(10);
  std::iota(w.begin(), w.end(), 0);
  Shuffle(again, 10, [&](int64_t a, int64_t b) { std::swap(w[a], w[b]); });
  EXPECT_EQ(v, w);
}

TEST(StableDeathTest, MisuseIsFatal) {
  ::qcm::testing::stderrlog::LogToStderr();
  PCGRand32 r;
  EXPECT_DEATH(UniformUint32(r, 5, 4), "invalid range: \\[5, 4\\]");
  EXPECT_DEATH(Shuffle(r, -1, [](int64_t, int64_t) {}),
               "invalid value of n: -1");
  // 4294967296 is 2^32, one above the largest n accepted.
  EXPECT_DEATH(Shuffle(r, 4294967296, [](int64_t, int64_t) {}),
               "value of n is too large: 4294967296");
}

}  // namespace
}  // namespace qcm::util::set::subsetting::random::stable
