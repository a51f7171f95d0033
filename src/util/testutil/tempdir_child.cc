// A test program for util_testutil_test: its tests write the ways tests
// do, and print where ("dir: " and a test's directory, "log: " and a log
// file's path), so that the test can check what the start-up of test
// programs (util/testutil/main.cc) makes of it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/korvane/korvane.h"
#include "base/log/files.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/tempdir.h"

namespace qcm::util::testutil {
namespace {

namespace fs = std::filesystem;

std::vector<std::string>& DirsSeen() {
  static std::vector<std::string> dirs;
  return dirs;
}

void Seen(const std::string& dir) {
  DirsSeen().push_back(dir);
  std::cout << "dir: " << dir << std::endl;
}

// Writes in each way the tests here do: in its own directory, in the
// program's for the tests after it, in gtest's and the standard library's
// temporary directory, through a program it starts, and in a log file it
// opens itself once it has begun the start-up by hand (as the RPC tests'
// binary logs are).
TEST(ChildTest, WritesAsTestsDo) {
  Seen(TestTempDir());
  std::ofstream(TestTempDir() + "/own") << "x";
  std::ofstream(ProgramTempDir() + "/shared") << "x";
  std::ofstream(MakeTempDir() + "/made") << "x";
  std::ofstream(::testing::TempDir() + "gtest") << "x";
  std::ofstream(fs::temp_directory_path() / "std") << "x";
  RunResult r = testutil::Run(
      {"/bin/sh", "-c", "echo x > \"${TMPDIR:-/tmp}/started.$$\""});
  EXPECT_EQ(r.status, 0) << r.err;
  base::korvane::SetStartupStateForTest(1);
  StatusOr<base::log::CreatedFile> f = base::log::Create(
      "BINARY_INFO", std::chrono::system_clock::now(), "", 0600);
  base::korvane::SetStartupStateForTest(0);
  ASSERT_TRUE(f.ok()) << f.status().Text();
  ::close(f->fd);
  std::cout << "log: " << f->path << std::endl;
}

// A failed assertion ends the test early; its directory goes all the same.
TEST(ChildTest, FailsAfterWriting) {
  Seen(TestTempDir());
  std::ofstream(TestTempDir() + "/own") << "x";
  ASSERT_TRUE(false) << "failing on purpose";
}

// A forked child that exits (as a death test's may, or a function run in a
// child) leaves the directories to the process that made them.
TEST(ChildTest, ForkedChildLeavesTheDirectories) {
  Seen(TestTempDir());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::is_directory(TestTempDir()));
}

// Runs last: the directories of the tests before are gone, what they left
// to the program's tests is not, and this test's directory is fresh.
TEST(ChildTest, FindsTheEarlierDirectoriesGone) {
  for (const std::string& dir : DirsSeen()) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  EXPECT_TRUE(fs::exists(ProgramTempDir() + "/shared"));
  Seen(TestTempDir());
  EXPECT_TRUE(fs::is_empty(TestTempDir()));
}

}  // namespace
}  // namespace qcm::util::testutil
