/*
 * Drives Log end to end and reads back what it produced: disk files are parsed from a temporary
 * directory, agent batches are unpacked from a sink that keeps copies. The fixture registers the
 * flags once per process, then points blog_dir at a fresh directory for each of its tests, so
 * directory listings hold just that test's files. The agent writer's test needs no registration
 * because it hands in its own header and sink. Both routes decode through Entries, since a batch
 * carries the same record format as a file.
 */
#include "file/logging/binarylog/binarylog.h"

#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/files.h"
#include "base/log/log.h"
#include "file/base/recordio/read_for_test.h"
#include "file/logging/blog_records.pb.h"
#include "testing/logrecorder/logrecorder.h"
#include "testing/stderrlog/stderrlog.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/scoped_flag.h"
#include "util/testutil/subprocess.h"

namespace qcm::file::logging::binarylog {
namespace {

namespace recordio = ::qcm::file::base::recordio;
using ::qcm::testing::logrecorder::LogRecorder;
using ::qcm::util::testutil::ScopedEnv;
using ::qcm::util::testutil::ScopedFlag;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Decodes record-file bytes into entries, in file order. The checks are non-fatal and an
// unparsable record still takes a slot, so the entry count matches the record count.
std::vector<BinaryLogEntry> Entries(const std::string& data) {
  std::vector<BinaryLogEntry> out;
  recordio::ReadBack back = recordio::ReadRecordsForTest(data);
  EXPECT_EQ(back.error, "");
  for (const std::string& r : back.records) {
    out.emplace_back();
    EXPECT_TRUE(out.back().ParseFromString(r));
  }
  return out;
}

// Links are skipped explicitly because is_regular_file follows them, and a link to a log would
// count that file twice. The listing order is unspecified, hence the sort.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The cast is needed where the system clock ticks more coarsely than nanoseconds. At(100,
// 500000000) is 100.5 seconds after the epoch.
Time At(int64_t sec, int64_t nsec) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// Registered once, after start-up began, with the disk available and
// records written into a fresh directory.
class BinarylogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps registration to one run even when the suite is repeated within a process.
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"binarylog_test", "-x", "y"});
      ::qcm::base::log::RegisterLog();
      // Has to follow SetOSArgs: the header's command line is captured here, and a test expects
      // "binarylog_test -x y".
      RegisterBinarylog();
    });
  }
  void SetUp() override {
    ::qcm::base::korvane::SetStartupStateForTest(1);
    dir_ = ::qcm::util::testutil::MakeTempDir();
    blog_dir_.emplace("blog_dir", dir_);
  }
  void TearDown() override { ::qcm::base::korvane::SetStartupStateForTest(0); }

  // Unset for the whole test, so the runner's own environment cannot switch the disk off.
  ScopedEnv diskless_{"KORVANE_DISKLESS_MODE", std::nullopt};
  std::string dir_;
  // Optional because the flag's value is known only after SetUp has made the directory.
  std::optional<ScopedFlag> blog_dir_;
};

