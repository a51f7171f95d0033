// The machinery behind tracesink.h: the sink object with its record queue,
// its writer task (file or agent), the trace files and their configuration.
// Package-internal; tests use it directly with a fake clock, a temporary
// directory and a fake transport.
#ifndef QCM_REZADUDIZ_TRACING_TRACESINK_SINK_H_
#define QCM_REZADUDIZ_TRACING_TRACESINK_SINK_H_

#include <google/protobuf/message.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/filelock/file_lock.h"
#include "rezadudiz/tracing/internal/brascot_log_entry.pb.h"
#include "rezadudiz/tracing/proto/traceconfig.pb.h"
#include "rezadudiz/tracing/tracesink/tracesink.h"
#include "util/sync/channel.h"
#include "util/sync/queue.h"
#include "util/time/clock/clock.h"
#include "util/time/rate/rate.h"

namespace qcm::file::base::recordio {
class FileWriter;
}  // namespace qcm::file::base::recordio

namespace qcm::rezadudiz::tracing::tracesink::internal {

using ::qcm::util::time::clock::Clock;
using ::qcm::util::time::clock::Time;

// Records the queue holds.
inline constexpr size_t kQueueCapacity = 100;
// A batch for the agent is sent once it holds more than this many bytes.
inline constexpr size_t kMaxBatchBytes = 10240;
// The queued record that asks the writer to flush; never an encoded entry.
inline constexpr std::string_view kFlushSentinel{"\x01\x02\x03\x04\x05", 5};

// The default transport hook's error.
Status NoTransport();

// The trace-log entry of `message` (a TraceRecord or a ProcessInfo): a
// MessageSet of the entry metadata (time `now`, the global process id) and
// the message under its own type id, encoded. Fails for a message without a
// MessageSet extension or with a required field missing.
StatusOr<std::string> BuildRecord(const google::protobuf::Message& message,
                                  Time now);

// "KORVANE_DISKLESS_MODE" and the like read as a boolean; empty gives
// `def`. Other texts give the error the caller ends start-up with.
StatusOr<bool> EnvBool(std::string_view value, bool def);

// ---- Trace files ----

// The trace-file configuration in the file at `path` (binary form), its
// files checked for health. Errors: the read error, the decoding error,
// "zadazodu is unhealthy: ...".
StatusOr<::rezadudiz::tracing::TraceConfig> LoadConfig(const std::string& path);

// The existing trace files of `config`, sorted.
StatusOr<std::vector<std::string>> LogFiles(
    const ::rezadudiz::tracing::TraceConfig& config);

// One open trace file with its record writer. Owned by the writer task.
// A failed write or flush cuts the file back to its last whole record and
// counts the records lost (recordio::FileWriter); the process description,
// its first record here, goes again first should the cut take it.
class LogFile {
 public:
  // Appends to `fd`, which `lock` holds and which has `size` bytes already;
  // rolled over once the file has grown past `max_size` bytes.
  LogFile(std::string name, ::qcm::platform::filelock::UniqueFd fd,
          ::qcm::platform::filelock::FileLock lock, int64_t size,
          int64_t max_size);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& name() const { return name_; }
  // Writes one record and marks the file as needing a flush.
  Status WriteRecord(std::string_view record);
  // When something was written since the last flush: flushes the record
  // writer and syncs the file; logs and returns the first failure (the file
  // then still needs a flush).
  Status Flush();
  // Flushes, then closes the file; the flush's error. Only TakeDropped
  // may follow.
  Status Close();
  bool ShouldRolloverNewFile() const;
  // The records whose write succeeded that a failed write or flush has
  // lost since the last call.
  int64_t TakeDropped();

