// The sink with a fake clock: the queue and its drops, the agent writer
// with a fake transport, and the file writer on a temporary directory.
#include "rezadudiz/tracing/tracesink/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/korvane/korvane.h"
#include "file/base/recordio/read_for_test.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "rezadudiz/tracing/proto/trace_log_entry_metadata.pb.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/subprocess.h"

namespace qcm::rezadudiz::tracing::tracesink::internal {
namespace {

using namespace std::chrono_literals;
using ::qcm::util::time::clock::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a transport was handed: each batch's entries.
struct Sent {
  // Held by the writer thread while it records and by the fixture's accessors while they read.
  std::mutex mu;
  int opened = 0;
  std::string stream;
  std::vector<std::vector<std::string>> batches;
  Status put_error;  // returned by every Put once set
};

// Stands in for the agent: unpacks each message and files its entries in the Sent it was given,
// which must outlive it.
class FakeTransport : public Transport {
 public:
  explicit FakeTransport(Sent* sent) : sent_(sent) {}
  StatusOr<int64_t> Put(const google::protobuf::Any& message, Time) override {
    ::rezadudiz::tracing::BrascotLogEntry batch;
    EXPECT_TRUE(message.UnpackTo(&batch));
    std::lock_guard lock(sent_->mu);
    // Checked before recording, so batches holds only what was accepted.
    if (!sent_->put_error.ok()) return sent_->put_error;
    sent_->batches.emplace_back(batch.serialized_message_set().begin(),
                                batch.serialized_message_set().end());
    return 1;
  }

 private:
  Sent* sent_;
};

// The clock and Sent live in the fixture, while each test's sink is a local of the test body. The
// sink and its writer are thus gone before the things they point to.
class SinkTest : public testlog::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    ::qcm::base::korvane::SetStartupStateForTest(1);
    dir_ = ::qcm::util::testutil::MakeTempDir();
  }
  Options AgentOptions() {
    Options o;
    o.clock = &clock_;
    // Runs on the writer thread, at the first batch that is not empty, hence the lock. The count
    // in opened shows how often the sink asked for a transport.
    o.transport_hook = [this](std::string_view stream,
                              const ::rezadudiz::tracing::ProcessInfo&)
        -> StatusOr<std::unique_ptr<Transport>> {
      std::lock_guard lock(sent_.mu);
      ++sent_.opened;
      sent_.stream = std::string(stream);
      return std::unique_ptr<Transport>(
          std::make_unique<FakeTransport>(&sent_));
    };
    return o;
  }
  // Only names the configuration file. Without a call to SaveConfig it does not exist, which the
  // tests of a missing configuration rely on.
  Options FileOptions() {
    Options o;
    o.clock = &clock_;
    o.config_file = dir_ + "/config.pb";
    return o;
  }
  // Also creates the trace directory, which TraceFiles needs in order to iterate over it.
  void SaveConfig(int max_file_size_mb = 1, int max_active_files = 3) {
    ::rezadudiz::tracing::TraceConfig c;
    c.set_version(1);
    c.set_base_dir(dir_ + "/t");
    c.set_max_file_size_mb(max_file_size_mb);
    c.set_max_active_files(max_active_files);
    std::filesystem::create_directories(dir_ + "/t");
    std::ofstream(dir_ + "/config.pb", std::ios::binary)
        << c.SerializeAsString();
  }
  std::vector<std::string> TraceFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/t")) {
      out.push_back(e.path().string());
    }
    // Directory iteration has no fixed order, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(sent_.mu);
    return sent_.batches;
  }
  int Opened() {
    std::lock_guard lock(sent_.mu);
    return sent_.opened;
  }

  // Time moves only through Advance, so ticks, retries and the drop limiter fire exactly where a
  // test says.
  FakeClock clock_{Time{} + 1700000000s};
  Sent sent_;
  std::string dir_;
  const std::string process_entry_ = "PROCESS-ENTRY";
};

