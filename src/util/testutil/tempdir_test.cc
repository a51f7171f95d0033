#include "util/testutil/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "util/testutil/subprocess.h"

namespace qcm::util::testutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A test program run with TMPDIR an empty directory leaves it empty,
// whatever its tests and the programs they start wrote there, a failed test
// included; each test has a directory of its own inside the program's,
// gone when the test ends; a log file a test opens is named for the program
// and goes in the program's directory.
TEST(TempDirTest, TestProgramLeavesNothingInTmpdir) {
  const std::string tmpdir = MakeTempDir();
  RunResult r = testutil::Run(
      {CHILD_PATH}, {{"TMPDIR", tmpdir}, {"TEST_TMPDIR", "\x01unset"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 3 tests."));
  EXPECT_THAT(r.out, HasSubstr("[  FAILED  ] ChildTest.FailsAfterWriting"));
  std::vector<std::string> dirs;
  std::string log;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("dir: ")) dirs.push_back(line.substr(5));
    if (line.starts_with("log: ")) log = line.substr(5);
  }
  ASSERT_EQ(dirs.size(), 4u) << r.out;
  const std::string program = fs::path(dirs[0]).parent_path().string();
  EXPECT_THAT(program, StartsWith(tmpdir + "/qcmtest."));
  for (const std::string& d : dirs) {
    EXPECT_EQ(fs::path(d).parent_path().string(), program);
  }
  EXPECT_EQ(fs::path(log).parent_path().string(), program);
  EXPECT_THAT(fs::path(log).filename().string(), StartsWith("tempdir-child."));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmpdir)) {
    left.push_back(e.path().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// A socket path past what a unix socket takes fails the test, saying why,
// instead of being cut short where the test binds it.
TEST(TempDirTest, TooLongSocketPathFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(UnixSocketPath(std::string(120, 's')),
                          "more than the 107 a socket takes");
}

}  // namespace
}  // namespace qcm::util::testutil
