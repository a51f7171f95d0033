#include "util/cache/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qcm::util::cache::lru {
namespace {

using StrCache = Cache<std::string, int>;

// Records every eviction as "key=value".
void Track(StrCache& c, std::vector<std::string>* log) {
  c.OnEvicted = [log](const std::string& k, int v) {
    log->push_back(k + "=" + std::to_string(v));
  };
}

TEST(LruTest, EntryBoundEvictsLeastRecentlyUsed) {
  struct Case {
    std::string name;
    bool read_a;
    std::vector<std::string> evicted;
  };
  for (const Case& t :
       {Case{"plain", false, {"a=1"}}, Case{"a read first", true, {"b=2"}}}) {
    SCOPED_TRACE(t.name);
    StrCache c;
    c.MaxEntries = 2;
    std::vector<std::string> log;
    Track(c, &log);
    c.Add("a", 1);
    c.Add("b", 2);
    if (t.read_a) {
      EXPECT_EQ(c.Get("a"), 1);
    }
    c.Add("c", 3);
    EXPECT_EQ(log, t.evicted);
    EXPECT_EQ(c.Len(), 2);
  }
}

TEST(LruTest, CostBound) {
  StrCache c;
  c.MaxCost = 10;
  std::vector<std::string> log;
  Track(c, &log);
  c.AddWithCost("a", 1, 4);
  c.AddWithCost("b", 2, 4);
  c.AddWithCost("c", 3, 4);
  EXPECT_EQ(log, std::vector<std::string>{"a=1"});
  EXPECT_EQ(c.Cost(), 8);

  // An entry above the bound is still inserted when the cache is empty.
  StrCache big;
  big.MaxCost = 10;
  big.AddWithCost("x", 1, 15);
  EXPECT_EQ(big.Len(), 1);
  EXPECT_EQ(big.Cost(), 15);
}

// An entry that brings the total to exactly MaxCost fits: nothing is
// evicted, for a new key and for a replaced one alike.
TEST(LruTest, ExactFitEvictsNothing) {
  struct Case {
    std::string name;
    std::string key;
    int64_t cost;
    std::vector<std::string> evicted;  // replaced values included
    int64_t total;
  };
  const Case cases[] = {
      {"new key fills the bound", "c", 2, {}, 10},
      {"new key one over", "c", 3, {"a=1"}, 7},
      {"replacement fills the bound", "b", 6, {"b=2"}, 10},
      {"replacement one over", "b", 7, {"a=1", "b=2"}, 7},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    StrCache c;
    c.MaxCost = 10;
    std::vector<std::string> log;
    Track(c, &log);
    c.AddWithCost("a", 1, 4);
    c.AddWithCost("b", 2, 4);
    c.AddWithCost(t.key, 9, t.cost);
    EXPECT_EQ(log, t.evicted);
    EXPECT_EQ(c.Cost(), t.total);
  }
}

TEST(LruTest, ReplaceCallsOnEvictedAndNeverEvictsItself) {
  StrCache c;
  c.MaxCost = 10;
  std::vector<std::string> log;
  Track(c, &log);
  c.AddWithCost("a", 1, 3);
  c.AddWithCost("b", 2, 3);
  c.AddWithCost("b", 20, 5);
  EXPECT_EQ(log, std::vector<std::string>{"b=2"});
  EXPECT_EQ(c.Cost(), 8);
  // Too big to fit: "a" goes, then "b" stays alone with its new cost.
  c.AddWithCost("b", 200, 50);
  EXPECT_EQ(log, (std::vector<std::string>{"b=2", "a=1", "b=20"}));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Cost(), 50);
  EXPECT_EQ(c.Get("b"), 200);
}

TEST(LruTest, NegativeCostWithoutCostBound) {
  StrCache c;
  c.AddWithCost("a", 1, 5);
  c.AddWithCost("b", 2, -3);
  EXPECT_EQ(c.Cost(), 2);
}

TEST(LruDeathTest, NegativeCostWithCostBound) {
  StrCache c;
  c.MaxCost = 10;
  EXPECT_DEATH(c.AddWithCost("a", 1, -1), "negative cost");
}

TEST(LruTest, EmptyCache) {
  StrCache c;
  EXPECT_EQ(c.Get("a"), std::nullopt);
  c.Remove("a");
  c.RemoveOldest();
  EXPECT_EQ(c.GetOldest(), std::nullopt);
  EXPECT_EQ(c.Len(), 0);
  c.Add("a", 1);
  c.Add("b", 2);
  EXPECT_EQ(c.GetOldest(), std::make_pair(std::string("a"), 1));
  c.Remove("a");
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Cost(), 1);
}

TEST(LruTest, CallbackThatReinsertsKeyRestartsInsertion) {
  StrCache c;
  c.MaxEntries = 1;
  int calls = 0;
  c.OnEvicted = [&](const std::string& k, int) {
    // The first eviction puts the key being added back in the cache.
    if (++calls == 1) c.Add("new", 7);
  };
  c.Add("old", 1);
  c.Add("new",
        2);  // evicts "old"; its callback adds "new"; this becomes a replace
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("new"), 2);
  EXPECT_EQ(c.Get("old"), std::nullopt);
}

}  // namespace
}  // namespace qcm::util::cache::lru
