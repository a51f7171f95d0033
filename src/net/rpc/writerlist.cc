#include "net/rpc/writerlist.h"

#include <utility>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

struct WriterList::writeTicket {
  std::shared_ptr<Signal> done;  // closed when the write has finished
  bool started = false;          // the writer task began writing it
  bool timeout = false;          // the waiter gave up
  uint8_t refcnt = 0;            // writer task + waiter, or writer task only
  WritePacket pkt;               // cleared when taken
  Status err;                    // the socket write's result
  context::Context ctx;          // the writer's context
  writeTicket* next = nullptr;   // queue or free-list link
  PacketWriter* w = nullptr;     // where the packet goes
};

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

WriterList::WriterList() = default;

WriterList::~WriterList() {
  std::jthread writer;
  {
    std::lock_guard lock(mu_);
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
  if (pkt.bytes.empty()) return static_cast<writeTicket*>(nullptr);
  if ((timeout != nullptr && timeout->Closed()) || ctx.IsDone()) {
    return ErrTimeoutWaitingToWrite();
  }
  auto done = std::make_shared<Signal>();  // allocated outside the lock
  std::unique_lock lock(mu_);
  writeTicket* t = newTicket(lock);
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
  if (!writer_.joinable()) {
    writer_ = std::jthread([this](std::stop_token stop) { writeBatch(stop); });
  } else if (head_ == t) {
    cv_.notify_one();
  }
  if (enqueue_only) {
    unref(t);
    return static_cast<writeTicket*>(nullptr);
  }
  return t;
}

Status WriterList::wait(const context::Context& ctx, writeTicket* t,
                        const std::shared_ptr<Signal>& timeout) {
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    done = t->done;
  }
  std::shared_ptr<Signal> ended = ctx.Done();
  const size_t first =
      Signal::WaitAny({done.get(), timeout.get(), ended.get()});
  std::lock_guard lock(mu_);
  if (first == 0) {
    Status err = t->err;
    unref(t);
    return err;
  }
  t->timeout = true;
  const bool started = t->started;
  // Our share of the bytes; the writer task keeps its own while it writes.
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
  t->err = OkStatus();
  t->ctx = context::Context();
  t->w = nullptr;
  t->next = free_;
  free_ = t;
}

void WriterList::writeBatch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Parks while the queue is empty; a stop request ends the task only
    // once everything queued has been written or skipped.
    cv_.wait(lock, stop, [&] { return head_ != nullptr; });
    if (head_ == nullptr) return;
    writeTicket* t = head_;
    head_ = t->next;
    if (head_ == nullptr) tail_ = nullptr;
    t->next = nullptr;
    WritePacket pkt = std::move(t->pkt);
    t->pkt = WritePacket{};
    if (!t->timeout) {
      t->started = true;
      PacketWriter* w = t->w;
      lock.unlock();
      Status err = w->Write(pkt.bytes);
      pkt = WritePacket{};  // the bytes may be freed now
      lock.lock();
      if (!t->timeout) {
        t->err = std::move(err);
        t->done->Close();
      }
    }
    unref(t);
  }
}

}  // namespace qcm::net::rpc
