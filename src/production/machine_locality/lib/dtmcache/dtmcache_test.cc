#include "production/machine_locality/lib/dtmcache/dtmcache.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qcm::production::machine_locality::lib::dtmcache {
namespace {

class FakeChecker : public MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return count.load(); }
  std::atomic<uint32_t> count{0};
};

TEST(CacheTest, RefillsOnlyWhenTheMigrationCountChanges) {
  auto checker = std::make_shared<FakeChecker>();
  checker->count = 7;  // the count at construction is the baseline
  int fills = 0;
  Status err = Status::New("boom");
  Cache<String> cache(checker, [&]() -> StatusOr<String> {
    ++fills;
    if (fills == 1) return err;
    return String("v" + std::to_string(fills));
  });
  // A stored error is returned unchanged while the count stays.
  EXPECT_TRUE(cache.Get().status().SameAs(err));
  EXPECT_TRUE(cache.Get().status().SameAs(err));
  EXPECT_EQ(fills, 1);
  checker->count = 8;
  EXPECT_EQ(*cache.Get(), "v2");
  EXPECT_EQ(*cache.Get(), "v2");
  // A count that goes down is a change too.
  checker->count = 3;
  EXPECT_EQ(*cache.Get(), "v3");
  EXPECT_EQ(fills, 3);
}

TEST(CacheTest, FillMayReadAnotherCache) {
  auto checker = std::make_shared<ConstantMigrationChecker>();
  Cache<String> inner(checker, [] { return StatusOr<String>(String("in")); });
  Cache<StringSlice> outer(checker, [&]() -> StatusOr<StringSlice> {
    StatusOr<String> v = inner.Get();
    if (!v.ok()) return v.status();
    return StringSlice{*v, "out"};
  });
  EXPECT_EQ(*outer.Get(), (StringSlice{"in", "out"}));
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::dtmcache
