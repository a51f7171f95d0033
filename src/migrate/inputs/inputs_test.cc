/*
 * Builds small trees of real files under a fresh temporary root and checks what Inputs collects,
 * counts and reports from them. Touch creates a file and returns its path in the form Inputs
 * should report, so expectations are built from the return values. Counter checks compare a
 * snapshot taken before the walk with the values after it, because the counters are read by name
 * from the process and not from an Inputs object. Tests that change the working directory, which
 * the whole process shares, put it back before the fixture removes the root. The name and path
 * helpers run on tables without files.
 */
#include "migrate/inputs/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::inputs {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace fs = std::filesystem;

// Drives both Snapshot and Delta. Expected maps must name each of these, with 0 where nothing is
// counted, because map equality compares the keys too.
constexpr const char* kCounters[] = {"directories-traversed", "files-visited", "pst-inputs",
                                     "mbox-inputs", "manifest-inputs"};

std::map<std::string, uint64_t> Snapshot() {
  std::map<std::string, uint64_t> m;
  for (const char* n : kCounters) m[n] = counters::Value(n);
  return m;
}

// `before` must come from Snapshot: at() throws for a name it does not hold.
std::map<std::string, uint64_t> Delta(const std::map<std::string, uint64_t>& before) {
  std::map<std::string, uint64_t> m;
  for (const char* n : kCounters) m[n] = counters::Value(n) - before.at(n);
  return m;
}

class InputsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Inputs does not resolve symbolic links in what it reports, while the working directory comes
    // back resolved. A canonical root keeps the two spellings equal if the temporary directory
    // itself lies behind a link.
    root_ = fs::canonical(util::testutil::MakeTempDir());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Touch(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // walk starts.
    std::ofstream(p) << "x";
    return p.string();
  }

  fs::path root_;
};

TEST_F(InputsTest, FixtureTree) {
  std::string tree = (root_ / "tree").string();
  std::string pst = Touch("tree/a.PST");
  std::string mbox = Touch("tree/b.mbox");
  std::string upper = Touch("tree/c/A.MBOX");
  Touch("tree/c/notes.pst.bak");
  std::string manifest = Touch("tree/c/MANIFEST.XML");
  Touch("tree/e.txt");
  fs::create_directories(root_ / "tree/c/d");
  // A directory with an input's extension is traversed, not collected. The FIFO and the links
  // below likewise match by name but are not regular files.
  fs::create_directories(root_ / "tree/dir.mbox");
  fs::create_symlink("../b.mbox", root_ / "tree/c/link.mbox");
  fs::create_symlink(root_ / "tree/a.PST", root_ / "direct.pst");
  ASSERT_EQ(::mkfifo((root_ / "tree/fifo.mbox").c_str(), 0600), 0);

  auto before = Snapshot();
  Inputs in;
  // The tree, one of its files again directly, and a symbolic link given
  // directly; the tree is given with a trailing slash and a "." element.
  std::vector<std::string> paths = {tree + "/./", mbox, (root_ / "direct.pst").string()};
  Status s = in.Walk(paths);
  ASSERT_TRUE(s.ok()) << s.Text();
  EXPECT_EQ(in.PSTs(), std::vector<std::string>{pst});
  EXPECT_EQ(in.Mboxes(), (std::vector<std::string>{mbox, upper}));
  EXPECT_EQ(in.Manifests(), std::vector<std::string>{manifest});
  // Directories are tree, c, c/d and dir.mbox. The tree holds six regular files, and b.mbox given
  // directly is visited again, making seven; as an input it still counts once, so mbox-inputs is
  // 2.
  EXPECT_EQ(Delta(before), (std::map<std::string, uint64_t>{{"directories-traversed", 4},
                                                           {"files-visited", 7},
                                                           {"pst-inputs", 1},
                                                           {"mbox-inputs", 2},
                                                           {"manifest-inputs", 1}}));
}