TEST(BuildRecordTest, EntryHoldsMetadataAndTheRecord) {
  ::qcm::base::korvane::SetStartupStateForTest(1);
  ::TraceRecord r;
  r.set_rpc_id(1);
  r.set_global_id(2);
  StatusOr<std::string> e = BuildRecord(r, Time{} + 1500ms);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  ::proto2::bridge::MessageSet set;
  ASSERT_TRUE(set.ParseFromString(*e));
  const auto& meta = set.GetExtension(
      ::rezadudiz::tracing::TraceLogEntryMetadata::message_set_extension);
  // The timestamp is in seconds: 1500 ms gives 1.5.
  EXPECT_EQ(meta.timestamp(), 1.5);
  EXPECT_NE(meta.global_process_id(), 0u);
  EXPECT_EQ(set.GetExtension(::TraceRecord::message_set_extension).global_id(),
            2u);
  EXPECT_NE(*e, kFlushSentinel);

  // A record without its required ids cannot be encoded.
  EXPECT_THAT(BuildRecord(::TraceRecord(), Time{}).status().Text(),
              HasSubstr("rpc_id"));
}

TEST(EnvBoolTest, Texts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(*EnvBool(t, false)) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_FALSE(*EnvBool(f, true)) << f;
  }
  EXPECT_TRUE(*EnvBool("", true));
  EXPECT_EQ(EnvBool("yes", false).status().Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // Mixed case is refused; only the exact spellings above count.
  EXPECT_FALSE(EnvBool("tRUE", false).ok());
}

// 100 records fit; the 101st is dropped and reported at once, later drops
// at most once a second with their sum.
TEST_F(SinkTest, FullQueueDropsAndReportsOncePerSecond) {
  Sink sink(AgentOptions(), process_entry_, {});
  // With no writer nothing drains the queue, so exactly kQueueCapacity offers fit.
  sink.StartQueueOnly();
  EXPECT_TRUE(sink.Active());
  for (size_t i = 0; i < kQueueCapacity; ++i) sink.Offer("r");
  EXPECT_TRUE(Warnings().empty());
  sink.Offer("r101");
  EXPECT_THAT(Warnings(),
              ElementsAre("Traces queue is full; dropped 1 trace records"));
  sink.Offer("r102");
  clock_.Advance(999ms);
  // Two drops are now held back, 999 ms after the report.
  sink.Offer("r103");
  EXPECT_EQ(Warnings().size(), 1u);
  clock_.Advance(1ms);
  // A full second has passed, so this drop reports itself together with r102 and r103, which makes
  // 3.
  sink.Offer("r104");
  EXPECT_THAT(Warnings(),
              ElementsAre("Traces queue is full; dropped 1 trace records",
                          "Traces queue is full; dropped 3 trace records"));
}

// Covers both ways a batch leaves, at the size limit and on the tick. The counts given to
// WaitHandled are running totals of queue events.
TEST_F(SinkTest, AgentBatchOverTheSizeLimitGoesAtOnceElseOnTheTick) {
  Sink sink(AgentOptions(), process_entry_, {});
  sink.StartAgentWriter();
  const std::string kb(1024, 'e');
  for (int i = 0; i < 10; ++i) sink.Offer(kb);  // exactly 10240 bytes
  sink.WaitHandled(10);
  EXPECT_EQ(Opened(), 0);  // waits for the tick
  clock_.Advance(1s);
  // The tick is the eleventh event, after the ten records.
  sink.WaitHandled(11);
  EXPECT_EQ(Opened(), 1);
  EXPECT_EQ(sent_.stream, "/quenda/traces");
  ASSERT_EQ(Batches().size(), 2u);
  EXPECT_THAT(Batches()[0], ElementsAre(process_entry_));  // primes the stream
  EXPECT_EQ(Batches()[1], std::vector<std::string>(10, kb));

  for (int i = 0; i < 10; ++i) sink.Offer(kb);
  sink.Offer("x");  // 10241 bytes
  // 11 events before plus 11 new records. The clock has not moved since, so only the size limit
  // can have sent this batch.
  sink.WaitHandled(22);
  ASSERT_EQ(Batches().size(), 3u);
  EXPECT_EQ(Batches()[2].size(), 11u);
  EXPECT_EQ(Opened(), 1);
  EXPECT_TRUE(Errors().empty());
}

// The transport is opened lazily: FlushBatch returns on an empty batch before it reaches InitSink,
// whether a flush or a tick asked for it.
TEST_F(SinkTest, FlushWithoutRecordsNeverOpensTheTransport) {
  Sink sink(AgentOptions(), process_entry_, {});
  sink.StartAgentWriter();
  sink.Flush();
  clock_.Advance(5s);  // empty ticks send nothing either
  sink.Flush();
  EXPECT_EQ(Opened(), 0);
  sink.Offer("one");
  sink.Flush();  // returns once the batch is handed over
  EXPECT_THAT(Batches(),
              ElementsAre(ElementsAre(process_entry_), ElementsAre("one")));
  EXPECT_THAT(Infos(), ::testing::Contains("Successfully flushed."));
}

