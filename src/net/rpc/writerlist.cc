#include "net/rpc/writerlist.h"

#include <algorithm>
#include <utility>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

size_t WritePacket::piecesFrom(size_t from, std::string_view* out) const {
  size_t n = 0;
  for (std::string_view piece : {bytes, tail, trailer}) {
    if (from < piece.size()) {
      out[n++] = piece.substr(from);
      from = 0;
    } else {
      from -= piece.size();
    }
  }
  return n;
}

struct WriterList::writeTicket {
  std::shared_ptr<Signal> done;  // closed when the write has finished
  bool started = false;          // a writer began writing it
  bool timeout = false;          // the waiter gave up
  uint8_t refcnt = 0;            // writer + waiter, or writer only
  WritePacket pkt;               // the waiter's share; cleared when started
  WritePacket out;               // the writer's share while it writes
  size_t written = 0;            // bytes of `out` already on the socket
  Status err;                    // the socket write's result
  context::Context ctx;          // the writer's context
  writeTicket* next = nullptr;   // queue or free-list link
  PacketWriter* w = nullptr;     // where the packet goes
};

namespace {

// Packets one vectored write takes at most.
constexpr size_t kMaxBatch = 64;
// Rounds of newly queued packets the calling task writes before it leaves
// them to the writer task.
constexpr int kMaxCallerRounds = 4;

}  // namespace

const Status& ErrTimeoutWaitingToWrite() {
  static util::nodestructor::NoDestructor<Status> s(
      Status::New("timeout waiting to write"));
  return *s;
}

const Status& ErrTimeoutWhileWriting() {
  static util::nodestructor::NoDestructor<Status> s(
      Status::New("timeout while writing"));
  return *s;
}

const Status& ErrWriterClosed() {
  static util::nodestructor::NoDestructor<Status> s(
      Status::New("use of closed network connection"));
  return *s;
}

WriterList::WriterList(bool endsConnections)
    : endsConnections_(endsConnections) {}

WriterList::~WriterList() { Close(); }

void WriterList::Close() {
  std::jthread writer;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // A caller writing the queue itself leaves what it did not write to the
    // writer task.
    caller_done_.wait(lock,
                      [&] { return writer_kind_ != writerKind::kCaller; });
    // Nothing is normally left: every queued ticket has a waiter, or was
    // handed to the writer task.
    if (head_ != nullptr && writer_kind_ == writerKind::kNone) handOff();
    writer = std::move(writer_);
  }
  // The writer task drains what is queued, then sees the stop request.
  writer.request_stop();
  if (writer.joinable()) writer.join();
}

Status WriterList::Write(const context::Context& ctx, PacketWriter* w,
                         WritePacket pkt, std::shared_ptr<Signal> timeout) {
  StatusOr<writeTicket*> t = write(ctx, w, std::move(pkt), timeout, false);
  if (!t.ok()) return t.status();
  if (*t == nullptr) return OkStatus();
  return wait(ctx, *t, timeout);
}

void WriterList::EnqueueWrite(PacketWriter* w, WritePacket pkt) {
  write(context::Context(), w, std::move(pkt), nullptr, true)
      .status()
      .IgnoreError();  // an enqueue-only write cannot time out
}

StatusOr<WriterList::writeTicket*> WriterList::write(
    const context::Context& ctx, PacketWriter* w, WritePacket pkt,
    const std::shared_ptr<Signal>& timeout, bool enqueue_only) {
  if (pkt.size() == 0) return static_cast<writeTicket*>(nullptr);
  if ((timeout != nullptr && timeout->Closed()) || ctx.IsDone()) {
    return ErrTimeoutWaitingToWrite();
  }
  auto done = std::make_shared<Signal>();  // allocated outside the lock
  std::unique_lock lock(mu_);
  writeTicket* t = newTicket(lock);
  if (closed_ || !failed_.ok()) {
    t->next = free_;
    free_ = t;
    if (enqueue_only) return static_cast<writeTicket*>(nullptr);
    return closed_ ? ErrWriterClosed() : failed_;
  }
  t->done = std::move(done);
  t->pkt = std::move(pkt);
  t->ctx = ctx;
  t->w = w;
  t->refcnt += 2;
  if (tail_ == nullptr) {
    head_ = t;
  } else {
    tail_->next = t;
  }
  tail_ = t;
  if (enqueue_only) {
    unref(t);
    // Nobody waits for this packet: unless a write is under way, it goes
    // out now.
    if (writer_kind_ == writerKind::kNone) writeNowAndTell(lock);
    return static_cast<writeTicket*>(nullptr);
  }
  return t;
}