TEST_F(InputsTest, RelativePathBecomesAbsolute) {
  std::string mbox = Touch("rel/x.mbox");
  fs::path old = fs::current_path();
  fs::current_path(root_);
  Inputs in;
  std::vector<std::string> paths = {"rel/../rel/x.mbox"};
  Status s = in.Walk(paths);
  // Restored before the assertions, since a failing ASSERT returns at once and TearDown would then
  // remove the current directory.
  fs::current_path(old);
  ASSERT_TRUE(s.ok()) << s.Text();
  EXPECT_EQ(in.Mboxes(), std::vector<std::string>{mbox});
}

// The two cases differ in the system error: a missing name against a path that goes on below a
// regular file.
TEST_F(InputsTest, WalkFailuresEndTheRun) {
  std::string later = Touch("later.mbox");
  std::string file = Touch("file.mbox");
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  } cases[] = {
      {"missing path", (root_ / "missing").string(),
       "[0500] Input directory traversal failed. System error: lstat " + (root_ / "missing").string() +
           ": no such file or directory\n\n"},
      {"path below a file", file + "/x",
       "[0500] Input directory traversal failed. System error: lstat " + file + "/x: not a directory\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    std::vector<std::string> paths = {c.path, later};
    Status s = in.Walk(paths);
    EXPECT_EQ(s.Text(), c.text);
    EXPECT_EQ(msg::CodeOf(s), 500);
    EXPECT_TRUE(in.Mboxes().empty());  // the later path was not walked
  }
}

// Find lists what Walk would read, past a path Walk would stop at, and
// leaves no trace in the counters.
TEST_F(InputsTest, FindListsEveryInputPastFailuresAndCountsNothing) {
  std::string pst = Touch("tree/a.pst");
  std::string manifest = Touch("tree/manifest.xml");
  Touch("tree/notes.txt");
  std::string later = Touch("later.mbox");
  auto before = Snapshot();
  // The missing path stands first to show that Find goes on, and the repeated one to show that
  // each file is listed once.
  std::vector<std::string> paths = {(root_ / "missing").string(),
                                    (root_ / "tree").string(), later, later};
  // Sorted by full path, not by the order given: "later.mbox" comes before "tree/...".
  EXPECT_EQ(Inputs::Find(paths),
            (std::vector<std::string>{later, pst, manifest}));
  EXPECT_EQ(Delta(before),
            (std::map<std::string, uint64_t>{{"directories-traversed", 0},
                                             {"files-visited", 0},
                                             {"pst-inputs", 0},
                                             {"mbox-inputs", 0},
                                             {"manifest-inputs", 0}}));
}

TEST_F(InputsTest, UnresolvablePath) {
  fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  fs::path old = fs::current_path();
  fs::current_path(gone);
  // Removing the current directory leaves the process without a resolvable one, so a relative path
  // cannot be made absolute.
  fs::remove(gone);
  Inputs in;
  std::vector<std::string> paths = {"x.mbox"};
  Status s = in.Walk(paths);
  fs::current_path(old);
  EXPECT_EQ(msg::CodeOf(s), 1110);
  EXPECT_EQ(s.Text(), "[1110] Can't resolve file path \"x.mbox\". System error: getwd: no such file or directory");
}

TEST(NameTest, ExtensionsAndNames) {
  struct Case {
    const char* path;
    const char* ext;
    bool want;
  } cases[] = {
      {"/a/b.pst", ".pst", true},       {"/a/B.PST", ".pst", true},
      {"/a/A.MBOX", ".mbox", true},     {"/a/notes.pst.bak", ".pst", false},
      {"/a.pst/b", ".pst", false},      {"/a/pst", ".pst", false},
      {"/a/.pst", ".pst", true},        {"/a/b.p\xC5\xBFt", ".pst", true},  // long s folds to s
      {"/a/b.pstx", ".pst", false},     {"/a/b.ps", ".pst", false},
  };
  // Only the last element counts ("/a.pst/b" has no extension), and a leading dot starts one
  // ("/a/.pst"). The long s takes two bytes, so equal names may differ in byte length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasExtension(c.path, c.ext), c.want);
  }
  EXPECT_TRUE(IsNamed("/x/MANIFEST.XML", "manifest.xml"));
  EXPECT_FALSE(IsNamed("/x/old-manifest.xml", "manifest.xml"));
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // "a/.." cancels out; the second ".." has nothing left to undo and stays. At the root, as in the
  // line above, it is dropped instead.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace qcm::migrate::inputs
