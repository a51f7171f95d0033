// The binary-log queue: records of RPC traffic (encoded RPC_LogEntry) are
// filled on the call's thread and handed to a bounded in-memory queue; one
// background writer drains it into the process binary log. A flush hook and
// a 60-second flusher force the queue out and flush the log.
//
// A call never waits for the writer or the file: a record that does not fit
// the memory bound is dropped and counted on
// "rpc-binary-log-entries-dropped".
//
// Thread-safety: Log and Flush may be called from any thread; one mutex
// guards the queue, the pending flush requests and the writer's idle state,
// held only to take and return entries and to hand over work. The writer
// looks for records and flush requests under that mutex before it sleeps,
// and a record or request that comes while it sleeps wakes it, so nothing
// queued waits for a later event; a record's wake-up never waits. After each
// pass the writer rests for a millisecond (cut short by a flush request) and
// takes what queued meanwhile before it sleeps again, so busy traffic wakes
// it about once a millisecond rather than once a record, and a flush is
// answered by the writer's next pass whatever the traffic.
#ifndef QCM_NET_RPC_BINLOGQUEUE_H_
#define QCM_NET_RPC_BINLOGQUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/rpc/desc.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpc.pb.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Binary-log entry kinds: the RPC_LogEntry type numbers (4, the status
// message, is never written).
inline constexpr int32_t kClientRequest = 0;
inline constexpr int32_t kClientResponse = 1;
inline constexpr int32_t kServerRequest = 2;
inline constexpr int32_t kServerResponse = 3;
inline constexpr int32_t kStreamClientRequest = 5;
inline constexpr int32_t kStreamClientResponse = 6;
inline constexpr int32_t kStreamServerRequest = 7;
inline constexpr int32_t kStreamServerResponse = 8;

// Where a record is built before it is encoded.
struct scratchSpace {
  ::RPC_LogEntry entry;
  int32_t entryBytes = 0;
  int64_t entryIP = 0;
  int32_t entryPort = 0;
};

// One queued record.
struct logEntry {
  uint64_t traceID = 0;
  uint64_t callID = 0;
  std::chrono::system_clock::time_point ts;
  std::string buf;  // the encoded RPC_LogEntry
  scratchSpace scratch;

  // What the entry counts against the queue's bound.
  int64_t approximateSize() const {
    return static_cast<int64_t>(buf.capacity()) + 280;
  }
};

inline constexpr int64_t kLogQueueBytesMax = 16 << 20;
// The room needed to start a record, and a new entry's buffer capacity.
inline constexpr int64_t kLogRoomToStart = 11264;
inline constexpr size_t kLogEntryCapacity = 10240;

class logQueue {
 public:
  // Writes one record (on the writer's thread).
  using WriteFn = std::function<void(const logEntry&)>;

  // Starts the writer.
  explicit logQueue(WriteFn write, int64_t bytesMax = kLogQueueBytesMax);
  // Stops the writer; records not yet written are lost.
  ~logQueue();
  logQueue(const logQueue&) = delete;
  logQueue& operator=(const logQueue&) = delete;

  // Queues one record: `fill` (any callable Status(logEntry&)) fills an
  // entry outside the lock. When the bound leaves no room the record is
  // dropped before `fill` runs; a fill error is counted as a binary-log
  // error and the entry recycled.
  template <typename F>
  void Log(F&& fill) {
    std::unique_ptr<logEntry> e = take();
    if (e == nullptr) return;
    Status err = fill(*e);
    if (!err.ok()) {
      failed(std::move(e), err);
      return;
    }
    commit(std::move(e));
  }

  // Returns once the writer has written every record queued before (at
  // once when the queue is being destroyed).
  void Flush();

  // State for tests.
  int64_t bytesUsed() const;
  size_t queued() const;
  size_t recycled() const;
  // Runs `hook` on the writer's task, without the lock, each time the writer
  // is about to look for work and sleep when there is none.
  void SetIdleHookForTest(std::function<void()> hook);

 private:
  // Answered true once the records queued before the request are written,
  // false when the writer stops first.
  using Reply = std::promise<bool>;

