/*
 * Checks grindle through one helper that builds a fresh subsetter per call, and checks the block
 * order on its own. The subset cases assert properties such as size, range, no repeats and no down
 * backend, or compare one run with another, so they don't pin the exact order that the shuffle
 * gives. The registration case goes through the process-wide registry, whose entries outlast the
 * test.
 */
#include "util/set/subsetting/grindle/grindle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing/logrecorder/logrecorder.h"

namespace qcm::util::set::subsetting::grindle {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<int64_t> Subsets(int64_t t, int64_t s, int64_t f,
                         std::vector<int64_t> down, uint64_t id = 77) {
  BalancedSubsetter g;
  g.FrontendID = id;
  // The brace list fills Params by position, so t, s and f must follow that struct's field order;
  // swapping two of them would still compile.
  return g.Subset({t, s, f, std::move(down)});
}

TEST(BlockOrderTest, BitReversed) {
  // Five blocks need three bits: reversing 0 .. 7 gives 0 4 2 6 1 5 3 7, and leaving out 5, 6 and
  // 7 gives 0 4 2 1 3.
  EXPECT_THAT(internal::BlockOrder(5), ElementsAre(0, 4, 2, 1, 3));
  EXPECT_THAT(internal::BlockOrder(1), ElementsAre(0));
  EXPECT_THAT(internal::BlockOrder(8), ElementsAre(0, 4, 2, 6, 1, 5, 3, 7));
  EXPECT_THAT(internal::BlockOrder(3), ElementsAre(0, 2, 1));
}

TEST(GrindleTest, EmptyForNonPositiveSizes) {
  EXPECT_THAT(Subsets(0, 3, 0, {}), IsEmpty());
  EXPECT_THAT(Subsets(10, 0, 0, {}), IsEmpty());
  EXPECT_THAT(Subsets(-4, -1, 0, {}), IsEmpty());
}

TEST(GrindleTest, PaddingNeverAppears) {
  for (int64_t f = 0; f < 25; ++f) {
    SCOPED_TRACE(f);
    // Seven backends leave three positions of a ten-position block as padding, so asking for ten
    // must still give just the seven.
    std::vector<int64_t> all = Subsets(7, 10, f, {}, f * 31);
    std::sort(all.begin(), all.end());
    EXPECT_THAT(all, ElementsAre(0, 1, 2, 3, 4, 5, 6));
    for (int64_t b : Subsets(7, 3, f, {5})) EXPECT_LT(b, 7);
  }
}

TEST(GrindleTest, NoneDownGivesMinOfSizeAndTotal) {
  // {25, 40} asks for more than exist and must give 25; 101 is one past ten full blocks.
  struct Case {
    int64_t t, s;
  } cases[] = {{1, 1}, {9, 4}, {10, 10}, {25, 3}, {25, 40}, {101, 17}, {300, 299}};
  for (const Case& c : cases) {
    for (int64_t f : {0, 1, 9, 10, 123}) {
      SCOPED_TRACE(::testing::Message() << c.t << " " << c.s << " " << f);
      std::vector<int64_t> r = Subsets(c.t, c.s, f, {});
      EXPECT_EQ(r.size(), static_cast<size_t>(std::min(c.s, c.t)));
      EXPECT_EQ(std::set<int64_t>(r.begin(), r.end()).size(), r.size());
      for (int64_t b : r) {
        EXPECT_GE(b, 0);
        EXPECT_LT(b, c.t);
      }
    }
  }
}

// Backends down at the top of the numbering leave the layout unchanged, so
// each of them that was among the first S considered is simply missing.
TEST(GrindleTest, EachDownBackendConsideredShortensTheResult) {
  const int64_t t = 45, s = 12;
  for (int64_t f : {0, 3, 17}) {
    SCOPED_TRACE(f);
    const std::vector<int64_t> healthy = Subsets(t, s, f, {});
    for (int64_t u : {1, 5, 20}) {
      std::vector<int64_t> down;
      for (int64_t d = t - u; d < t; ++d) down.push_back(d);
      down.push_back(t - 1);  // a repeat
      down.push_back(t + 3);  // out of range
      // For u = 5, down holds 40 .. 44, 44 again and 48. The filter keeps the order of healthy, so
      // the comparison also catches a reordering.
      std::vector<int64_t> want;
      for (int64_t b : healthy) {
        if (b < t - u) want.push_back(b);
      }
      EXPECT_EQ(Subsets(t, s, f, down), want) << "u=" << u;
    }
  }
}

TEST(GrindleTest, DownBackendsAreReplacedByTheRing) {
  // Down backends low in the numbering swap places with the top ones, so
  // the result never holds a down backend and stays a set.
  const std::vector<int64_t> down = {0, 2, 4, 4, 31, -7};
  for (int64_t f = 0; f < 12; ++f) {
    std::vector<int64_t> r = Subsets(32, 8, f, down);
    // The size is an upper bound, because a down backend among those considered can leave the
    // result shorter.
    EXPECT_LE(r.size(), 8u);
    EXPECT_EQ(std::set<int64_t>(r.begin(), r.end()).size(), r.size());
    for (int64_t d : down) EXPECT_THAT(r, ::testing::Not(::testing::Contains(d)));
  }
}

TEST(GrindleTest, NegativeIndexIsRefusedWithAnErrorLine) {
  ::qcm::testing::logrecorder::LogRecorder rec;
  EXPECT_THAT(Subsets(20, 5, -3, {}), IsEmpty());
  EXPECT_THAT(rec.Texts(::qcm::base::logsink::Severity::kError),
              ElementsAre(::testing::HasSubstr("negative frontend index -3")));
}

TEST(RegisterGrindleTest, FactoryCarriesTheFrontendID) {
  RegisterGrindle();
  // subset::Register ends the process on a repeated name, so this call must not reach it with
  // "grindle" again.
  RegisterGrindle();  // idempotent
  std::unique_ptr<subset::Subsetter> s = subset::New("grindle");
  ASSERT_NE(s, nullptr);
  auto* g = dynamic_cast<BalancedSubsetter*>(s.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->FrontendID, static_cast<uint64_t>(subset::FrontendID()));
}

}  // namespace
}  // namespace qcm::util::set::subsetting::grindle
