// The binary-log queue: flushing, the memory bound with its drop rule and
// recycling, hooks that never wait for a stalled writer, and the process
// flush hook's log lines.
#include "net/rpc/binlogqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/flags.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::qcm::util::testutil::ScopedEnv;
using ::qcm::util::testutil::ScopedFlag;
using ::testing::Contains;
using ::testing::ElementsAre;

// A writer that records call ids and can be held at its next write.
class Writer {
 public:
  logQueue::WriteFn fn() {
    return [this](const logEntry& e) {
      std::shared_future<void> gate;
      {
        std::lock_guard l(mu_);
        gate = gate_;
      }
      if (gate.valid()) gate.wait();
      std::lock_guard l(mu_);
      ids_.push_back(e.callID);
    };
  }
  void Stall() {
    std::lock_guard l(mu_);
    release_ = std::promise<void>();
    gate_ = release_.get_future().share();
  }
  void Release() {
    std::lock_guard l(mu_);
    release_.set_value();
    gate_ = {};
  }
  std::vector<uint64_t> ids() {
    std::lock_guard l(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::promise<void> release_;
  std::shared_future<void> gate_;
  std::vector<uint64_t> ids_;
};

// Logs one record of `bytes` payload bytes; answers whether the fill ran.
bool LogOne(logQueue& q, uint64_t id, size_t bytes = 100) {
  bool ran = false;
  q.Log([&](logEntry& e) {
    ran = true;
    e.callID = id;
    e.buf.append(bytes, 'x');
    return Status();
  });
  return ran;
}

TEST(LogQueueTest, FlushWaitsForEveryEarlierRecordAndRecyclesThem) {
  Writer w;
  logQueue q(w.fn());
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(LogOne(q, i));
    want.push_back(i);
  }
  q.Flush();
  EXPECT_EQ(w.ids(), want);
  EXPECT_EQ(q.queued(), 0u);
  // Written entries stay counted while they wait for reuse.
  EXPECT_EQ(q.bytesUsed(), static_cast<int64_t>(q.recycled()) *
                               static_cast<int64_t>(kLogEntryCapacity + 280));
  const size_t recycled = q.recycled();
  ASSERT_TRUE(LogOne(q, 200));
  q.Flush();
  EXPECT_EQ(q.recycled(), recycled);  // the record reused an entry
  q.Flush();                          // nothing queued: returns at once
  EXPECT_EQ(w.ids().size(), 201u);
}

TEST(LogQueueTest, RecordQueuedWhileTheWriterIsBusyGoesOutWithoutAnotherRecord) {
  Writer w;
  logQueue q(w.fn());
  w.Stall();
  // A record wakes the writer only once it waits: log until one has, which
  // takes every record so far and stalls on the first.
  std::vector<uint64_t> want;
  do {
    want.push_back(want.size() + 1);
    ASSERT_TRUE(LogOne(q, want.back()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (q.queued() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  } while (q.queued() != 0);
  want.push_back(want.size() + 1);
  ASSERT_TRUE(LogOne(q, want.back()));  // the busy writer is not woken for it
  w.Release();
  // No flush and no later record: the writer takes it up by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.ids().size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(w.ids(), want);
}

// A record committed after the writer's last pass found the queue empty,
// but before the writer waits again, must not wait for a later record, a
// flush or the periodic flusher.
TEST(LogQueueTest,
     RecordCommittedAsTheWriterGoesIdleIsWrittenWithoutALaterEvent) {
  Writer w;
  logQueue q(w.fn());
  bool logged = false;  // only the writer's task runs the hook
  q.SetIdleHookForTest([&] {
    if (w.ids().size() == 1 && !logged) {
      logged = true;
      LogOne(q, 2);
    }
  });
  q.Flush();  // the writer has started and made a pass
  ASSERT_TRUE(LogOne(q, 1));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (w.ids().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(w.ids(), ElementsAre(1, 2));
}

// Loggers that never pause must not hold a flush back: it is taken between
// two passes of the writer and answered once every earlier record is out,
// while the loggers go on. A flush held until the traffic pauses returns only
// once the loggers have stopped at their bound, which the test sees.
TEST(LogQueueTest, FlushUnderSteadyTrafficIsNotHeldUntilTheTrafficPauses) {
  Writer w;
  logQueue q(w.fn());
  constexpr uint64_t kMarker = uint64_t{1} << 40;
  std::atomic<bool> done{false};
  std::atomic<int> stopped{0};  // loggers that reached the bound
  // Bounds the traffic, so that a flush held until it pauses fails the
  // test instead of hanging it. Far beyond what five flushes take.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::jthread> loggers;
  for (uint64_t t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      for (uint64_t i = 0; !done; ++i) {
        if (std::chrono::steady_clock::now() >= until) {
          ++stopped;
          return;
        }
        LogOne(q, (t << 32) + i);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  while (w.ids().size() < 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (uint64_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(LogOne(q, kMarker + k));
    q.Flush();
    EXPECT_EQ(stopped.load(), 0) << "the flush waited for the traffic to end";
    EXPECT_THAT(w.ids(), Contains(kMarker + k));
  }
  done = true;
}

TEST(LogQueueTest, FullQueueDropsBeforeTheFillRuns) {
  Writer w;
  logQueue q(w.fn());
  w.Stall();
  const int64_t dropped = BinaryLogEntriesDropped().Get();
  uint64_t accepted = 0;
  while (LogOne(q, accepted)) ++accepted;
  EXPECT_EQ(BinaryLogEntriesDropped().Get() - dropped, 1);
  const int64_t per = kLogEntryCapacity + 280;
  EXPECT_EQ(static_cast<int64_t>(accepted),
            (kLogQueueBytesMax - kLogRoomToStart) / per + 1);
  EXPECT_GT(q.bytesUsed() + kLogRoomToStart, kLogQueueBytesMax);
  EXPECT_FALSE(LogOne(q, 0));
  EXPECT_EQ(BinaryLogEntriesDropped().Get() - dropped, 2);
  w.Release();
  q.Flush();
  EXPECT_EQ(w.ids().size(), accepted);
}

TEST(LogQueueTest, RecycledEntriesAreDiscardedBeforeARecordIsDropped) {
  Writer w;
  const int64_t per = kLogEntryCapacity + 280;
  logQueue q(w.fn(), 45000);
  // The writer is held while the three records are queued, so none of them
  // is written and reused for the next before all three exist.
  w.Stall();
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(LogOne(q, i));
  w.Release();
  q.Flush();
  ASSERT_EQ(q.recycled(), 3u);
  ASSERT_EQ(q.bytesUsed(), 3 * per);
  w.Stall();
  const int64_t dropped = BinaryLogEntriesDropped().Get();
  // A record whose buffer grows to 30000 bytes needs more room than the
  // reused entry freed: one more recycled entry is discarded for it.
  ASSERT_TRUE(LogOne(q, 3, 30000));
  EXPECT_EQ(BinaryLogEntriesDropped().Get(), dropped);
  EXPECT_EQ(q.recycled(), 1u);
  w.Release();
  q.Flush();
  EXPECT_THAT(w.ids(), ElementsAre(0, 1, 2, 3));
}

TEST(LogQueueTest, FillErrorIsCountedAndTheEntryRecycled) {
  Writer w;
  logQueue q(w.fn());
  const int64_t errors = BinaryLogErrors().Get();
  q.Log([](logEntry&) { return Status::New("no peer"); });
  EXPECT_EQ(BinaryLogErrors().Get() - errors, 1);
  EXPECT_EQ(q.recycled(), 1u);
  EXPECT_EQ(q.queued(), 0u);
  q.Flush();
  EXPECT_TRUE(w.ids().empty());
}

TEST(LogQueueTest, HooksOnManyThreadsNeverWaitForAStalledWriter) {
  Writer w;
  logQueue q(w.fn());
  w.Stall();
  const int64_t dropped = BinaryLogEntriesDropped().Get();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          LogOne(q, static_cast<uint64_t>(t * 1000 + i));
        }
      });
    }
  }  // every thread finished while the writer is held
  EXPECT_GT(BinaryLogEntriesDropped().Get() - dropped, 0);
  w.Release();
  q.Flush();
  // Every record was either written or counted as dropped.
  EXPECT_EQ(static_cast<int64_t>(w.ids().size()) +
                BinaryLogEntriesDropped().Get() - dropped,
            8000);
}

// The process flush hook, each test with the process binary log not yet
// made and the diskless setting unset.
class FlushBinaryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::flag::SetOSArgs({"binlogqueue_test"});
    base::log::RegisterLog();
    RegisterRpc();
    base::korvane::SetStartupStateForTest(1);
    internal::ForgetProcessBinaryLogForTest();
    v_.emplace("v", "1");
  }
  void TearDown() override {
    internal::ForgetProcessBinaryLogForTest();
    base::korvane::SetStartupStateForTest(0);
  }

  ScopedEnv diskless_{"KORVANE_DISKLESS_MODE", std::nullopt};
  std::optional<ScopedFlag> v_;
};

// The log is made at the first flush (the disk writer, which opens no file
// without a record), and every flush says so.
TEST_F(FlushBinaryLogTest, FirstFlushStartsTheDiskLogThenEveryFlushIsLogged) {
  LogRecorder rec;
  {
    // Switched off: the flush neither makes the log nor says anything.
    ScopedFlag off("rpc_binarylog", "false");
    flushBinaryLog();
  }
  EXPECT_TRUE(rec.Lines().empty());
  flushBinaryLog();
  flushBinaryLog();
  EXPECT_THAT(rec.Lines(), ElementsAre("I Starting disk-based binary logging",
                                       "I rpc: flushed binary log to \"\"",
                                       "I rpc: flushed binary log to \"\""));
}

// Flushes run while the process ends (on other threads, under the flush
// lock): one that met a bad diskless setting must neither end the process
// again nor wait; the log is simply not made, and a record written then is
// counted as an error.
TEST_F(FlushBinaryLogTest, BadDisklessModeMakesNoLogAndEndsNothing) {
  LogRecorder rec;
  {
    ScopedEnv bad("KORVANE_DISKLESS_MODE", "bogus");
    flushBinaryLog();
    const int64_t errors = BinaryLogErrors().Get();
    binaryLogQueue().Log([](logEntry& e) {
      e.buf = "r";
      return Status();
    });
    binaryLogQueue().Flush();
    EXPECT_EQ(BinaryLogErrors().Get() - errors, 1);
  }
  EXPECT_TRUE(rec.Lines().empty());
  flushBinaryLog();
  EXPECT_THAT(rec.Lines(), ElementsAre("I Starting disk-based binary logging",
                                       "I rpc: flushed binary log to \"\""));
}

}  // namespace
}  // namespace qcm::net::rpc
