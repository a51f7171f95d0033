#include "util/testutil/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

namespace qcm::util::testutil {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// A lock another thread holds when RunChild is called, as a thread of the
// test program held the allocator's lock: a forked copy of the program
// lacks the thread that would let it go and waits for it for good. The
// fresh child has the thread, and the child's function has it let go.
TEST(RunChildTest, LockAnotherThreadHeldAtTheCallIsFreeInTheChild) {
  std::mutex mu;
  std::binary_semaphore held{0}, release{0};
  std::jthread holder([&] {
    std::lock_guard lock(mu);
    held.release();
    release.acquire();
  });
  held.acquire();
  RunResult r = RunChild([&] {
    release.release();
    std::lock_guard lock(mu);
    std::fputs("locked\n", stderr);
  });
  release.release();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "locked\n");
}

// Each call of a test runs its own function in its child, however the
// function ends, and what it printed is not lost when it returns.
TEST(RunChildTest, EachCallRunsItsOwnFunction) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    int status;
    int signal;
  } cases[] = {
      {"returns", [] { std::printf("returns\n"); }, 0, 0},
      {"exits", [] { std::exit(3); }, 3, 0},
      {"aborts", [] { std::abort(); }, -1, SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunChild([&] {
      std::fprintf(stderr, "%s\n", c.name);
      c.fn();
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.err, std::string(c.name) + "\n");
    if (c.status == 0) {
      EXPECT_THAT(r.out, EndsWith("returns\n"));
    }
  }
}

// Each test of a run, and each repetition of it, counts its own calls: the
// child of a later test's first call runs that call's function, not the
// one the count of all calls so far would name.
TEST(RunChildTest, EachTestCountsItsOwnCalls) {
  RunResult r = testutil::Run({"/proc/self/exe",
                               "--gtest_filter=RunChildTest."
                               "LockAnotherThreadHeldAtTheCallIsFreeInTheChild:"
                               "RunChildTest.EachCallRunsItsOwnFunction",
                               "--gtest_repeat=2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Repeating all tests (iteration 2)"));
}

// A child that does not end is killed at the bound, and the test fails
// with what the child wrote.
TEST(RunChildTest, HangingChildIsKilledAndFailsTheTest) {
  ::testing::TestPartResultArray failures;
  RunResult r;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    r = RunChild(
        [] {
          std::fputs("stuck\n", stderr);
          for (;;) ::pause();
        },
        std::chrono::milliseconds(300));
  }
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              HasSubstr("was still running after 300 ms and was killed; its "
                        "standard error:\n" +
                        r.err + "\nits standard output:\n" + r.out));
}

}  // namespace
}  // namespace qcm::util::testutil
