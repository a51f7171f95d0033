#include "net/rpc/binlogqueue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "file/logging/binarylog/binarylog.h"
#include "net/rpc/config.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace {

namespace log = ::qcm::base::log;
namespace binarylog = ::qcm::file::logging::binarylog;
using ::qcm::util::nodestructor::NoDestructor;

// The process binary log, made on first use; its mutex serialises the
// writer's writes and the flushes.
struct ProcessBinaryLog {
  ::qcm::Mutex mu;
  std::unique_ptr<binarylog::Log> log ABSL_GUARDED_BY(mu);
};
ProcessBinaryLog& processBinaryLog() {
  static NoDestructor<ProcessBinaryLog> l;
  return *l;
}

constexpr char kDisklessMode[] = "KORVANE_DISKLESS_MODE";

// How long the writer rests after a pass before it waits to be woken again.
constexpr std::chrono::milliseconds kWriterPause{1};

// The queue's mutex as a condition variable sees it: the waiter holds it
// through a MutexLock, and the wait releases and retakes it.
class waitableMutex {
 public:
  explicit waitableMutex(::qcm::Mutex* mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  ::qcm::Mutex* const mu_;
};

// Makes the process binary log when absent. The log is made inside flushes
// and on the queue's writer, where ending the process would leave the
// ending's own flushes waiting (until their time bounds) for this thread or
// for the locks it holds. So a KORVANE_DISKLESS_MODE that is no boolean is
// an error here, not an ending: the flusher's start-up function has ended
// the start with it already, or the process is ending for another reason.
Status ensureProcessBinaryLog(ProcessBinaryLog& p)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(p.mu) {
  if (p.log != nullptr) return Status();
  ASSIGN_OR_RETURN(p.log, binarylog::TryNew(binarylog::kInfo));
  return Status();
}

void writeLogEntry(const logEntry& e) {
  ProcessBinaryLog& p = processBinaryLog();
  ::qcm::MutexLock lock(&p.mu);
  if (Status err = ensureProcessBinaryLog(p); !err.ok()) {
    binaryLogErr(err);
    return;
  }
  std::optional<std::string_view> embedded;
  if (!e.buf.empty()) embedded = e.buf;
  Status err =
      p.log->Write(0, e.traceID, e.callID, embedded, "rpc_logentry", e.ts);
  BinaryLogEntriesDropped().Add(p.log->TakeDropped());
  if (!err.ok()) binaryLogErr(err);
}

// The periodic flusher, started once.
class Flusher {
 public:
  Flusher()
      : task_([this](std::stop_token stop) {
          std::mutex mu;
          std::unique_lock lock(mu);
          while (!stop.stop_requested()) {
            cv_.wait_for(lock, stop, std::chrono::seconds(60),
                         [] { return false; });
            if (stop.stop_requested()) return;
            flushBinaryLog();
          }
        }) {}

 private:
  std::condition_variable_any cv_;
  std::jthread task_;
};

// The kind's bit in rpc_log_full_messages, 0 for kinds without one.
uint32_t fullMessagesBit(int32_t kind) {
  switch (kind) {
    case kClientRequest:
      return kLogClientRequest;
    case kClientResponse:
      return kLogClientResponse;
    case kServerRequest:
      return kLogServerRequest;
    case kServerResponse:
      return kLogServerResponse;
    case kStreamClientRequest:
      return kLogClientStreamRequest;
    case kStreamClientResponse:
      return kLogClientStreamResponse;
    case kStreamServerRequest:
      return kLogServerStreamRequest;
    case kStreamServerResponse:
      return kLogServerStreamResponse;
    default:
      return 0;
  }
}

// A logging-size flag's value; a negative size keeps no payload, as a
// negative limit in a description does.
int64_t loggingSize(const ::qcm::base::flag::Int64Value* f) {
  const int64_t v = f == nullptr ? 256 : f->value();
  return v > 0 ? v : 0;
}

}  // namespace

// ---- The queue ----

logQueue::logQueue(WriteFn write, int64_t bytesMax)
    : write_(std::move(write)),
      bytesMax_(bytesMax),
      writer_([this](std::stop_token stop) { writer(stop); }) {}

logQueue::~logQueue() { writer_.request_stop(); }

void logQueue::close() {
  {
    ::qcm::MutexLock lock(&mu_);
    closed_ = true;
  }
  wake_.notify_all();
}

