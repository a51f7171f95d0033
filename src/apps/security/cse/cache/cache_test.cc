/*
 * Checks the cache's eviction order, its loading on a miss and its handling of errors and tiny
 * bounds. Each test drives a string cache through a recording loader, so a hit shows up as the
 * absence of a call. Contains is used to look at the contents because, unlike Get, it does not
 * change the order.
 */
#include "apps/security/cse/cache/cache.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::apps::security::cse::cache {
namespace {

using ::testing::ElementsAre;

// A loader that records its calls and returns "v:<key>", or `err` for keys
// in `fail`.
struct Loader {
  // Keys in call order, failed loads included.
  std::vector<std::string> calls;
  std::vector<std::string> fail;
  Status err = Status::New("fetch failed");

  // The callable captures this, so the Loader must outlive it; callables from repeated fn() calls
  // share one record.
  auto fn() {
    return [this](const std::string& k) -> StatusOr<std::string> {
      calls.push_back(k);
      for (const auto& f : fail) {
        if (f == k) return err;
      }
      return "v:" + k;
    };
  }
};

// In the second case the hit moves a to the front, so b is last when d arrives and is the one
// dropped.
TEST(CacheTest, EvictsLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> gets;
    std::vector<std::string> kept;
  } cases[] = {
      {"a, b, c, d: a goes", {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"a hit between c and d: b goes",
       {"a", "b", "c", "a", "d"},
       {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache<std::string, std::string> cache =
        Cache<std::string, std::string>::New(3);
    Loader l;
    for (const auto& k : c.gets) ASSERT_EQ(*cache.Get(k, l.fn()), "v:" + k);
    EXPECT_EQ(cache.size(), 3u);
    for (const auto& k : c.kept) EXPECT_TRUE(cache.Contains(k)) << k;
  }
}

TEST(CacheTest, HitDoesNotCallLoader) {
  Cache<std::string, std::string> cache(3);
  Loader l;
  ASSERT_TRUE(cache.Get("a", l.fn()).ok());
  EXPECT_EQ(*cache.Get("a", l.fn()), "v:a");
  EXPECT_THAT(l.calls, ElementsAre("a"));
}

TEST(CacheTest, LoaderErrorIsReturnedAndNotCached) {
  Cache<std::string, std::string> cache(3);
  Loader l;
  l.fail = {"bad"};
  StatusOr<std::string> r = cache.Get("bad", l.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().SameAs(l.err));
  EXPECT_EQ(cache.size(), 0u);
  // The loader would now succeed, so the second Get passes only if the failure was not remembered.
  l.fail.clear();
  EXPECT_EQ(*cache.Get("bad", l.fn()), "v:bad");
  EXPECT_THAT(l.calls, ElementsAre("bad", "bad"));
}

TEST(CacheTest, BoundZeroAlwaysLoadsAndKeepsNothing) {
  // A negative bound is clamped to 0. Get still returns the value because it copies it before the
  // insert, which evicts the new entry at once.
  for (int bound : {0, -1}) {
    SCOPED_TRACE(bound);
    Cache<std::string, std::string> cache(bound);
    Loader l;
    EXPECT_EQ(*cache.Get("a", l.fn()), "v:a");
    EXPECT_EQ(*cache.Get("a", l.fn()), "v:a");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_THAT(l.calls, ElementsAre("a", "a"));
    cache.Put("b", "x");
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(CacheTest, PutReplacesAndRefreshes) {
  Cache<std::string, std::string> cache(2);
  Loader l;
  cache.Put("a", "1");
  cache.Put("b", "2");
  cache.Put("a", "3");  // a is now most recent
  cache.Put("c", "4");  // pushes out b
  EXPECT_FALSE(cache.Contains("b"));
  EXPECT_EQ(*cache.Get("a", l.fn()), "3");
  EXPECT_EQ(*cache.Get("c", l.fn()), "4");
  // Both values came from Put; a load would have returned "v:a" or "v:c".
  EXPECT_TRUE(l.calls.empty());
}

}  // namespace
}  // namespace qcm::apps::security::cse::cache
