// Trace files on a temporary directory: configuration, health, reuse,
// creation and locking.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/korvane/korvane.h"
#include "file/base/recordio/read_for_test.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "rezadudiz/tracing/tracesink/sink.h"
#include "util/oserror/oserror.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/returns_within.h"
#include "util/testutil/subprocess.h"

namespace qcm::rezadudiz::tracing::tracesink::internal {
namespace {

using ::qcm::platform::filelock::FileLock;
using ::qcm::platform::filelock::UniqueFd;
using ::qcm::util::testutil::MakeTempDir;
using TraceConfig = ::rezadudiz::tracing::TraceConfig;

// Equals the size limit of one file under the fixture's max_file_size_mb of 1.
constexpr int64_t kMiB = 1 << 20;

void WriteFile(const std::string& path, int64_t size, char fill = 'x') {
  // The stream is a temporary, so it is flushed and closed when the statement ends, and the size
  // on disk is right on return. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted before tests compare them.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test an empty trace directory and room for two files of 1 MiB, so new files can be
// called traces.0 or traces.1 unless a test raises the limit.
class FilesTest : public testlog::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    ::qcm::base::korvane::SetStartupStateForTest(1);
    // One level below the temporary directory, so tests can put other files beside it that the
    // trace file pattern doesn't match and that removing dir_ leaves alone.
    dir_ = MakeTempDir() + "/traces";
    std::filesystem::create_directory(dir_);
    config_.set_version(1);
    config_.set_base_dir(dir_);
    config_.set_max_file_size_mb(1);
    config_.set_max_active_files(2);
  }
  // Writes the configuration beside the trace directory; its path.
  std::string SaveConfig(const TraceConfig& c) {
    const std::string path = dir_ + "/../config.pb";
    // The partial form also writes a configuration that lacks a required field, which
    // ConfigurationErrors needs.
    std::ofstream(path, std::ios::binary) << c.SerializePartialAsString();
    return path;
  }
  // Tests may pass their own lock function to make locking fail; the default takes real locks.
  StatusOr<std::unique_ptr<LogFile>> Open(LockFunc lock = FileLock::TryLock) {
    return OpenLog(config_, lock);
  }
  std::string dir_;
  TraceConfig config_;
};

TEST_F(FilesTest, ConfigurationErrors) {
  StatusOr<TraceConfig> c = LoadConfig(dir_ + "/none.pb");
  ASSERT_FALSE(c.ok());
  const auto* rep = c.status().As<::qcm::util::oserror::PathErrorRep>();
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->err(), ENOENT);

  TraceConfig partial = config_;
  partial.clear_max_active_files();
  c = LoadConfig(SaveConfig(partial));
  EXPECT_EQ(c.status().Text(),
            "proto: required field not set: max_active_files");

  const std::string garbage = dir_ + "/../garbage.pb";
  // Each 0xff byte says that another one follows, so the first field tag never ends and parsing
  // fails.
  WriteFile(garbage, 3, '\xff');
  EXPECT_FALSE(LoadConfig(garbage).ok());

  // A FIFO in its place would stop the writer task for good.
  const std::string fifo = dir_ + "/../fifo.pb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The second callable opens both ends of the FIFO, which would let an open that is stuck waiting
  // for a partner return.
  EXPECT_TRUE(::qcm::util::testutil::ReturnsWithin(
      std::chrono::seconds(20), [&] { c = LoadConfig(fifo); },
      [&] { ::qcm::util::testutil::OpenBothEnds(fifo); }));
  EXPECT_EQ(c.status().Text(), "read " + fifo + ": not a regular file");
}

TEST_F(FilesTest, LoadedConfigurationDefaultsTheBasename) {
  StatusOr<TraceConfig> c = LoadConfig(SaveConfig(config_));
  ASSERT_TRUE(c.ok()) << c.status().Text();
  EXPECT_EQ(c->log_basename(), "traces");
  StatusOr<std::unique_ptr<LogFile>> f = OpenLog(*c, FileLock::TryLock);
  ASSERT_TRUE(f.ok()) << f.status().Text();
  // The first index is drawn at random from 0 and 1, so either name is right.
  EXPECT_THAT((*f)->name(), ::testing::MatchesRegex(dir_ + "/traces\\.[01]"));
}