TEST_F(BinarylogTest, DiskLogStartsWithHeaderAndIsOwnerOnly) {
  std::unique_ptr<Log> log = New(kInfo);
  // The file is made by the first Write, not by New, so an unused Log leaves nothing behind.
  EXPECT_EQ(log->Filename(), "");
  EXPECT_TRUE(FilesIn(dir_).empty());
  ASSERT_TRUE(
      log->Write(0, 7, 8, "abc", "rpc_logentry", At(100, 500000000)).ok());
  // nullopt leaves EmbeddedMessage absent, which the reader can tell from an empty payload.
  ASSERT_TRUE(
      log->Write(0, 9, 10, std::nullopt, "rpc_logentry", At(101, 0)).ok());
  ASSERT_TRUE(log->Flush().ok());

  const std::vector<std::string> files = FilesIn(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(log->Filename(), files[0]);
  EXPECT_THAT(files[0], HasSubstr("binarylog_test."));
  EXPECT_THAT(files[0], HasSubstr(".log.BINARY_INFO."));
  struct stat st;
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<BinaryLogEntry> e =
      Entries(::qcm::util::testutil::ReadFile(files[0]));
  // One header plus two records.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].has_header());
  EXPECT_EQ(e[0].header().commandline(), "binarylog_test -x y");
  EXPECT_FALSE(e[0].header().buildtimestamp().empty());
  EXPECT_FALSE(e[0].header().hostname().empty());
  EXPECT_FALSE(e[0].has_embeddedmessage());
  // The header borrows the time of the record that opened the file. 100.5 is exact in binary
  // floating point, so plain equality works.
  EXPECT_EQ(e[0].timestamp(), 100.5);
  EXPECT_EQ(e[1].timestamp(), 100.5);
  EXPECT_FALSE(e[1].has_header());
  EXPECT_EQ(e[1].transactionid(), 7u);
  EXPECT_EQ(e[1].parentrpcid(), 8u);
  EXPECT_EQ(e[1].embeddedtype(), "rpc_logentry");
  EXPECT_EQ(e[1].embeddedmessage(), "abc");
  EXPECT_FALSE(e[2].has_embeddedmessage());
  EXPECT_EQ(e[2].parentrpcid(), 10u);
}

TEST_F(BinarylogTest, DiskLogRotatesIntoNewFileWithNewHeader) {
  // The limit is process-wide, so it is put back before the results are checked.
  const uint64_t old = ::qcm::base::log::MaxSize();
  ::qcm::base::log::internal::SetMaxSizeForTest(1000);
  std::unique_ptr<Log> log = New(kInfo);
  // Two payloads make 1200 bytes, past the limit of 1000. The write that crosses the limit still
  // goes whole into the current file; only the next one rotates.
  const std::string big(600, 'p');
  ASSERT_TRUE(log->Write(0, 1, 1, big, "rpc_logentry", At(200, 0)).ok());
  ASSERT_TRUE(log->Write(0, 2, 2, big, "rpc_logentry", At(200, 0)).ok());
  const std::string first = log->Filename();
  EXPECT_EQ(FilesIn(dir_).size(), 1u);
  // The second record reached the limit: the third opens a new file.
  ASSERT_TRUE(log->Write(0, 3, 3, big, "rpc_logentry", At(201, 0)).ok());
  ASSERT_TRUE(log->Flush().ok());
  ::qcm::base::log::internal::SetMaxSizeForTest(old);

  const std::vector<std::string> files = FilesIn(dir_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(log->Filename(), first);
  std::vector<BinaryLogEntry> a =
      Entries(::qcm::util::testutil::ReadFile(first));
  std::vector<BinaryLogEntry> b =
      Entries(::qcm::util::testutil::ReadFile(log->Filename()));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(a[0].has_header());
  EXPECT_TRUE(b[0].has_header());
  // The second header is stamped 201, the time of the record that caused the rotation, not the
  // first file's 200.
  EXPECT_EQ(b[0].timestamp(), 201);
  EXPECT_EQ(b[1].parentrpcid(), 3u);
}

// Records written across a full disk: the file reads back whole, and every
// record whose write succeeded is in it unless it was counted as dropped.
TEST_F(BinarylogTest, FullDiskLeavesAWholeFileAndCountsTheDropped) {
  // Counting payloads alone, 0 leaves room for nothing, 5000 holds records 1 and 2 (120 bytes) but
  // not the 70000 of record 3, and 300000 holds records 1 to 6 (140480) but not record 7.
  for (int64_t space : {0, 5000, 300000}) {
    SCOPED_TRACE(space);
    Log log(internal::newRecordIOWriter(kInfo), internal::MakeHeader());
    std::vector<uint64_t> ok;
    int64_t dropped = 0;
    int failed = 0;
    for (uint64_t id = 1; id <= 60; ++id) {
      // The test for 7 comes first, so 21 and 42 get 300000 bytes although 3 divides them too. The
      // small sizes reach 2360 bytes, at id 59.
      const std::string payload(id % 7 == 0   ? 300000
                                : id % 3 == 0 ? 70000
                                              : 40 * id,
                                'p');
      {
        // The disk fills at `space` bytes; from the 41st record on there
        // is room again.
        std::optional<::qcm::util::testutil::ScopedFileSizeLimit> full;
        // The limit is lifted at the end of this block on each pass, so it covers one Write and,
        // for every tenth id, the Flush.
        if (id <= 40) full.emplace(space);
        if (log.Write(0, id, id, payload, "rpc_logentry", At(300, 0)).ok()) {
          ok.push_back(id);
        } else {
          ++failed;
        }
        // Records lost by a failed flush are already in `ok`; they come back through TakeDropped.
        if (id % 10 == 0 && !log.Flush().ok()) ++failed;
      }
      // Each call answers only the losses since the last one, so they are summed.
      dropped += log.TakeDropped();
    }
    ASSERT_TRUE(log.Flush().ok());
    EXPECT_GT(failed, 0);
    EXPECT_GT(dropped, 0);
    std::vector<BinaryLogEntry> e =
        Entries(::qcm::util::testutil::ReadFile(log.Filename()));
    ASSERT_FALSE(e.empty());
    EXPECT_TRUE(e[0].has_header());
    std::vector<uint64_t> in_file;
    for (size_t i = 1; i < e.size(); ++i) {
      EXPECT_FALSE(e[i].has_header());
      in_file.push_back(e[i].parentrpcid());
    }
    // In order, each one written without an error, and none missing but
    // the ones counted.
    EXPECT_TRUE(
        std::includes(ok.begin(), ok.end(), in_file.begin(), in_file.end()));
    // With 50 successful writes and 47 records in the file, for instance, exactly 3 must have been
    // reported as dropped.
    EXPECT_EQ(static_cast<int64_t>(ok.size() - in_file.size()), dropped);
    // The last record arrives after room has returned, which shows the Log recovers from earlier
    // failures.
    EXPECT_EQ(in_file.back(), 60u);
  }
}

TEST_F(BinarylogTest, BrascotWithDefaultHooksWarnsAndDiscards) {
  ScopedFlag to_brascot("binarylog_to_brascot", "true");
  ScopedFlag v("v", "1");
  LogRecorder rec;
  // A failed agent writer does not fall back to the disk, although the disk is available here: the
  // Log discards instead.
  std::unique_ptr<Log> log = New(kInfo);
  EXPECT_THAT(rec.Lines(),
              ElementsAre("W Can't create brascot-backed binary log writer: "
                          "brascot binary logs hooks are not installed",
                          "I Disabled binary logging."));
  EXPECT_TRUE(log->Write(0, 1, 1, "x", "rpc_logentry", At(1, 0)).ok());
  EXPECT_TRUE(log->Flush().ok());
  EXPECT_EQ(log->Filename(), "");
  EXPECT_TRUE(FilesIn(dir_).empty());
}

TEST_F(BinarylogTest, DisklessUnderClusterManagerDisablesDisk) {
  struct Case {
    std::optional<std::string> diskless, task;
    bool disk;
  };
  // The disk goes away only when both variables agree. An empty task handle counts as unset, and
  // "1" reads as true.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "t", true},
           {"false", "t", true},
           {"true", std::nullopt, true},
           {"true", "", true},
           {"1", "t", false},
       }) {
    SCOPED_TRACE(c.diskless.value_or("<unset>") + "/" +
                 c.task.value_or("<unset>"));
    ScopedEnv d("KORVANE_DISKLESS_MODE", c.diskless);
    ScopedEnv t("DRAVIK_TASK_HANDLE", c.task);
    EXPECT_EQ(diskAvailable(), c.disk);
  }
  ScopedEnv d("KORVANE_DISKLESS_MODE", "true");
  ScopedEnv t("DRAVIK_TASK_HANDLE", "t");
  ScopedFlag v("v", "1");
  LogRecorder rec;
  std::unique_ptr<Log> log = New(kInfo);
  EXPECT_THAT(rec.Lines(), ElementsAre("I Disabled binary logging."));
}