Status WriterList::wait(const context::Context& ctx, writeTicket* t,
                        const std::shared_ptr<Signal>& timeout) {
  std::shared_ptr<Signal> done;
  {
    std::unique_lock lock(mu_);
    if (writer_kind_ == writerKind::kNone && head_ != nullptr) {
      if ((timeout != nullptr && timeout->Closed()) || ctx.IsDone()) {
        // This waiter gives up below; the queue still goes out.
        handOff();
      } else {
        writeNowAndTell(lock);
      }
    }
    done = t->done;
  }
  std::shared_ptr<Signal> ended;
  size_t first = 0;
  if (!done->Closed()) {
    ended = ctx.Done();
    first = Signal::WaitAny({done.get(), timeout.get(), ended.get()});
  }
  std::lock_guard lock(mu_);
  if (first == 0) {
    Status err = std::move(t->err);
    unref(t);
    return err;
  }
  t->timeout = true;
  const bool started = t->started;
  // Our share of the bytes; the writer keeps its own while it writes.
  t->pkt = WritePacket{};
  unref(t);
  return started ? ErrTimeoutWhileWriting() : ErrTimeoutWaitingToWrite();
}

WriterList::writeTicket* WriterList::newTicket(
    std::unique_lock<std::mutex>& lock) {
  if (free_ != nullptr) {
    writeTicket* t = free_;
    free_ = t->next;
    t->next = nullptr;
    return t;
  }
  lock.unlock();
  auto fresh = std::make_unique<writeTicket>();
  lock.lock();
  tickets_.push_back(std::move(fresh));
  return tickets_.back().get();
}

void WriterList::unref(writeTicket* t) {
  if (--t->refcnt > 0) return;
  t->done.reset();
  t->started = false;
  t->timeout = false;
  t->pkt = WritePacket{};
  t->out = WritePacket{};
  t->written = 0;
  t->err = OkStatus();
  t->ctx = context::Context();
  t->w = nullptr;
  t->next = free_;
  free_ = t;
}

void WriterList::finish(writeTicket* t, Status err) {
  t->out = WritePacket{};  // the bytes may be freed now
  if (t->timeout) return;
  t->err = std::move(err);
  t->done->Close();
}

void WriterList::popHead() {
  writeTicket* t = head_;
  head_ = t->next;
  if (head_ == nullptr) tail_ = nullptr;
  t->next = nullptr;
  unref(t);
}

void WriterList::unstart(size_t n) {
  writeTicket* t = head_;
  for (size_t i = 0; i < n && t != nullptr; ++i, t = t->next) {
    // A waiter that gave up during the write was told its packet was being
    // written: that packet still goes out.
    if (!t->started || t->written > 0 || t->timeout) continue;
    t->started = false;
    t->pkt = std::move(t->out);
    t->out = WritePacket{};
  }
}

void WriterList::writeNowAndTell(std::unique_lock<std::mutex>& lock) {
  writeNow(lock);
  if (closed_) caller_done_.notify_all();
}