std::unique_ptr<logEntry> logQueue::popFreeLocked() {
  if (free_.empty()) return nullptr;
  std::unique_ptr<logEntry> e = std::move(free_.back());
  free_.pop_back();
  bytesUsed_ -= e->approximateSize();
  if (bytesUsed_ < 0) log::Error("BUG: rpc: logQueue bytesUsed < 0");
  return e;
}

void logQueue::pushFreeLocked(std::unique_ptr<logEntry> e) {
  bytesUsed_ += e->approximateSize();
  free_.push_back(std::move(e));
}

bool logQueue::makeRoomLocked(int64_t need) {
  while (bytesMax_ - bytesUsed_ < need && !free_.empty()) popFreeLocked();
  return bytesMax_ - bytesUsed_ >= need;
}

std::unique_ptr<logEntry> logQueue::take() {
  std::unique_ptr<logEntry> e;
  bool room = true;
  {
    ::qcm::MutexLock lock(&mu_);
    e = popFreeLocked();
    if (!makeRoomLocked(kLogRoomToStart)) {
      room = false;
      if (e != nullptr && e->approximateSize() <= bytesMax_) {
        pushFreeLocked(std::move(e));
      }
    }
  }
  if (!room) {
    BinaryLogEntriesDropped().Add(1);
    return nullptr;
  }
  if (e == nullptr) {
    e = std::make_unique<logEntry>();
    e->buf.reserve(kLogEntryCapacity);
  } else {
    e->buf.clear();
  }
  return e;
}

void logQueue::commit(std::unique_ptr<logEntry> e) {
  bool wake = false;
  {
    ::qcm::MutexLock lock(&mu_);
    const int64_t need = e->approximateSize();
    if (makeRoomLocked(need)) {
      queue_.push_back(std::move(e));
      bytesUsed_ += need;
      // Only a sleeping writer is woken, once; a busy or resting one takes
      // the record with its next pass.
      wake = idle_;
      idle_ = false;
    }
  }
  if (e != nullptr) {
    BinaryLogEntriesDropped().Add(1);
    return;
  }
  if (wake) wake_.notify_one();
}

void logQueue::failed(std::unique_ptr<logEntry> e, const Status& err) {
  binaryLogErr(err);
  ::qcm::MutexLock lock(&mu_);
  pushFreeLocked(std::move(e));
}

void logQueue::Flush() {
  std::future<bool> done;
  {
    ::qcm::MutexLock lock(&mu_);
    if (closed_) return;
    flush_.emplace_back();
    done = flush_.back().get_future();
    idle_ = false;
  }
  // The writer may be sleeping or resting: either way it takes the request
  // now, with the records queued so far.
  wake_.notify_one();
  done.wait();
}

void logQueue::writer(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { close(); });
  std::vector<std::unique_ptr<logEntry>> batch;
  std::vector<Reply> replies;
  while (awaitWork(batch, replies)) {
    for (std::unique_ptr<logEntry>& e : batch) {
      write_(*e);
      ::qcm::MutexLock lock(&mu_);
      free_.push_back(std::move(e));  // stays counted in bytesUsed
    }
    batch.clear();
    for (Reply& r : replies) r.set_value(true);
    replies.clear();
    // A pause before the next look for work: the records of the calls
    // running meanwhile (a call logs up to four) go out together with the
    // next pass instead of each waking the writer.
    rest();
  }
  ::qcm::MutexLock lock(&mu_);
  for (Reply& r : flush_) r.set_value(false);
  flush_.clear();
}

bool logQueue::awaitWork(std::vector<std::unique_ptr<logEntry>>& batch,
                         std::vector<Reply>& replies) {
  std::function<void()> hook;
  {
    ::qcm::MutexLock lock(&mu_);
    hook = idleHook_;
  }
  if (hook) hook();
  ::qcm::MutexLock lock(&mu_);
  waitableMutex waitable(&mu_);
  // Looked at under the lock before sleeping: whatever comes later sees
  // idle_ set and wakes the writer.
  while (!closed_ && queue_.empty() && flush_.empty()) {
    idle_ = true;
    wake_.wait(waitable);
  }
  idle_ = false;
  if (closed_) return false;
  // The emptied list of the previous pass takes the queue's place, so its
  // storage is reused.
  std::swap(batch, queue_);
  std::swap(replies, flush_);
  return true;
}

