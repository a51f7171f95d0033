// The main of every test program (qcm_test): gtest's and gMock's flags,
// then what the test program's start-up sets before any test runs (the
// values its log files are named with, its temporary directory), then the
// tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/files.h"
#include "util/testutil/tempdir.h"

int main(int argc, char** argv) {
  // A death test's child is this program executed again, not a forked copy
  // (a command-line --gtest_death_test_style still decides): the programs
  // have threads (the logging package's flusher, once registered), and a
  // forked copy that logs the fatal line could wait forever on a lock one
  // of them held at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleMock(&argc, argv);
  // Tests begin the start-up state by hand and may open log files (binary
  // logs of calls, say) without the logging package's registration.
  ::qcm::base::log::SetProcessNames(argv[0]);
  ::qcm::util::testutil::internal::StartTempDirs();
  return RUN_ALL_TESTS();
}
