#include "dravik/dravikletlib/dravikletlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/taskstatus/taskstatus.h"

namespace qcm::dravik::dravikletlib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir() {
  std::string t = ::testing::TempDir() + "dravikXXXXXX";
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

TEST(SetStatusTest, WritesTheStatusFileThroughTheHook) {
  RegisterDravikletlib();
  std::string dir = TempDir();
  setenv("KORVANE_STATUS_DIR", (dir + "/").c_str(), 1);
  ::testing::internal::CaptureStderr();
  base::taskstatus::SetStatus("flag: help requested");
  EXPECT_EQ(Read(dir + "/STATUS"), "flag: help requested");
  SetStatus("second");
  EXPECT_EQ(Read(dir + "/STATUS"), "second");
  EXPECT_EQ(Read(dir + "/STATUS.new"), "<missing>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsetenv("KORVANE_STATUS_DIR");
}

TEST(SetStatusTest, LongTextIsWrittenWholeAfterAWarning) {
  std::string dir = TempDir();
  setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
  ::testing::internal::CaptureStderr();
  SetStatus(std::string(2048, 'a'));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  SetStatus(std::string(2049, 'b'));
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      MatchesRegex(
          "[0-9/]{10} [0-9:]{8} WARNING: status length \\(2049\\) exceeds "
          "Dravik slave limit 2048; will be truncated\n"));
  EXPECT_EQ(Read(dir + "/STATUS"), std::string(2049, 'b'));
  unsetenv("KORVANE_STATUS_DIR");
}

TEST(SetStatusTest, NoDirectoryWritesNothingAndAMissingOneIsReported) {
  unsetenv("KORVANE_STATUS_DIR");
  ::testing::internal::CaptureStderr();
  SetStatus("x");
  setenv("KORVANE_STATUS_DIR", "", 1);
  SetStatus("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("KORVANE_STATUS_DIR", "/nonexistent/qcm/dir", 1);
  ::testing::internal::CaptureStderr();
  SetStatus("x");
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr(
          " dravikletlib.SetStatus: failed opening "
          "/nonexistent/qcm/dir/STATUS.new: "
          "open /nonexistent/qcm/dir/STATUS.new: no such file or directory\n"));
  unsetenv("KORVANE_STATUS_DIR");
}

// A failed write or rename is reported and leaves the previous status file
// as it was.
TEST(SetStatusTest, WriteAndRenameFailuresAreReported) {
  struct Case {
    std::string name;
    bool tmp_is_full_device;  // STATUS.new links to /dev/full
    bool final_is_directory;  // STATUS is a non-empty directory
    std::string want;         // the reported error, after the directory
  };
  const Case cases[] = {
      {"write", true, false,
       "/STATUS.new: write {dir}/STATUS.new: no space left on device\n"},
      {"rename", false, true,
       "/STATUS.new to {dir}/STATUS: rename {dir}/STATUS.new {dir}/STATUS: is "
       "a "
       "directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = TempDir();
    if (c.tmp_is_full_device) {
      ASSERT_EQ(symlink("/dev/full", (dir + "/STATUS.new").c_str()), 0);
      std::ofstream(dir + "/STATUS") << "previous";
    }
    if (c.final_is_directory) {
      ASSERT_EQ(mkdir((dir + "/STATUS").c_str(), 0755), 0);
      std::ofstream(dir + "/STATUS/keep") << "x";
    }
    setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
    ::testing::internal::CaptureStderr();
    SetStatus("new status");
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("KORVANE_STATUS_DIR");
    std::string want = c.want;
    for (size_t p; (p = want.find("{dir}")) != std::string::npos;) {
      want.replace(p, 5, dir);
    }
    const std::string what =
        c.tmp_is_full_device ? " failed writing to " : " failed renaming ";
    EXPECT_THAT(err,
                MatchesRegex("[0-9/]{10} [0-9:]{8} dravikletlib.SetStatus:.*"));
    EXPECT_THAT(err, HasSubstr("dravikletlib.SetStatus:" + what + dir + want));
    if (c.tmp_is_full_device) {
      EXPECT_EQ(Read(dir + "/STATUS"), "previous");
    }
  }
}

}  // namespace
}  // namespace qcm::dravik::dravikletlib
