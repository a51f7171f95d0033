// pst-writer's command line, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/testutil/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every argument that is no option names the file written: a help request or
// a misspelt option must write nothing, not a file named after it.
TEST(PstWriterTest, HelpAndBadArgumentsWriteNothing) {
  // `status` is the exit code: 0 for a help request, 2 for a bad call. Some rows name out.pst as
  // well, to show that a valid file name does not get the file written.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // prefixes
  } cases[] = {
      {{"--help"}, 0, "usage: pst-writer ", ""},
      {{"-h"}, 0, "usage: pst-writer ", ""},
      {{"--help", "out.pst"}, 0, "usage: pst-writer ", ""},
      {{"--no-such-option", "out.pst"},
       2,
       "",
       "pst-writer: unexpected argument --no-such-option\nusage: pst-writer "},
      {{"a.pst", "b.pst"}, 2, "", "pst-writer: unexpected argument b.pst\n"},
      {{}, 2, "", "usage: pst-writer "},
  };
  const std::filesystem::path dir = qcm::util::testutil::MakeTempDir();
  const std::filesystem::path before = std::filesystem::current_path();
  // The names in the cases are relative, so a file written by mistake lands in this empty
  // directory, where the check below sees it. TOOL_PATH must still lead to the program from here.
  std::filesystem::current_path(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = c.args;
    // The program's path comes first, as Run takes the whole command line.
    argv.insert(argv.begin(), TOOL_PATH);
    qcm::util::testutil::RunResult r = qcm::util::testutil::Run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, StartsWith(c.out));
    EXPECT_THAT(r.err, StartsWith(c.err));
    // The directory is shared by all cases, so a file left by one also fails those after it; the
    // first failure names the culprit.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  qcm::util::testutil::RunResult help =
      qcm::util::testutil::Run({TOOL_PATH, "--help"});
  EXPECT_THAT(help.out, HasSubstr("--owner=ADDR"));
  EXPECT_THAT(help.out, HasSubstr("--no-message-ids"));
  // The counterpart to the cases above: a proper call does write the file. It comes last because
  // it leaves the directory no longer empty.
  qcm::util::testutil::RunResult written = qcm::util::testutil::Run(
      {TOOL_PATH, "--owner=alice@example.com", "--no-message-ids", "out.pst"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_GT(std::filesystem::file_size(dir / "out.pst"), 0u);
  // The working directory belongs to the whole process, so it is put back for whatever runs next.
  std::filesystem::current_path(before);
}

}  // namespace