TEST(EnvBoolTest, BadValueEndsProcessNamingVariable) {
  // This style starts the binary afresh for the child instead of only forking, which matters when
  // other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    ScopedEnv e("QCM_BLOG_TEST_BOOL", "False");
    EXPECT_FALSE(envBool("QCM_BLOG_TEST_BOOL", true));
  }
  {
    ScopedEnv e("QCM_BLOG_TEST_BOOL", "");
    EXPECT_TRUE(envBool("QCM_BLOG_TEST_BOOL", true));
  }
  ScopedEnv e("QCM_BLOG_TEST_BOOL", "maybe");
  // The death test matches the child's standard error, so logging is sent there first. The pattern
  // stops before the parse error's own text.
  EXPECT_EXIT(
      {
        ::qcm::testing::stderrlog::LogToStderr();
        envBool("QCM_BLOG_TEST_BOOL", false);
      },
      ::testing::ExitedWithCode(1),
      "trace: error parsing QCM_BLOG_TEST_BOOL=\"maybe\"");
}

TEST(SeverityTagTest, Tags) {
  EXPECT_EQ(SeverityTag(kInfo), "BINARY_INFO");
  EXPECT_EQ(SeverityTag(kWarning), "BINARY_WARNING");
  EXPECT_EQ(SeverityTag(kError), "BINARY_ERROR");
  EXPECT_EQ(SeverityTag(kFatal), "BINARY_FATAL");
  EXPECT_EQ(SeverityTag(4), "");
}

