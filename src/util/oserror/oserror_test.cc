/*
 * Checks the shape of path errors and the bounded and unbounded file reads. Some cases provoke
 * real system failures and compare only the start of the line, while the table passes fixed errno
 * values and compares the whole text. The read tests write their own files under the test's
 * temporary directory.
 */
#include "util/oserror/oserror.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "util/testutil/tempdir.h"

namespace qcm::util::oserror {
namespace {

TEST(PathErrorTest, NamesOperationAndPathAndKeepsErrno) {
  const char* path = "/nonexistent/qcm/oserror";
  ASSERT_LT(::open(path, O_RDONLY), 0);
  Status s = PathError("open", path, errno);
  // The reason's wording is the platform's; the line's shape is ours.
  EXPECT_EQ(s.Text().rfind("open /nonexistent/qcm/oserror: ", 0), 0u)
      << s.Text();
  // The typed record must be recoverable from the generic status, with errno, path and operation
  // intact.
  const PathErrorRep* rep = s.As<PathErrorRep>();
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->err(), ENOENT);
  EXPECT_EQ(rep->path(), path);
  EXPECT_EQ(rep->op(), "open");
  char first = Reason(ENOENT).at(0);
  EXPECT_FALSE(first >= 'A' && first <= 'Z') << Reason(ENOENT);
}

// The getwd row has an empty path, so the colon follows the operation directly.
TEST(PathErrorTest, OperationPathAndLowerCaseText) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    const char* want;
  } cases[] = {
      {"open", "/a/b", ENOENT, "open /a/b: no such file or directory"},
      {"read", "/k.json", EISDIR, "read /k.json: is a directory"},
      {"getwd", "", EACCES, "getwd: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PathError(c.op, c.path, c.err).Text(), c.want);
  }
}

TEST(ReadFileTest, ReadsWholeFilesAndNamesThePathOnFailure) {
  std::string path = testutil::TestTempDir() + "/oserror_read";
  std::string big(200 * 1024, 'x');  // beyond one read buffer
  // One differing byte past the first 65536 shows up chunks that are lost, repeated or swapped,
  // which a run of equal bytes could hide in part.
  big[123456] = 'y';
  { std::ofstream(path, std::ios::binary) << big; }
  StatusOr<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got, big);

  // A directory can be opened read-only, so the failure comes from the read and the line starts
  // with "read", not "open".
  StatusOr<std::string> dir = ReadFile("/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.status().Text().rfind("read /: ", 0), 0u)
      << dir.status().Text();
  StatusOr<std::string> missing = ReadFile("/nonexistent/qcm/f");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().Text().rfind("open /nonexistent/qcm/f: ", 0), 0u);
}

// A bounded read holds no more than its limit, also of an endless file.
TEST(ReadFileTest, AtMostRefusesLongerFilesAndEndlessOnes) {
  std::string path = testutil::TestTempDir() + "/oserror_read_limit";
  { std::ofstream(path, std::ios::binary) << std::string(100, 'x'); }
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  StatusOr<std::string> exact = ReadFileAtMost(path, 100);
  ASSERT_TRUE(exact.ok()) << exact.status().Text();
  EXPECT_EQ(exact->size(), 100u);
  StatusOr<std::string> over = ReadFileAtMost(path, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().Text(),
            "read " + path + ": file is larger than 99 bytes");
  // This device never reports an end, so only the limit stops the loop. Full 65536-byte reads
  // reach 1048576 after 16 rounds, and the next one is refused.
  StatusOr<std::string> endless = ReadFileAtMost("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.status().Text(),
            "read /dev/zero: file is larger than 1048576 bytes");
}

}  // namespace
}  // namespace qcm::util::oserror