TEST_F(FilesTest, UnhealthyFiles) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // of traces.0, traces.1, ...
    const char* want;            // empty: healthy
  };
  // The total must stay below 2 files of 1 MiB, that is 2097152 bytes: two full files reach it and
  // fail, one byte less passes. Three empty files fail on their count, which is checked before any
  // size.
  const Case cases[] = {
      {"exactly at the total limit",
       {kMiB, kMiB},
       "zadazodu is unhealthy: total size of log files too big (2097152 > "
       "2097152)"},
      {"one byte below the total limit", {kMiB, kMiB - 1}, ""},
      {"too many files",
       {0, 0, 0},
       "zadazodu is unhealthy: too many active files (3 > 2)"},
  };
  const std::string path = SaveConfig(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    // The configuration's path runs through dir_/.., so dir_ must exist again before LoadConfig
    // can open it.
    std::filesystem::create_directory(dir_);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      WriteFile(dir_ + "/traces." + std::to_string(i), c.sizes[i]);
    }
    EXPECT_EQ(LoadConfig(path).status().Text(),
              std::string(*c.want ? c.want : "<nil>"));
  }
}

TEST_F(FilesTest, AllFilesHeldElsewhereMeansNoneFree) {
  WriteFile(dir_ + "/traces.0", 10);
  WriteFile(dir_ + "/traces.1", 10);
  // The locks are held through descriptors of this same process. They still shut out OpenLog,
  // which opens the files anew, because a lock belongs to the open file and not to the process.
  UniqueFd a(::open((dir_ + "/traces.0").c_str(), O_RDONLY));
  UniqueFd b(::open((dir_ + "/traces.1").c_str(), O_RDONLY));
  auto la = FileLock::TryLock(a.get(), "a"),
       lb = FileLock::TryLock(b.get(), "b");
  ASSERT_TRUE(la.ok() && lb.ok());
  // Both files fail at the lock in Reuse. Two files already meet the limit of 2, so OpenLog gives
  // up before it tries to create one.
  EXPECT_EQ(Open().status().Text(), "maximum number of files already in use");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"traces.0", "traces.1"}));
}

// A reused file keeps its records and counts them against its size limit.
TEST_F(FilesTest, ReuseAppendsAndCountsWhatIsThere) {
  const std::string name = dir_ + "/traces.1";
  // Leaves 100 bytes up to the limit. The record "new" with its framing fits into them; the next
  // record's 100 bytes go past it, and the file then asks to be rolled over.
  WriteFile(name, kMiB - 100, 'o');
  StatusOr<std::unique_ptr<LogFile>> f = Open();
  ASSERT_TRUE(f.ok()) << f.status().Text();
  EXPECT_EQ((*f)->name(), name);
  ASSERT_TRUE((*f)->WriteRecord("new").ok());
  EXPECT_FALSE((*f)->ShouldRolloverNewFile());
  ASSERT_TRUE((*f)->WriteRecord(std::string(100, 'n')).ok());
  EXPECT_TRUE((*f)->ShouldRolloverNewFile());
  ASSERT_TRUE((*f)->Close().ok());
  const std::string content = ::qcm::util::testutil::ReadFile(name);
  ASSERT_GT(content.size(), static_cast<size_t>(kMiB - 100));
  EXPECT_EQ(content.substr(0, kMiB - 100), std::string(kMiB - 100, 'o'));
  // The search begins where the old content ended, which shows that the record was appended.
  EXPECT_NE(content.find("new", kMiB - 100), std::string::npos);
}