// Collects what the agent writer ships.
class FakeSink final : public EnvSink {
 public:
  // The vector is borrowed and must outlive the Log that owns this sink.
  explicit FakeSink(std::vector<google::protobuf::Any>* got) : got_(got) {}
  StatusOr<int64_t> Put(const google::protobuf::Message& m, Time) override {
    got_->emplace_back();
    // Copied because `m` is only lent for the call. Both sides must be the same type, here Any.
    got_->back().CopyFrom(m);
    return 0;
  }

 private:
  std::vector<google::protobuf::Any>* got_;
};

std::vector<BinaryLogEntry> Batch(const google::protobuf::Any& any,
                                  int severity) {
  ::file::logging::BinaryLogRecords r;
  EXPECT_TRUE(any.UnpackTo(&r));
  EXPECT_EQ(r.log_severity(), severity);
  return Entries(r.records());
}

TEST(BrascotWriterTest, ShipsPastHalfMebibyteAndOnFlush) {
  std::vector<google::protobuf::Any> got;
  BinaryLogEntry::Header h;
  h.set_commandline("c");
  h.set_buildtimestamp("t");
  h.set_buildinfo("i");
  Log log(internal::newBrascotWriter(std::make_unique<FakeSink>(&got), kError),
          h);
  // A flush with nothing held ships no batch, not even one with a lone header.
  EXPECT_TRUE(log.Flush().ok());
  EXPECT_TRUE(got.empty());
  const std::string chunk(100 * 1024, 'z');
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(log.Write(0, i, i, chunk, "rpc_logentry", At(1, 0)).ok());
  }
  EXPECT_TRUE(got.empty());  // 500 KiB held
  // Five chunks are 512000 bytes, under the 524288 limit; the sixth makes 614400 and ships at
  // once, itself included, so the batch has a header and six records.
  ASSERT_TRUE(log.Write(0, 5, 5, chunk, "rpc_logentry", At(2, 0)).ok());
  ASSERT_EQ(got.size(), 1u);
  std::vector<BinaryLogEntry> first = Batch(got[0], kError);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[0].header().commandline(), "c");
  EXPECT_EQ(first[6].parentrpcid(), 5u);

  ASSERT_TRUE(log.Write(0, 6, 6, "small", "rpc_logentry", At(3, 0)).ok());
  EXPECT_EQ(got.size(), 1u);
  ASSERT_TRUE(log.Flush().ok());
  ASSERT_EQ(got.size(), 2u);
  std::vector<BinaryLogEntry> second = Batch(got[1], kError);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].has_header());
  // Every batch opens with its own header, timed by its first record.
  EXPECT_EQ(second[0].timestamp(), 3);
  EXPECT_EQ(second[1].embeddedmessage(), "small");
  EXPECT_EQ(log.Filename(), "");
}

}  // namespace
}  // namespace qcm::file::logging::binarylog
