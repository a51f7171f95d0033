/*
 * Runs CoverReport with its default writer and checks the file it leaves, or that none appears.
 * The fixture gives each test an empty registry and a fresh directory, with the environment
 * variable pointing into it; the tests then register files with preset counters, report and
 * compare.
 */
#include "base/coverdata/coverdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/testutil/tempdir.h"

namespace qcm::base::coverdata {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CoverReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives a single test, and the zero counts expected below appear only while
    // the first-report state is fresh.
    ResetForTest();
    dir_ = util::testutil::MakeTempDir();
    path_ = dir_ + "/cover.dat";
    setenv(kCoverageFileEnv, path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kCoverageFileEnv);
    // Must precede rmdir, which removes only empty directories; where no file was written, the
    // failing unlink is ignored.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    ResetForTest();
  }
  std::string dir_, path_;
};

TEST_F(CoverReportTest, EmptyRegistryCreatesNoFile) {
  CoverReport();
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(CoverReportTest, FirstReportListsEveryBlockLaterOnlyCounted) {
  // The block from 10 to 12 repeats its count 3 on three lines; the block at 20 appears with 0.
  RegisterFile("migrate/a.cc", {{3, 0}, {{10, 12}, {20, 20}}});
  RegisterFile("migrate/b.cc", {{0}, {{5, 5}}});
  CoverReport();
  EXPECT_EQ(ReadFile(path_),
            "SF:migrate/a.cc\nDA:10,3\nDA:11,3\nDA:12,3\nDA:20,0\n"
            "SF:migrate/b.cc\nDA:5,0\n");
  // Counters were reset; nothing counted since, so the second report adds
  // nothing, not even SF lines.
  CoverReport();
  EXPECT_EQ(ReadFile(path_),
            "SF:migrate/a.cc\nDA:10,3\nDA:11,3\nDA:12,3\nDA:20,0\n"
            "SF:migrate/b.cc\nDA:5,0\n");
}

TEST_F(CoverReportTest, UnsetVariableWritesNothing) {
  unsetenv(kCoverageFileEnv);
  RegisterFile("migrate/a.cc", {{1}, {{1, 1}}});
  CoverReport();
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(CoverReportTest, OpenFailureExitsWithStatus1) {
  // A block has to be registered, since the file is opened only when there is a record to write.
  RegisterFile("migrate/a.cc", {{1}, {{1, 1}}});
  setenv(kCoverageFileEnv, "/nonexistent-dir/x/cover.dat", 1);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
  EXPECT_EXIT(CoverReport(), ::testing::ExitedWithCode(1),
              "coverdata.CoverReport: open\\(/nonexistent-dir/x/cover.dat\\) failed: ");
}

}  // namespace
}  // namespace qcm::base::coverdata
