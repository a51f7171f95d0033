/*
 * Pins the behaviour of Set with string keys: what Add returns, the byte order of All, and
 * Intersect with overlapping and empty operands. Each test builds its own sets, so the tests share
 * no state.
 */
#include "migrate/set/set.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::migrate::set {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SetTest, AddReportsWhetherKeyWasNew) {
  Set<std::string> s;
  EXPECT_TRUE(s.Add("INBOX"));
  EXPECT_FALSE(s.Add("INBOX"));
  EXPECT_TRUE(s.Contains("INBOX"));
  EXPECT_FALSE(s.Contains("inbox"));
  EXPECT_EQ(s.size(), 1u);
}

TEST(SetTest, AllIsSortedByBytesAndIndependentOfTheSet) {
  Set<std::string> s;
  // Uppercase letters sort before lowercase ones, and the 0xc3 key comes last because std::string
  // compares bytes as unsigned. The repeated b collapses, leaving five keys once A is added.
  std::vector<std::string> keys = {"b", "Z", "a", "b", "\xc3\xa4"};
  s.AddAll(keys).Add("A");
  std::vector<std::string> all = s.All();
  EXPECT_THAT(all, ElementsAre("A", "Z", "a", "b", "\xc3\xa4"));
  all.clear();
  EXPECT_EQ(s.size(), 5u);
  EXPECT_THAT(Set<std::string>().All(), IsEmpty());
}

TEST(SetTest, Intersect) {
  Set<std::string> a{"x", "y", "z"};
  Set<std::string> b{"y", "z", "w"};
  EXPECT_THAT(a.Intersect(b).All(), ElementsAre("y", "z"));
  EXPECT_TRUE(a.Intersect(Set<std::string>()).empty());
  EXPECT_TRUE(Set<std::string>().Intersect(a).empty());
  EXPECT_EQ(a.size(), 3u);  // operands unchanged
}

}  // namespace
}  // namespace qcm::migrate::set