void logQueue::rest() {
  const auto until = std::chrono::steady_clock::now() + kWriterPause;
  ::qcm::MutexLock lock(&mu_);
  waitableMutex waitable(&mu_);
  while (!closed_ && flush_.empty() &&
         wake_.wait_until(waitable, until) == std::cv_status::no_timeout) {
  }
}

void logQueue::SetIdleHookForTest(std::function<void()> hook) {
  ::qcm::MutexLock lock(&mu_);
  idleHook_ = std::move(hook);
}

int64_t logQueue::bytesUsed() const {
  ::qcm::MutexLock lock(&mu_);
  return bytesUsed_;
}

size_t logQueue::queued() const {
  ::qcm::MutexLock lock(&mu_);
  return queue_.size();
}

size_t logQueue::recycled() const {
  ::qcm::MutexLock lock(&mu_);
  return free_.size();
}

// ---- The process's queue, flush and flusher ----

logQueue& binaryLogQueue() {
  static NoDestructor<logQueue> q(writeLogEntry);
  return *q;
}

void binaryLogErr(const Status& err) {
  BinaryLogErrors().Add(1);
  if (log::V(2)) log::V(2).Info("rpc: binarylog: " + err.Text());
}

bool binaryLogEnabled() {
  const ::qcm::base::flag::BoolValue* f = Flags().binarylog;
  return f == nullptr || f->value();
}

void flushBinaryLog() {
  if (!binaryLogEnabled()) return;
  binaryLogQueue().Flush();
  ProcessBinaryLog& p = processBinaryLog();
  Status err;
  std::string name;
  {
    ::qcm::MutexLock lock(&p.mu);
    if (!ensureProcessBinaryLog(p).ok()) return;
    err = p.log->Flush();
    BinaryLogEntriesDropped().Add(p.log->TakeDropped());
    name = p.log->Filename();
  }
  if (!err.ok()) {
    binaryLogErr(err);
    log::Errorf("rpc: failed to flush binary log to %v: %v", name, err);
    return;
  }
  log::V(1).Infof("rpc: flushed binary log to %q", name);
}

void startBinaryLogFlusher() {
  if (!binaryLogEnabled()) return;
  // The log is opened by the first flush, which must not end the process
  // (see ensureProcessBinaryLog): a bad diskless setting ends it here.
  (void)binarylog::envBool(kDisklessMode, false);
  static NoDestructor<Flusher> flusher;
  (void)flusher;
}

SizeLimit logSize(const MethodDesc* method, const StreamDesc* stream,
                  int32_t kind) {
  const binaryLogType* full = Flags().logFullMessages;
  const uint32_t bit = fullMessagesBit(kind);
  if (bit != 0 && full != nullptr && (full->bits() & bit) != 0) {
    return SizeLimit{0, false};
  }
  bool client = false;
  std::optional<int64_t> limit;
  if (method != nullptr) {
    if (kind == kClientRequest || kind == kClientResponse) {
      client = true;
      if (method->optional_fields & MethodDesc::kClientLoggingBit) {
        limit = method->client_logging;
      }
    } else if (kind == kServerRequest || kind == kServerResponse) {
      if (method->optional_fields & MethodDesc::kServerLoggingBit) {
        limit = method->server_logging;
      }
    }
  }
  if (stream != nullptr) {
    if (kind == kStreamClientRequest || kind == kStreamClientResponse) {
      client = true;
      if (stream->optional_fields & StreamDesc::kClientLoggingBit) {
        limit = stream->client_logging;
      }
    } else if (kind == kStreamServerRequest || kind == kStreamServerResponse) {
      if (stream->optional_fields & StreamDesc::kServerLoggingBit) {
        limit = stream->server_logging;
      }
    }
  }
  if (limit.has_value()) return SizeLimit{*limit > 0 ? *limit : 0, true};
  if (client) return SizeLimit{loggingSize(Flags().clientLoggingSize), true};
  return SizeLimit{loggingSize(Flags().serverLoggingSize), true};
}

namespace internal {

void MakeBinaryLogQueue() { binaryLogQueue(); }

void ForgetProcessBinaryLogForTest() {
  ProcessBinaryLog& p = processBinaryLog();
  ::qcm::MutexLock lock(&p.mu);
  p.log = nullptr;
}

void RegisterBinaryLogFlushHook() {
  ::qcm::base::korvane::OnFlush(flushBinaryLog);
}

void RegisterBinaryLogHooks() {
  AddEventHook(binaryLogHook);
  AddSizeHook(logSize);
}

}  // namespace internal

}  // namespace qcm::net::rpc
