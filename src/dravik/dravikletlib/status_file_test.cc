// The task status file, on real directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/taskstatus/taskstatus.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/subprocess.h"

namespace qcm::dravik::dravikletlib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using util::testutil::MakeTempDir;
using util::testutil::ReadFile;

// Sets the first status through base::taskstatus and the second directly; both must land in the
// same file, the second replacing the first.
TEST(SetStatusTest, WritesTheStatusFileThroughTheHook) {
  RegisterDravikletlib();
  std::string dir = MakeTempDir();
  // The trailing slash checks that joining the directory and the file name copes with one already
  // there.
  setenv("KORVANE_STATUS_DIR", (dir + "/").c_str(), 1);
  ::testing::internal::CaptureStderr();
  base::taskstatus::SetStatus("flag: help requested");
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "flag: help requested");
  SetStatus("second");
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "second");
  // ReadFile gives "<missing>" for an absent file: the rename must have moved the temporary file
  // away.
  EXPECT_EQ(ReadFile(dir + "/STATUS.new"), "<missing>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsetenv("KORVANE_STATUS_DIR");
}

// Pins both sides of the limit: 2048 bytes give no output, 2049 give the warning.
TEST(SetStatusTest, LongTextIsWrittenWholeAfterAWarning) {
  std::string dir = MakeTempDir();
  setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
  ::testing::internal::CaptureStderr();
  SetStatus(std::string(2048, 'a'));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  SetStatus(std::string(2049, 'b'));
  // The pattern has to match the whole capture, so a second log line, such as a failed open, would
  // fail the test too.
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      MatchesRegex(
          "[0-9/]{10} [0-9:]{8} WARNING: status length \\(2049\\) exceeds "
          "Dravik slave limit 2048; will be truncated\n"));
  // The file holds all 2049 bytes, one more than the limit named in the warning.
  EXPECT_EQ(ReadFile(dir + "/STATUS"), std::string(2049, 'b'));
  unsetenv("KORVANE_STATUS_DIR");
}

// Separates the two silent cases, variable unset and variable empty, from a directory that is set
// but does not exist, which must be logged.
TEST(SetStatusTest, NoDirectoryWritesNothingAndAMissingOneIsReported) {
  unsetenv("KORVANE_STATUS_DIR");
  ::testing::internal::CaptureStderr();
  SetStatus("x");
  setenv("KORVANE_STATUS_DIR", "", 1);
  SetStatus("x");
  // One capture spans both calls, so neither may print anything.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("KORVANE_STATUS_DIR", "/nonexistent/qcm/dir", 1);
  ::testing::internal::CaptureStderr();
  SetStatus("x");
  // The path appears twice because the log line names the file and the error text inside it names
  // the operation and the file again.
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr(
          " dravikletlib.SetStatus: failed opening "
          "/nonexistent/qcm/dir/STATUS.new: "
          "open /nonexistent/qcm/dir/STATUS.new: no such file or directory\n"));
  unsetenv("KORVANE_STATUS_DIR");
}

// A write that fails before the rename must leave the previous status readable.
TEST(SetStatusTest, FailedWriteKeepsTheOldStatus) {
  std::string dir = MakeTempDir();
  setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
  // Written before the limit applies, so that there is an old status to preserve.
  SetStatus("old status");
  // A file size limit makes the write fail part-way (EFBIG).
  std::string err;
  {
    // The stderr capture's file must still fit.
    ::qcm::util::testutil::ScopedFileSizeLimit small(4096);
    ::testing::internal::CaptureStderr();
    // 8192 bytes against a limit of 4096: the first write takes 4096, and the loop's next write
    // fails. The text is also over 2048 bytes, so the length warning is in the capture as well,
    // which is why the check below looks for a substring.
    SetStatus(std::string(8192, 'n'));
    err = ::testing::internal::GetCapturedStderr();
  }
  // The check stops before the system's reason, so it does not depend on that wording.
  EXPECT_THAT(err,
              HasSubstr(" dravikletlib.SetStatus: failed writing to " + dir +
                        "/STATUS.new: write " + dir + "/STATUS.new: "));
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "old status");
  // The first half stays behind in STATUS.new, since the error path closes the file without
  // removing it.
  EXPECT_EQ(ReadFile(dir + "/STATUS.new"), std::string(4096, 'n'));
  unsetenv("KORVANE_STATUS_DIR");
}

// Lets the open and the write succeed so that the rename is the step that fails.
TEST(SetStatusTest, FailedRenameIsReportedAndKeepsTheOldStatus) {
  std::string dir = MakeTempDir();
  // A non-empty directory named STATUS makes the rename fail.
  ASSERT_EQ(mkdir((dir + "/STATUS").c_str(), 0755), 0);
  // The file inside keeps the directory from being empty and shows afterwards that its contents
  // survived.
  std::ofstream(dir + "/STATUS/keep") << "x";
  setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
  ::testing::internal::CaptureStderr();
  SetStatus("new status");
  std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("KORVANE_STATUS_DIR");
  EXPECT_THAT(err, HasSubstr(" dravikletlib.SetStatus: failed renaming " +
                             dir + "/STATUS.new to " + dir + "/STATUS: rename " +
                             dir + "/STATUS.new " + dir +
                             "/STATUS: is a directory\n"));
  EXPECT_EQ(ReadFile(dir + "/STATUS/keep"), "x");
}

// With a link at STATUS.new, O_NOFOLLOW makes the open itself fail, so O_TRUNC never reaches the
// file the link points to.
TEST(SetStatusTest, PlantedSymlinkIsNotFollowed) {
  std::string dir = MakeTempDir();
  // The target lives in a second directory, so a write through the link would show up there.
  std::string victim = MakeTempDir() + "/victim";
  { std::ofstream(victim) << "precious"; }
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/STATUS.new").c_str()), 0);
  setenv("KORVANE_STATUS_DIR", dir.c_str(), 1);
  ::testing::internal::CaptureStderr();
  SetStatus("overwrite");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr(" dravikletlib.SetStatus: failed opening " + dir +
                        "/STATUS.new: open " + dir + "/STATUS.new: "));
  EXPECT_EQ(ReadFile(victim), "precious");
  // The failed open returns before the rename; otherwise the link itself would have been moved to
  // STATUS.
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "<missing>");
  unsetenv("KORVANE_STATUS_DIR");
}

}  // namespace
}  // namespace qcm::dravik::dravikletlib
