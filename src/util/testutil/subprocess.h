// Test helper: runs a program, or a function in a fresh copy of the test
// program, to completion and captures what it wrote. For tests of paths
// that end the process (flag errors, help listings, panics, fatal lines).
// Not for production code.
#ifndef QCM_UTIL_TESTUTIL_SUBPROCESS_H_
#define QCM_UTIL_TESTUTIL_SUBPROCESS_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/testutil/tempdir.h"  // MakeTempDir, for this header's users

namespace qcm::util::testutil {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;   // the ending signal, or 0
};

// Runs `argv` (argv[0] is the program path) with the current environment
// plus `env` (a value of "\x01unset" removes the variable). Standard input
// is /dev/null.
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {});

// How long RunChild waits before it kills the child: far past what any
// child of the tests takes, a few seconds under the sanitizers, so that only
// a child that hangs meets it and fails its test at once rather than
// holding the run until the test's timeout.
inline constexpr std::chrono::milliseconds kChildBound =
    std::chrono::seconds(60);

// Runs `fn` in a child that is a fresh process, and returns what the child
// wrote and how it ended. `fn` is expected to end the process itself;
// returning ends it with status 0. A child still running after `bound` is
// killed (SIGKILL), and the test fails with what the child wrote.
//
// The child is this test program executed again (same arguments, current
// environment) with a filter naming the running test: the test runs there
// up to the matching call, which runs `fn` in place of starting a child.
// The calls before it return an empty result there, so a test that calls
// RunChild more than once must reach each call whatever the earlier ones
// returned (no ASSERT on an earlier child's result before a later call).
// Unlike a forked copy of a process with threads, where `fn` could wait
// forever on a lock (the allocator's, say) that another thread held at the
// fork, `fn` may allocate, take locks and start threads.
//
// Call from the test's own thread, inside a test.
RunResult RunChild(const std::function<void()>& fn,
                   std::chrono::milliseconds bound = kChildBound);

// The whole content of a file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_SUBPROCESS_H_
