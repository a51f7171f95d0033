#include "rezadudiz/tracing/globalpid/globalpid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>

#include "base/korvane/korvane.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "util/hash/hash/hash.h"

namespace qcm::rezadudiz::tracing::globalpid {
namespace {

class GlobalPidDeathTest : public testlog::LogTest {};

TEST_F(GlobalPidDeathTest, GetBeforeInitIsAProgrammingError) {
  RestoreProcessSinks();
  ::qcm::base::korvane::SetStartupStateForTest(0);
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
  EXPECT_NE(base, internal::Compute("desk1", 5, 101, 5000000000));
  EXPECT_NE(base, internal::Compute("desk1", 5, 100, 5000000001));
}

// Two processes started together get different ids, and each keeps its id.
TEST(GlobalPidTest, TwoProcessesGetDifferentIds) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      ::qcm::base::korvane::SetStartupStateForTest(1);
      uint64_t pair[2] = {Get(), Get()};
      const bool ok = write(fds[1], pair, sizeof(pair)) == sizeof(pair);
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    uint64_t pair[2] = {};
    ASSERT_EQ(read(fds[0], pair, sizeof(pair)),
              static_cast<ssize_t>(sizeof(pair)));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(pair[0], 0u);
    EXPECT_EQ(pair[0], pair[1]);
    ids.insert(pair[0]);
  }
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::globalpid
