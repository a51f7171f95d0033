/*
 * Checks on real files in a temporary directory that creating a log file does not write through a
 * planted link or over a file it should keep. The fixture places a victim file there; the cases
 * plant links to it or occupy names, call CreateLogFile with a predictable suffix source, and then
 * inspect the descriptor, the path and what was there before. ReplaceTimestamp is tested without
 * the fixture, as it touches no files.
 */
#include "migrate/tool/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/testutil/tempdir.h"

namespace qcm::migrate::tool {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::testutil::MakeTempDir();
    victim_ = dir_ + "/victim";
    // This content is the tripwire: a truncation or a write of other text through a link would
    // change it.
    Write(victim_, "precious");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, victim_;
};

// Suffixes s1, s2, ... in turn.
NameSuffix Counting() {
  // The counter lives in the closure, so a fresh Counting() for each case starts again at s1 and
  // the expected paths can be fixed.
  return [n = 0]() mutable { return "s" + std::to_string(++n); };
}

TEST_F(LogFileTest, PlantedLinksAndTakenNames) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> links;   // names planted as links to the victim
    std::vector<std::string> files;   // names holding a file "old"
    std::string want_path;            // "" when the open must fail
    std::string want_error;
  };
  const std::string fixed = dir_ + "/log.txt";
  const std::string stamped = dir_ + "/log.[TIMESTAMP].txt";
  const std::string at = dir_ + "/log.T.txt";
  // The stamp is T throughout. With links at log.T.txt and log.T.s1.txt, the first two exclusive
  // creates fail with EEXIST and the third, log.T.s2.txt, succeeds. A fixed name has no such
  // fallback, so a link there is an error.
  const Case cases[] = {
      {"fixed name, nothing there", fixed, {}, {}, fixed, ""},
      {"fixed name, existing file is truncated", fixed, {}, {fixed}, fixed, ""},
      {"fixed name, planted link", fixed, {fixed}, {}, "",
       "open " + fixed + ": too many levels of symbolic links"},
      {"stamped name, nothing there", stamped, {}, {}, at, ""},
      {"stamped name, planted link", stamped, {at}, {}, dir_ + "/log.T.s1.txt", ""},
      {"stamped name, two planted links", stamped, {at, dir_ + "/log.T.s1.txt"}, {},
       dir_ + "/log.T.s2.txt", ""},
      {"stamped name, existing file is kept", stamped, {}, {at}, dir_ + "/log.T.s1.txt", ""},
      {"missing directories are made", dir_ + "/a/b/[TIMESTAMP]", {}, {}, dir_ + "/a/b/T", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& l : c.links) fs::create_symlink(victim_, l);
    for (const auto& f : c.files) Write(f, "old");

    StatusOr<LogFile> got = CreateLogFile(c.pattern, "T", {}, Counting());
    if (c.want_path.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().Text(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().Text();
      EXPECT_EQ(got->path, c.want_path);
      ASSERT_EQ(::write(got->fd, "new", 3), 3);
      struct stat st {};
      ASSERT_EQ(::fstat(got->fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(::fcntl(got->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // The mode is checked only for a file the call created; a reused one keeps the permissions
      // it got from Write.
      if (std::find(c.files.begin(), c.files.end(), c.want_path) == c.files.end()) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      ::close(got->fd);
      EXPECT_EQ(Slurp(got->path), "new");
    }
    // Nothing planted was followed, nothing found was overwritten.
    EXPECT_EQ(Slurp(victim_), "precious");
    for (const auto& l : c.links) EXPECT_TRUE(fs::is_symlink(l)) << l;
    for (const auto& f : c.files) {
      if (f != c.want_path) {
        EXPECT_EQ(Slurp(f), "old") << f;
      }
    }
    // Clears all but the victim, so names left by one case do not count as taken in the next.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != victim_) fs::remove_all(e.path());
    }
  }
}

TEST_F(LogFileTest, GivesUpWhenEveryNameIsTaken) {
  fs::create_symlink(victim_, dir_ + "/log.T");
  fs::create_symlink(victim_, dir_ + "/log.T.x");
  // The suffix source repeats x, so after log.T the remaining 99 attempts all hit log.T.x. The
  // link there makes O_EXCL fail with EEXIST, and the error names the last path tried.
  StatusOr<LogFile> got =
      CreateLogFile(dir_ + "/log.[TIMESTAMP]", "T", {}, [] { return "x"; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().Text(), "open " + dir_ + "/log.T.x: file exists");
  EXPECT_EQ(Slurp(victim_), "precious");
}

TEST(ReplaceTimestampTest, EveryMarker) {
  EXPECT_EQ(ReplaceTimestamp("/t/log.txt", "S"), "/t/log.txt");
  EXPECT_EQ(ReplaceTimestamp("/t/[TIMESTAMP]/[TIMESTAMP].txt", "S"), "/t/S/S.txt");
}

}  // namespace
}  // namespace qcm::migrate::tool
