// The record queue and the two writer tasks.
#include "rezadudiz/tracing/tracesink/sink.h"

#include <cerrno>
#include <chrono>

#include "base/log/log.h"
#include "util/oserror/oserror.h"

namespace qcm::rezadudiz::tracing::tracesink::internal {
namespace {

namespace log = ::qcm::base::log;
using namespace std::chrono_literals;

// A tick only syncs what was written since the last flush, so a record can sit unsynced for about
// a minute unless a Flush or a rollover comes sooner.
constexpr auto kFileTick = 60s;
constexpr auto kAgentTick = 1s;
constexpr auto kRetryDelay = 300s;

// Errors that carry no path error, such as a decoding failure, give a null rep and count as not
// missing; NewLogFile then reports them loudly.
bool IsMissingFile(const Status& s) {
  const auto* rep = s.As<::qcm::util::oserror::PathErrorRep>();
  return rep != nullptr && rep->err() == ENOENT;
}

}  // namespace

Sink::Sink(Options options, std::string process_entry,
           ::rezadudiz::tracing::ProcessInfo info)
    : options_(std::move(options)),
      process_entry_(std::move(process_entry)),
      info_(std::move(info)) {
  drop_limiter_.Interval = 1s;
}

// With StartQueueOnly there is no thread to stop, hence the joinable test. Joining here ends the
// writer while the members it uses still exist.
Sink::~Sink() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

// The queue must exist before a writer thread starts, because the thread and its ticker read
// queue_ without a lock.
void Sink::StartQueueOnly() {
  queue_ = std::make_unique<::qcm::Queue<Event>>(kQueueCapacity);
}

void Sink::StartFileWriter() {
  StartQueueOnly();
  writer_ = std::jthread([this](std::stop_token stop) { RunFileWriter(stop); });
}

void Sink::StartAgentWriter() {
  StartQueueOnly();
  writer_ =
      std::jthread([this](std::stop_token stop) { RunAgentWriter(stop); });
}

// Adds first and reports second: drops that fall inside the limiter's interval stay in dropped_
// and go out with the next report. With one drop reported and two held back, a fourth a second
// later logs 3. The format needs exactly one number verb.
void Sink::CountDrop(const char* format, uint64_t n) {
  dropped_.fetch_add(n);
  drop_limiter_.DoAt(options_.clock->Now(), [this, format] {
    log::Warningf(format, dropped_.exchange(0));
  });
}

void Sink::Offer(std::string entry) {
  if (!queue_->TrySend(Event(std::move(entry)))) {
    CountDrop("Traces queue is full; dropped %d trace records");
  }
}

void Sink::Flush() {
  log::V(1).Infof("Flushing traces on demand");
  // The sentinel travels behind the records already queued, so they are handled before the flush.
  // It uses the waiting Send, not TrySend, because a lost sentinel would leave the Receive below
  // without an answer; a running writer is therefore required.
  queue_->Send(Event(std::string(kFlushSentinel)));
  std::optional<Status> done = ack_.Receive();
  if (done.has_value() && !done->ok()) {
    log::V(1).Infof("Failed to flush traces: %v", *done);
    return;
  }
  log::V(1).Infof("Successfully flushed.");
}

// Counts ticks, wake-ups and flush sentinels as well as records, so a caller of WaitHandled must
// include them in its number.
void Sink::NoteHandled() {
  std::lock_guard lock(handled_mu_);
  ++handled_;
  handled_cv_.notify_all();
}

void Sink::WaitHandled(uint64_t n) {
  std::unique_lock lock(handled_mu_);
  handled_cv_.wait(lock, [&] { return handled_ >= n; });
}

std::unique_ptr<::qcm::util::time::clock::Ticker> Sink::NewTicker(
    std::chrono::nanoseconds period) {
  // A writer that falls behind loses ticks rather than queueing them.
  return options_.clock->NewTicker(
      period, [q = queue_.get()](Time) { q->TrySend(Event(Tick{})); });
}

// ---- File writer ----

void Sink::RunFileWriter(std::stop_token stop) {
  // Opened before the first Receive, so that records queued during start-up already find a file.
  NewLogFile();
  auto ticker = NewTicker(kFileTick);
  while (std::optional<Event> ev = queue_->Receive(stop)) {
    if (auto* entry = std::get_if<std::string>(&*ev)) {
      if (*entry == kFlushSentinel) {
        // Stays OK when no file is open; the waiting Flush gets its answer either way.
        Status flushed;
        if (file_) {
          flushed = file_->Flush();  // logged by Flush
          CountFileDrops();
        }
        ack_.Send(flushed, stop);
      } else {
        FileEntry(*entry);
      }
    } else if (std::holds_alternative<Tick>(*ev)) {
      if (file_) {
        file_->Flush().IgnoreError();  // logged by Flush
        CountFileDrops();
      }
    }
    // A retry wake-up may have been lost to a full queue; the flag is not.
    if (retry_due_.exchange(false) && !file_) NewLogFile();
    // Comes last, after a due retry too, so that WaitHandled returns only when all effects of the
    // event are in place.
    NoteHandled();
  }
  // Both callbacks use the queue, and the retry one also the sink, so they are stopped before the
  // writer ends.
  ticker->Stop();
  if (retry_timer_) retry_timer_->Stop();
  if (file_) CloseFile();
}

void Sink::FileEntry(const std::string& entry) {
  if (!file_) {
    CountDrop("No trace log file; dropped %d trace records");
    return;
  }
  Status s = file_->WriteRecord(entry);
  if (!s.ok()) {
    log::Errorf("recordio.Write: %v", s);
    CountFileDrops();
  }
  // A failed write gives up the current file just as a full one does. The size is checked after
  // the write, so the record that passes the limit still lands in the old file.
  if (!s.ok() || file_->ShouldRolloverNewFile()) {
    CloseFile();
    NewLogFile();
  }
}

// Closing flushes and may itself lose records, so the drops are taken after Close and before the
// object goes away. Needs an open file.
void Sink::CloseFile() {
  file_->Close().IgnoreError();  // logged by Flush
  CountFileDrops();
  file_.reset();
}

void Sink::CountFileDrops() {
  if (const int64_t n = file_->TakeDropped(); n > 0) {
    CountDrop("Trace file write failed; dropped %d trace records",
              static_cast<uint64_t>(n));
  }
}

// Either leaves an open file that starts with the process entry, or leaves file_ null and arms the
// retry timer. Callers make sure that file_ is null first.
void Sink::NewLogFile() {
  retry_timer_.reset();
  auto fail = [this] {
    file_active_.store(false);
    // The callback does not touch the writer's state: it sets the flag and then wakes the writer,
    // in that order, so that handling the Wake finds the flag set.
    retry_timer_ = options_.clock->AfterFunc(kRetryDelay, [this] {
      retry_due_.store(true);
      queue_->TrySend(Event(Wake{}));
    });
  };
  const LockFunc lock = options_.lock
                            ? options_.lock
                            : ::qcm::platform::filelock::FileLock::TryLock;
  // The lambda gives ASSIGN_OR_RETURN a function to return from, so both failures end up in one
  // status.
  StatusOr<std::unique_ptr<LogFile>> opened =
      [&]() -> StatusOr<std::unique_ptr<LogFile>> {
    ASSIGN_OR_RETURN(auto config, LoadConfig(options_.config_file));
    return OpenLog(config, lock);
  }();
  if (!opened.ok()) {
    // Without a configuration a desktop simply has no trace daemon.
    if (!options_.task_handle.empty() || !IsMissingFile(opened.status())) {
      log::Warningf("Failed loading config; disabling tracing: %v",
                    opened.status());
    } else {
      log::V(1).Infof("Failed loading config; disabling tracing: %v",
                      opened.status());
    }
    fail();
    return;
  }
  std::unique_ptr<LogFile> f = std::move(*opened);
  log::V(1).Infof("Writing trace records to %v", f->name());
  // Flushing the process entry at once shows whether the file can be written before file_ and
  // file_active_ announce it.
  Status s = f->WriteRecord(process_entry_);
  if (s.ok()) s = f->Flush();
  if (!s.ok()) {
    f->Close().IgnoreError();
    log::Errorf("Failed writing process info; disabling tracing: %v", s);
    fail();
    return;
  }
  file_ = std::move(f);
  file_active_.store(true);
}

// ---- Agent writer ----

void Sink::RunAgentWriter(std::stop_token stop) {
  log::V(1).Infof("Initialized brascot trace writer");
  auto ticker = NewTicker(kAgentTick);
  while (std::optional<Event> ev = queue_->Receive(stop)) {
    if (auto* entry = std::get_if<std::string>(&*ev)) {
      if (*entry == kFlushSentinel) {
        ack_.Send(FlushBatch(), stop);
      } else {
        // The size is read before the move below empties the entry. Ten entries of 1024 bytes make
        // 10240 and still wait; one more byte passes the limit and sends the batch.
        batch_bytes_ += entry->size();
        batch_.add_serialized_message_set(std::move(*entry));
        if (batch_bytes_ > kMaxBatchBytes) FlushBatch().IgnoreError();
      }
    } else if (std::holds_alternative<Tick>(*ev)) {
      log::V(2).Infof("Periodic traces flush");
      FlushBatch().IgnoreError();  // logged by FlushBatch
    }
    NoteHandled();
  }
  ticker->Stop();
}

// The batch is cleared before anything can fail, so a failed send loses it and it cannot grow
// while the agent is away.
Status Sink::FlushBatch() {
  if (batch_.serialized_message_set_size() == 0) return Status();
  google::protobuf::Any wrapped;
  const bool packed = wrapped.PackFrom(batch_);
  batch_.Clear();
  batch_bytes_ = 0;
  if (!packed) {
    Status err =
        Status::New("proto: cannot encode rezadudiz.tracing.BrascotLogEntry");
    log::Errorf("Failed to marshal brascot log entry; dropping traces: %v",
                err);
    return err;
  }
  // One attempt for the life of the sink: after a failed InitSink the transport stays null, and
  // later batches are discarded without a further error.
  if (!transport_tried_) {
    transport_tried_ = true;
    transport_ = InitSink();
  }
  if (!transport_) return Status();  // dropped silently
  if (StatusOr<int64_t> n = transport_->Put(wrapped, options_.clock->Now());
      !n.ok()) {
    // The transport is kept after a failed Put, so the next batch tries it again.
    log::Errorf("Failed to send traces to the brascot; dropping traces: %v",
                n.status());
    return n.status();
  }
  return Status();
}

// Sends the process entry as a message of its own before any batch. The transport is handed back
// only if that first Put succeeds.
std::unique_ptr<Transport> Sink::InitSink() {
  StatusOr<std::unique_ptr<Transport>> t =
      options_.transport_hook
          ? options_.transport_hook(kStreamName, info_)
          : StatusOr<std::unique_ptr<Transport>>(NoTransport());
  if (!t.ok()) {
    log::Errorf(
        "Failed to create brascot transport; disabling brascot tracing: %v",
        t.status());
    return nullptr;
  }
  ::rezadudiz::tracing::BrascotLogEntry first;
  first.add_serialized_message_set(process_entry_);
  google::protobuf::Any wrapped;
  if (!wrapped.PackFrom(first)) {
    log::Errorf(
        "Failed to marshal processInfo; disabling brascot tracing: %v",
        Status::New("proto: cannot encode rezadudiz.tracing.BrascotLogEntry"));
    return nullptr;
  }
  if (StatusOr<int64_t> n = (*t)->Put(wrapped, options_.clock->Now());
      !n.ok()) {
    log::Errorf(
        "Failed to initialize brascot quenda support; disabling brascot "
        "tracing: %v",
        n.status());
    return nullptr;
  }
  return std::move(*t);
}

}  // namespace qcm::rezadudiz::tracing::tracesink::internal
