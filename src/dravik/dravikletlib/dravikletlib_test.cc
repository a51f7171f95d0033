#include "dravik/dravikletlib/dravikletlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qcm::dravik::dravikletlib
