// New identifiers: both halves set, the deprecated field not, no repeats,
// safe from several tasks at once.
#include "privacy/context/id/privacycontextid/privacycontextid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "util/sync/mutex.h"

namespace qcm::privacy::context::id::privacycontextid {
namespace {

TEST(NewTest, DistinctIdsFromConcurrentCallers) {
  Mutex mu;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto id = New();
        EXPECT_TRUE(id.has_rand_lo());
        EXPECT_TRUE(id.has_rand_hi());
        EXPECT_EQ(id.ByteSizeLong(), 18u);  // two fixed64 fields, nothing else
        MutexLock lock(&mu);
        seen.emplace(id.rand_lo(), id.rand_hi());
      }
    });
  }
  tasks.clear();
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qcm::privacy::context::id::privacycontextid