// Two batches are flushed but only the first tries to create the transport, so a single error is
// expected.
TEST_F(SinkTest, WithoutTransportBatchesAreDroppedAfterOneError) {
  Options o = AgentOptions();
  o.transport_hook = nullptr;  // the default: no hooks installed
  Sink sink(std::move(o), process_entry_, {});
  sink.StartAgentWriter();
  sink.Offer("a");
  sink.Flush();
  sink.Offer("b");
  sink.Flush();
  EXPECT_THAT(Errors(),
              ElementsAre("Failed to create brascot transport; disabling "
                          "brascot tracing: brascot tracing hooks are not "
                          "installed"));
}

// Contrasts the two failures: an error on the first Put disables the transport for good, while an
// error on a later one costs only that batch.
TEST_F(SinkTest, TransportErrors) {
  {
    // Set before the sink starts, so the Put of the process entry already fails.
    sent_.put_error = Status::New("agent gone");
    Sink sink(AgentOptions(), process_entry_, {});
    sink.StartAgentWriter();
    sink.Offer("a");
    sink.Flush();
    sink.Offer("b");
    sink.Flush();
    EXPECT_THAT(Errors(),
                ElementsAre("Failed to initialize brascot quenda support; "
                            "disabling brascot tracing: agent gone"));
    // The second batch did not ask the hook again.
    EXPECT_EQ(Opened(), 1);
  }
  // The first sink has been destroyed with its scope, so its writer can no longer log or read
  // put_error while both are reset for the second half.
  rec_.Clear();
  sent_.put_error = Status();
  Sink sink(AgentOptions(), process_entry_, {});
  sink.StartAgentWriter();
  sink.Offer("a");
  sink.Flush();
  // Flush has returned and the clock stands still, so the writer has no batch to send while the
  // error changes.
  sent_.put_error = Status::New("busy");
  sink.Offer("b");
  sink.Flush();
  sent_.put_error = Status();
  sink.Offer("c");
  sink.Flush();  // the transport was kept
  EXPECT_THAT(Errors(),
              ElementsAre("Failed to send traces to the brascot; dropping "
                          "traces: busy"));
  EXPECT_THAT(Batches().back(), ElementsAre("c"));
}

// Follows one sink from a missing configuration to a working file. Records offered before the
// retry are dropped, not kept for later.
TEST_F(SinkTest, NoConfigurationOnADesktopIsQuietAndRetried) {
  Sink sink(FileOptions(), process_entry_, {});
  sink.StartFileWriter();
  sink.Offer("lost");
  // The record has been handled and dropped before the configuration appears.
  sink.WaitHandled(1);
  const std::string missing =
      "Failed loading config; disabling tracing: open " + dir_ +
      "/config.pb: no such file or directory";
  EXPECT_THAT(Infos(), ::testing::Contains(missing));
  EXPECT_THAT(Warnings(),
              ElementsAre("No trace log file; dropped 1 trace records"));

  SaveConfig();
  // One second short of the 300-second retry delay, so the saved configuration must not be noticed
  // yet.
  clock_.Advance(299s);
  sink.Offer("lost too");
  // Waits for the writer to handle everything queued so far, the ticks of
  // the 299 seconds included, so that "lost too" is dropped before the
  // retry can open a file.
  sink.Flush();
  EXPECT_TRUE(TraceFiles().empty());
  clock_.Advance(1s);  // the retry
  // Offered after the retry timer fired, so the writer opens the file before it reaches this
  // record.
  sink.Offer("kept");
  sink.Flush();
  ASSERT_EQ(TraceFiles().size(), 1u);
  const std::string content = ::qcm::util::testutil::ReadFile(TraceFiles()[0]);
  // The process entry must come first in the file.
  EXPECT_LT(content.find(process_entry_), content.find("kept"));
  // The search for "lost" covers "lost too" as well.
  EXPECT_EQ(content.find("lost"), std::string::npos);
}