  std::unique_ptr<logEntry> take();
  void commit(std::unique_ptr<logEntry> e);
  void failed(std::unique_ptr<logEntry> e, const Status& err);
  std::unique_ptr<logEntry> popFreeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void pushFreeLocked(std::unique_ptr<logEntry> e)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Discards recycled entries until `need` bytes are free or none is left;
  // answers whether the room suffices.
  bool makeRoomLocked(int64_t need) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writer(std::stop_token stop);
  // Waits until records or flush requests are pending, or the writer stops;
  // false when it stops. Hands the queue and the requests over to the pass.
  bool awaitWork(std::vector<std::unique_ptr<logEntry>>& batch,
                 std::vector<Reply>& replies);
  // The rest after a pass: a millisecond, or until a flush request or the
  // writer's stop.
  void rest();
  void close();

  const WriteFn write_;
  const int64_t bytesMax_;
  mutable ::qcm::Mutex mu_;
  // Wakes the writer; waited on with mu_ held (released while waiting).
  std::condition_variable_any wake_;
  int64_t bytesUsed_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<logEntry>> queue_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<logEntry>> free_ ABSL_GUARDED_BY(mu_);
  // Flush requests waiting for the writer's next pass.
  std::vector<Reply> flush_ ABSL_GUARDED_BY(mu_);
  // The writer sleeps until woken: the first record queued then wakes it.
  bool idle_ ABSL_GUARDED_BY(mu_) = false;
  // The writer stopped or is stopping: flush requests are answered at once.
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> idleHook_ ABSL_GUARDED_BY(mu_);
  std::jthread writer_;  // last: stopped and joined first
};

// The process's queue, writing into the process binary log (a binary log
// of severity INFO, made on first use). The first call starts its writer.
logQueue& binaryLogQueue();

// Counts one error on "rpc-binary-log-errors" and, at verbosity 2, logs
// "rpc: binarylog: " and its text.
void binaryLogErr(const Status& err);

// The flush hook: with rpc_binarylog on, waits until the queue is written,
// then flushes the process binary log (making it on first use). Logs
// "rpc: flushed binary log to %q" at verbosity 1, or the ERROR line
// "rpc: failed to flush binary log to %v: %v".
void flushBinaryLog();

// The start-up function: with rpc_binarylog on, starts the task that runs
// flushBinaryLog every 60 seconds.
void startBinaryLogFlusher();

// The binary log's size hook: the whole payload when rpc_log_full_messages
// covers the kind; else the descriptions' logging limit for the kind's side
// when set; else rpc_client_logging_size on the client side,
// rpc_server_logging_size otherwise (a negative limit or size counts as 0).
SizeLimit logSize(const MethodDesc* method, const StreamDesc* stream,
                  int32_t kind);

// The binary log's event hook, first in the chain: with rpc_binarylog on,
// queues one record per request, response or stream message of `call`
// (responses only once the request was logged), the payload cut by logSize,
// with the peer's address on requests. Nothing waits for the writer.
void binaryLogHook(hookEvent event, Call& call, const rpctrace::Payload& p);

// Whether rpc_binarylog is on (its default, true, before registration).
bool binaryLogEnabled();

namespace internal {
// Fills the peer fields of the scratch entry from a "host:port" address
// (host alone: port 0; brackets around an IPv6 host are dropped). Errors:
// "rpc: binarylog: Call has no remote address", "rpc: binarylog:
// net.ParseIP(%q) = nil", a port that is not a decimal number.
Status loggedPeer(std::string_view remote, scratchSpace& s);
// binaryLogHook into `queue`.
void binaryLogHookTo(logQueue& queue, hookEvent event, Call& call,
                     const rpctrace::Payload& p);
// Registration steps: the queue with its writer (package values), the flush
// hook (init2), the event and size hooks (init3).
void MakeBinaryLogQueue();
// Drops the process binary log, so that the next flush makes it again.
void ForgetProcessBinaryLogForTest();
void RegisterBinaryLogFlushHook();
void RegisterBinaryLogHooks();
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_BINLOGQUEUE_H_