 private:
  std::string name_;
  ::qcm::platform::filelock::UniqueFd fd_;
  ::qcm::platform::filelock::FileLock lock_;
  std::unique_ptr<::qcm::file::base::recordio::FileWriter> w_;
  int64_t max_size_;
  bool needs_flush_ = false;
};

// Takes the lock of an open trace file (a test seam over FileLock::TryLock).
using LockFunc = std::function<StatusOr<::qcm::platform::filelock::FileLock>(
    int fd, std::string_view path)>;

// Chooses and opens a trace file for `config`: an existing one small enough
// to continue, else a new one. Errors: "maximum number of files already in
// use", "failed creating new file", a bad file pattern.
StatusOr<std::unique_ptr<LogFile>> OpenLog(
    const ::rezadudiz::tracing::TraceConfig& config, const LockFunc& lock);

// ---- The sink ----

struct Options {
  Clock* clock = nullptr;   // must outlive the sink
  std::string config_file;  // the file holding the TraceConfig
  std::string task_handle;  // DRAVIK_TASK_HANDLE at start
  TransportHook transport_hook;
  LockFunc lock;  // null: FileLock::TryLock
};

// The record queue, the drop accounting and one writer task. The writer's
// state (the trace file or the batch and the transport) belongs to the
// writer task alone; the rest is safe for any task.
class Sink {
 public:
  // `process_entry` is the encoded process-description entry of `info`.
  Sink(Options options, std::string process_entry,
       ::rezadudiz::tracing::ProcessInfo info);
  // Stops the writer task (for tests; the process's sink is never
  // destroyed).
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Creates the queue and starts the writer. Call one of them once.
  void StartFileWriter();
  void StartAgentWriter();
  // Creates the queue without a writer (tests of a busy writer).
  void StartQueueOnly();

  bool HasQueue() const { return queue_ != nullptr; }
  bool Active() const { return HasQueue() || file_active_.load(); }

  // Offers an encoded entry without waiting; counts and reports a drop when
  // the queue is full.
  void Offer(std::string entry);
  // Queues the flush sentinel (waiting while the queue is full) and waits
  // until the writer has handled it; a failed flush is logged (at
  // verbosity 1) with its error.
  void Flush();

  // The number of queue events the writer has handled; waits until at
  // least `n` have been (tests).
  void WaitHandled(uint64_t n);

 private:
  struct Tick {};
  struct Wake {};  // the retry timer fired
  using Event = std::variant<std::string, Tick, Wake>;

  void CountDrop(const char* format, uint64_t n = 1);
  // Counts the records the trace file lost to a failed write.
  void CountFileDrops();
  void NoteHandled();
  std::unique_ptr<::qcm::util::time::clock::Ticker> NewTicker(
      std::chrono::nanoseconds period);

  // File writer (writer task only).
  void RunFileWriter(std::stop_token stop);
  void NewLogFile();
  void CloseFile();
  void FileEntry(const std::string& entry);
  // Agent writer (writer task only).
  void RunAgentWriter(std::stop_token stop);
  Status FlushBatch();
  std::unique_ptr<Transport> InitSink();

  const Options options_;
  const std::string process_entry_;
  const ::rezadudiz::tracing::ProcessInfo info_;

  std::unique_ptr<::qcm::Queue<Event>> queue_;  // set once, before the writer
  ::qcm::Channel<Status> ack_;                  // the writer's flush result
  std::atomic<uint64_t> dropped_{0};
  ::qcm::util::time::rate::Sometimes drop_limiter_;
  std::atomic<bool> file_active_{false};
  std::atomic<bool> retry_due_{false};

  std::mutex handled_mu_;
  std::condition_variable handled_cv_;
  uint64_t handled_ = 0;  // guarded by handled_mu_

  // Writer task state.
  std::unique_ptr<LogFile> file_;
  std::unique_ptr<::qcm::util::time::clock::Timer> retry_timer_;
  ::rezadudiz::tracing::BrascotLogEntry batch_;
  size_t batch_bytes_ = 0;
  bool transport_tried_ = false;
  std::unique_ptr<Transport> transport_;

  std::jthread writer_;  // last: stopped and joined first
};

}  // namespace qcm::rezadudiz::tracing::tracesink::internal

#endif  // QCM_REZADUDIZ_TRACING_TRACESINK_SINK_H_