TEST_F(FilesTest, TooLargeOrLinkedFilesAreNotReused) {
  // One byte over the limit; a file of exactly 1 MiB would still be tried.
  WriteFile(dir_ + "/traces.0", kMiB + 1);
  const std::string target = dir_ + "/../elsewhere";
  WriteFile(target, 5, 'e');
  // Two of the three names are taken, so the search ends at traces.2 from whichever random index
  // it starts.
  config_.set_max_active_files(3);
  // FileSize looks at the link itself, which is small, so the size check lets it through. It is
  // O_NOFOLLOW in Reuse that turns it away.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/traces.1").c_str()), 0);
  StatusOr<std::unique_ptr<LogFile>> f = Open();
  ASSERT_TRUE(f.ok()) << f.status().Text();
  EXPECT_EQ((*f)->name(), dir_ + "/traces.2");
  EXPECT_EQ(::qcm::util::testutil::ReadFile(target), "eeeee");
}

// What may lie at a trace file's name: only a regular file with no other
// name is continued. Anything else is passed over at once, untouched, and a
// new file is made beside it.
TEST_F(FilesTest, FilesOfAnotherKindAreNotContinued) {
  const std::string outside = dir_ + "/../outside";
  WriteFile(outside, 5, 'o');
  const std::string at = dir_ + "/traces.0";
  // Different checks give these reasons. Opening the FIFO without a reader fails with ENXIO, which
  // Reuse words as not a regular file. Symbolic links fail under O_NOFOLLOW, so /dev/zero itself
  // is not opened. The hard link opens normally and is caught by its link count of 2.
  struct Case {
    const char* name;
    std::function<int()> plant;
    std::string reason;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(at.c_str(), 0600); },
       "not a regular file"},
      {"hard link", [&] { return ::link(outside.c_str(), at.c_str()); },
       "2 links to the file"},
      {"symbolic link", [&] { return ::symlink(outside.c_str(), at.c_str()); },
       "too many levels of symbolic links"},
      {"link to /dev/zero", [&] { return ::symlink("/dev/zero", at.c_str()); },
       "too many levels of symbolic links"},
      {"directory", [&] { return ::mkdir(at.c_str(), 0700); },
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_EQ(c.plant(), 0);
    // Drops the log lines of earlier cases, so the message found below comes from this one.
    rec_.Clear();
    // Starts as an error, so the check after the call can't pass unless Open has stored a result.
    StatusOr<std::unique_ptr<LogFile>> f = Status::New("not run");
    EXPECT_TRUE(::qcm::util::testutil::ReturnsWithin(
        std::chrono::seconds(20), [&] { f = Open(); },
        [&] { ::qcm::util::testutil::OpenBothEnds(at); }));
    ASSERT_TRUE(f.ok()) << f.status().Text();
    // The planted entry still takes up the name traces.0, which leaves traces.1 under the limit of
    // two.
    EXPECT_EQ((*f)->name(), dir_ + "/traces.1");
    EXPECT_THAT(Infos(), ::testing::Contains("Failed opening " + at +
                                             ": open " + at + ": " + c.reason));
  }
  EXPECT_EQ(::qcm::util::testutil::ReadFile(outside), "ooooo");
}

TEST_F(FilesTest, FailedLockRemovesTheFileItCreated) {
  config_.set_max_active_files(3);
  int calls = 0;
  StatusOr<std::unique_ptr<LogFile>> f =
      Open([&calls](int, std::string_view) -> StatusOr<FileLock> {
        ++calls;
        return Status::New("no lock today");
      });
  EXPECT_EQ(f.status().Text(), "failed creating new file");
  // The directory starts empty, so Reuse takes no lock, and the three calls are the three attempts
  // to create a file.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Names(dir_).empty());
  // Nothing piles up: the next try finds every name free again.
  EXPECT_TRUE(Open().ok());
}

TEST_F(FilesTest, NewFilesFollowTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // Files are created with 0644 less the umask: 077 leaves 0600, and even a umask of 0 gives the
  // group and others no write access.
  for (const Case& c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
    SCOPED_TRACE(c.umask);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // The umask holds for the whole process, so it is put back right after Open and before an
    // ASSERT can leave the test.
    const mode_t old = ::umask(c.umask);
    StatusOr<std::unique_ptr<LogFile>> f = Open();
    ::umask(old);
    ASSERT_TRUE(f.ok()) << f.status().Text();
    struct stat st;
    ASSERT_EQ(::stat((*f)->name().c_str(), &st), 0);
    // Keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::tracesink::internal