TEST_F(SinkTest, NoConfigurationInAClusterTaskIsAWarning) {
  Options o = FileOptions();
  // Any text will do here: a task handle that is not empty turns the quiet message for a missing
  // file into a warning.
  o.task_handle = "0.job.user.1";
  Sink sink(std::move(o), process_entry_, {});
  sink.StartFileWriter();
  // The writer tries the configuration before it takes its first event, so the warning is out once
  // this returns; it is answered even with no file open.
  sink.Flush();
  EXPECT_THAT(Warnings(),
              ElementsAre(HasSubstr(
                  "Failed loading config; disabling tracing: open ")));
}

TEST_F(SinkTest, TickFlushesWrittenRecords) {
  SaveConfig();
  Sink sink(FileOptions(), process_entry_, {});
  sink.StartFileWriter();
  sink.Offer("pending");
  sink.WaitHandled(1);
  ASSERT_EQ(TraceFiles().size(), 1u);
  const std::string name = TraceFiles()[0];
  // Written but not yet flushed, so the record is not in the file; only the process entry was
  // flushed when the file was opened.
  EXPECT_EQ(::qcm::util::testutil::ReadFile(name).find("pending"),
            std::string::npos);
  clock_.Advance(60s);
  // The record was the first event and the tick is the second.
  sink.WaitHandled(2);
  EXPECT_NE(::qcm::util::testutil::ReadFile(name).find("pending"),
            std::string::npos);
}

// A flush on a full disk says that it failed, with the error; the records
// it lost are counted and reported, and once there is room the file goes
// on, whole.
TEST_F(SinkTest, FlushOnAFullDiskSaysItFailed) {
  SaveConfig();
  Sink sink(FileOptions(), process_entry_, {});
  sink.StartFileWriter();
  sink.Offer("before");
  sink.Flush();
  ASSERT_EQ(TraceFiles().size(), 1u);
  const std::string name = TraceFiles()[0];
  {
    ::qcm::util::testutil::ScopedFileSizeLimit full(
        static_cast<int64_t>(std::filesystem::file_size(name)) + 10);
    sink.Offer(std::string(300, 'a'));
    sink.Offer(std::string(300, 'b'));
    sink.Flush();
  }
  const std::string error = "write " + name + ": file too large";
  EXPECT_THAT(Errors(), ElementsAre("recordio.Flush: " + error));
  EXPECT_THAT(Infos(), ::testing::Contains("Failed to flush traces: " + error));
  // Both records were accepted by WriteRecord and lost only in the flush, so they are reported as
  // one sum of 2.
  EXPECT_THAT(Warnings(),
              ElementsAre("Trace file write failed; dropped 2 trace records"));
  sink.Offer("after");
  sink.Flush();
  const std::vector<std::string> infos = Infos();
  // One for "before" and one for "after"; the failed flush in between must not log success.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Successfully flushed."), 2);
  file::base::recordio::ReadBack back =
      file::base::recordio::ReadRecordsForTest(
          ::qcm::util::testutil::ReadFile(name));
  EXPECT_EQ(back.error, "");
  // Reading the file back without an error shows that the cut left whole records only, and that
  // "after" went to the same file.
  EXPECT_THAT(back.records, ElementsAre(process_entry_, "before", "after"));
}

TEST_F(SinkTest, FullFileRollsOverToANewOne) {
  SaveConfig(/*max_file_size_mb=*/1, /*max_active_files=*/3);
  Sink sink(FileOptions(), process_entry_, {});
  sink.StartFileWriter();
  const std::string big(100 * 1024, 'b');
  // Ten records make 1,024,000 bytes, below the limit of 1,048,576; the eleventh brings 1,126,400.
  // The writer then rolls over before it takes "after".
  for (int i = 0; i < 11; ++i) sink.Offer(big);  // past 1 MiB with the 11th
  sink.Offer("after");
  sink.Flush();
  std::vector<std::string> files = TraceFiles();
  ASSERT_EQ(files.size(), 2u);
  std::string first = ::qcm::util::testutil::ReadFile(files[0]);
  std::string second = ::qcm::util::testutil::ReadFile(files[1]);
  // The test does not rely on the names sorting by age, so it finds the newer file by its content.
  if (first.find("after") != std::string::npos) std::swap(first, second);
  EXPECT_GT(first.size(), 1u << 20);
  EXPECT_NE(second.find(process_entry_), std::string::npos);
  EXPECT_LT(second.find(process_entry_), second.find("after"));
  // Holds just the process entry and "after"; none of the big records moved over.
  EXPECT_LT(second.size(), 1000u);
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::tracesink::internal