void WriterList::handOff() {
  writer_kind_ = writerKind::kTask;
  if (writer_.joinable()) {
    cv_.notify_one();
    return;
  }
  Status started =
      startTask(writer_, rpcstatus::kUnreachable,
                [this](std::stop_token stop) { writeBatch(stop); });
  if (started.ok()) return;
  // Nothing would write what is queued, and a packet may be on the wire in
  // part: the list fails it all and every later write, and ends the
  // connection's writing, so that its peer sees the connection end rather
  // than a packet cut short.
  failed_ = started;
  std::vector<PacketWriter*> writers;
  while (head_ != nullptr) {
    if (std::find(writers.begin(), writers.end(), head_->w) == writers.end()) {
      writers.push_back(head_->w);
    }
    finish(head_, started);
    popHead();
  }
  writer_kind_ = writerKind::kNone;
  for (PacketWriter* w : writers) {
    if (endsConnections_) {
      w->Shutdown();
    } else {
      w->ShutdownWrite();
    }
  }
}

void WriterList::writeNow(std::unique_lock<std::mutex>& lock) {
  writer_kind_ = writerKind::kCaller;
  // The bytes stay with their tickets while written: a waiter that gives up
  // drops only its own share (pkt), and only the writer finishes a ticket.
  std::string_view parts[WritePacket::kMaxPieces * kMaxBatch];
  for (int round = 0; round < kMaxCallerRounds; ++round) {
    // Skips packets whose waiters gave up before they started.
    while (head_ != nullptr && head_->timeout && !head_->started) popHead();
    if (head_ == nullptr) {
      writer_kind_ = writerKind::kNone;
      return;
    }
    // The run of queued packets for the head's writer.
    PacketWriter* w = head_->w;
    size_t n = 0;
    size_t pieces = 0;
    for (writeTicket* t = head_; t != nullptr && n < kMaxBatch && t->w == w;
         t = t->next) {
      if (t->timeout && !t->started) break;  // skipped in the next round
      if (!t->started) {
        t->started = true;
        t->out = std::move(t->pkt);
        t->pkt = WritePacket{};
      }
      pieces += t->out.piecesFrom(t->written, parts + pieces);
      ++n;
    }
    lock.unlock();
    StatusOr<size_t> wrote =
        w->WriteNow(std::span<const std::string_view>(parts, pieces));
    lock.lock();
    if (!wrote.ok()) {
      // The error is the first packet's; the next round tries the others.
      finish(head_, wrote.status());
      popHead();
      unstart(n - 1);
      continue;
    }
    size_t left = *wrote;
    size_t done = 0;
    for (; done < n; ++done) {
      writeTicket* t = head_;
      const size_t rest = t->out.size() - t->written;
      if (left < rest) {
        t->written += left;
        break;
      }
      left -= rest;
      finish(t, OkStatus());
      popHead();
    }
    if (done < n) {
      // The socket is full: the writer task waits for it.
      unstart(n - done);
      handOff();
      return;
    }
  }
  if (head_ == nullptr) {
    writer_kind_ = writerKind::kNone;
  } else {
    handOff();
  }
}

void WriterList::writeBatch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Parks until the queue is handed over; a stop request ends the task
    // only once everything handed over has been written or skipped.
    cv_.wait(lock, stop, [&] { return writer_kind_ == writerKind::kTask; });
    if (writer_kind_ != writerKind::kTask) return;
    while (head_ != nullptr) {
      writeTicket* t = head_;
      if (t->timeout && !t->started) {
        popHead();
        continue;
      }
      if (!t->started) {
        t->started = true;
        t->out = std::move(t->pkt);
        t->pkt = WritePacket{};
      }
      PacketWriter* w = t->w;
      std::string_view rest[WritePacket::kMaxPieces];
      const size_t pieces = t->out.piecesFrom(t->written, rest);
      lock.unlock();
      Status err;
      for (size_t i = 0; i < pieces && err.ok(); ++i) err = w->Write(rest[i]);
      lock.lock();
      finish(t, std::move(err));
      popHead();
    }
    writer_kind_ = writerKind::kNone;
  }
}

}  // namespace qcm::net::rpc
