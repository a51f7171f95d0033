// Test helper: runs a program to completion and captures what it wrote.
// For tests of paths that end the process (flag errors, help listings,
// panics). Not for production code.
#ifndef QCM_UTIL_TESTUTIL_SUBPROCESS_H_
#define QCM_UTIL_TESTUTIL_SUBPROCESS_H_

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

// The whole content of a file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_SUBPROCESS_H_
