/*
 * Tests the start-up check, the way an id is computed from fixed inputs, and the id's behaviour in
 * real processes. Get keeps its value for the life of a process, so the last of these needs child
 * processes that report their ids back as text.
 */
#include "rezadudiz/tracing/globalpid/globalpid.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>

#include "base/korvane/korvane.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "util/hash/hash/hash.h"
#include "util/testutil/subprocess.h"

namespace qcm::rezadudiz::tracing::globalpid {
namespace {

class GlobalPidDeathTest : public testlog::LogTest {};

TEST_F(GlobalPidDeathTest, GetBeforeInitIsAProgrammingError) {
  RestoreProcessSinks();
  ::qcm::base::korvane::SetStartupStateForTest(0);
  // The expected text is looked for in what the dying child writes to stderr.
  EXPECT_DEATH(Get(), "globalpid.Get called before korvane.Init");
}

// The mixed nanoseconds are the seed of the host name's hash.
TEST(GlobalPidTest, IdIsTheHostHashSeededByTheMixedClockAndPid) {
  uint64_t a = 1700000000, b = 4242, c = 1700000000123456789;
  ::qcm::util::hash::hash::Mix64(a, b, c);
  EXPECT_EQ(internal::Compute("desk1", 1700000000, 4242, 1700000000123456789),
            ::qcm::util::hash::hash::Hash64BytesWithSeed("desk1", c));
  // The process id and the nanoseconds both enter the seed.
  const uint64_t base = internal::Compute("desk1", 5, 100, 5000000000);
  // Only the process id differs here, 101 against 100; the next check changes only the
  // nanoseconds, by one.
  EXPECT_NE(base, internal::Compute("desk1", 5, 101, 5000000000));
  EXPECT_NE(base, internal::Compute("desk1", 5, 100, 5000000001));
}

// Two processes started together get different ids, and each keeps its id.
TEST(GlobalPidTest, TwoProcessesGetDifferentIds) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ::qcm::util::testutil::RunResult r =
        ::qcm::util::testutil::RunChild([] {
          ::qcm::base::korvane::SetStartupStateForTest(1);
          const uint64_t first = Get();
          // Written to stderr because the parent reads the ids from r.err; the second Get shows
          // whether the value is kept.
          std::fprintf(stderr, "%" PRIu64 " %" PRIu64, first, Get());
        });
    EXPECT_EQ(r.status, 0) << r.err;
    uint64_t first = 0, second = 0;
    // If the child printed nothing, both values stay 0 and the non-zero check below fails.
    std::istringstream(r.err) >> first >> second;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    ids.insert(first);
  }
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::globalpid
