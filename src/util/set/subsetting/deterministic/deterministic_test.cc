#include "util/set/subsetting/deterministic/deterministic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qcm::util::set::subsetting::deterministic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<int64_t> Subsets(int64_t t, int64_t s, int64_t f, std::vector<int64_t> down,
                         int64_t id = 5, std::optional<double> frac = {}) {
  BalancedSubsetter b;
  b.FrontendID = id;
  b.MinSubsetSizeFraction = frac;
  return b.Subset({t, s, f, std::move(down)});
}

TEST(StripeOrderTest, Table) {
  EXPECT_THAT(internal::StripeOrder(10, 3),
              ElementsAre(9, 0, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_THAT(internal::StripeOrder(10, 5),
              ElementsAre(9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  EXPECT_THAT(internal::StripeOrder(1, 1), ElementsAre(0));
}

TEST(DeterministicTest, SizesAndDownSets) {
  EXPECT_THAT(Subsets(0, 3, 0, {}), IsEmpty());
  EXPECT_THAT(Subsets(10, 0, 0, {}), IsEmpty());
  EXPECT_THAT(Subsets(-1, 3, 0, {}), IsEmpty());
  // S > T: one group of every backend that is up.
  EXPECT_THAT(Subsets(5, 9, 4, {2, 17, -3, 2}), UnorderedElementsAre(0, 1, 3, 4));
  // Every backend down.
  EXPECT_THAT(Subsets(4, 2, 1, {0, 1, 2, 3}), IsEmpty());
  EXPECT_THAT(Subsets(4, 4, 1, {0, 1, 2, 3}), IsEmpty());
}

// Frontend indexes of one cycle share the shuffle: their groups cover each
// backend once; the leftover backends belong to none.
TEST(DeterministicTest, OneCyclePartitionsTheBackends) {
  const int64_t t = 23, s = 5, n = t / s;
  for (int64_t cycle : {0, 1, 7}) {
    SCOPED_TRACE(cycle);
    std::multiset<int64_t> seen;
    for (int64_t k = 0; k < n; ++k) {
      std::vector<int64_t> r = Subsets(t, s, cycle * n + k, {});
      EXPECT_EQ(r.size(), static_cast<size_t>(s));
      seen.insert(r.begin(), r.end());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(s * n));
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
  }
  // A negative index is taken modulo 2^32.
  EXPECT_EQ(Subsets(t, s, -1, {}), Subsets(t, s, 0xffffffffLL, {}));
}

TEST(DeterministicTest, FractionIsClamped) {
  // Three of the four members of frontend 0's group go down: the groups
  // are rebalanced, and the fraction decides whether the frontend borrows.
  const int64_t t = 16, s = 4;
  const std::vector<int64_t> group = Subsets(t, s, 0, {});
  ASSERT_EQ(group.size(), 4u);
  const std::vector<int64_t> down(group.begin(), group.begin() + 3);
  const std::vector<int64_t> one = Subsets(t, s, 0, down, 5, -1.0);
  const std::vector<int64_t> zero = Subsets(t, s, 0, down, 5, 0.0);
  const std::vector<int64_t> full = Subsets(t, s, 0, down, 5, 2.0);
  const std::vector<int64_t> all = Subsets(t, s, 0, down, 5, 1.0);
  EXPECT_EQ(one, zero);
  EXPECT_EQ(full, all);
  EXPECT_EQ(full.size(), 4u);  // want = S
  ASSERT_LE(one.size(), full.size());
  EXPECT_TRUE(std::equal(one.begin(), one.end(), full.begin()));
  for (int64_t d : down) {
    EXPECT_THAT(full, ::testing::Not(::testing::Contains(d)));
  }
}

TEST(RebalanceTest, GroupSizesEndWithinOne) {
  struct Case {
    std::vector<std::vector<int64_t>> groups;
    std::vector<size_t> sizes;
  } cases[] = {
      {{{1}, {2, 3, 4, 5, 6}, {7, 8, 9, 10, 11}}, {3, 4, 4}},
      {{{}, {1, 2, 3}, {4, 5, 6}}, {2, 2, 2}},
      {{{1, 2, 3, 4}, {}, {5}, {6, 7}}, {2, 2, 1, 2}},
      {{{1, 2}, {}, {}}, {1, 1, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.groups));
    std::multiset<int64_t> before;
    int64_t count = 0;
    for (const auto& g : c.groups) {
      before.insert(g.begin(), g.end());
      count += static_cast<int64_t>(g.size());
    }
    internal::Rebalance(c.groups, count);
    std::multiset<int64_t> after;
    std::vector<size_t> sizes;
    for (const auto& g : c.groups) {
      after.insert(g.begin(), g.end());
      sizes.push_back(g.size());
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(sizes, c.sizes);
  }
  // Surplus leaves from the end of a group; the first group in need takes
  // the spill's tail in spill order.
  std::vector<std::vector<int64_t>> g = {{1}, {2, 3, 4, 5, 6}, {7, 8, 9}};
  internal::Rebalance(g, 9);
  EXPECT_THAT(g, ElementsAre(ElementsAre(1, 6, 5), ElementsAre(2, 3, 4),
                             ElementsAre(7, 8, 9)));
}

TEST(DeterministicTest, DownBackendsKeepTheGroupsBalanced) {
  // With backends down the frontends of one cycle still spread the
  // remaining ones evenly: sizes differ by at most one.
  const int64_t t = 40, s = 8, n = t / s;
  const std::vector<int64_t> down = {0, 1, 2, 3, 4, 5, 6, 39, 40, -1};
  size_t lo = 100, hi = 0;
  for (int64_t k = 0; k < n; ++k) {
    std::vector<int64_t> r = Subsets(t, s, k, down, 11, 0.0);
    lo = std::min(lo, r.size());
    hi = std::max(hi, r.size());
    for (int64_t d : down) EXPECT_THAT(r, ::testing::Not(::testing::Contains(d)));
  }
  EXPECT_LE(hi - lo, 1u);
}

TEST(RegisterDeterministicTest, FactoryCarriesTheFrontendID) {
  RegisterDeterministic();
  RegisterDeterministic();  // idempotent
  std::unique_ptr<subset::Subsetter> s = subset::New("deterministic");
  ASSERT_NE(s, nullptr);
  auto* d = dynamic_cast<BalancedSubsetter*>(s.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FrontendID, subset::FrontendID());
  EXPECT_FALSE(d->MinSubsetSizeFraction.has_value());
}

}  // namespace
}  // namespace qcm::util::set::subsetting::deterministic
