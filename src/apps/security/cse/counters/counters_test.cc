#include "apps/security/cse/counters/counters.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace qcm::apps::security::cse::counters {
namespace {

// The registry is process-wide and never shrinks, so this binary has one
// test that owns it from empty.
TEST(CountersTest, CountsSortsAndIgnoresReads) {
  EXPECT_EQ(Sorted(), "");
  EXPECT_EQ(Value("never"), 0u);
  EXPECT_EQ(Sorted(), "");  // reading created nothing

  Up("b");
  Up("a.b");
  Up("a");
  Up("a");
  EXPECT_EQ(Value("a"), 2u);
  // "a.b: 1" sorts before "a: 2" because '.' < ':' as whole lines.
  EXPECT_EQ(Sorted(), "a.b: 1\na: 2\nb: 1\n");

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 1000; ++j) Up("migrator.Attempts");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Value("migrator.Attempts"), 8000u);
}

}  // namespace
}  // namespace qcm::apps::security::cse::counters
