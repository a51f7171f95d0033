// The writer list of a framed connection: many tasks write packets to one
// socket without interleaving them and without holding a lock across the
// socket write. Every write becomes a ticket in a first-in, first-out
// queue, written strictly in queue order; each writing task waits for its
// own ticket, giving up at its time-out signal or when its context ends.
//
// Who writes: when no write is under way, the task that comes to wait for
// its ticket writes the queue itself, every packet queued so far in one
// vectored write that does not wait for the socket (PacketWriter::WriteNow).
// What the socket does not take at once, and whatever queues up while the
// list's writer task is busy, goes to that task, which writes one packet at
// a time and waits for the socket. So an idle connection's write costs no
// hand-off between tasks, and a waiter never sits in a socket write past
// its time-out.
//
// A ticket shares ownership of its packet's bytes (WritePacket::keep and
// keepTail) until the writer task is done with them: a waiter that gives up
// while its packet is on the socket drops only its own reference.
//
// The writer task starts with the first hand-off and then parks until the
// next; Close (and the destructor) stops it once the queue is drained, so
// the connection must make pending socket writes fail (close or shut down
// the socket) for Close to return at once. When the system refuses the
// writer task (a process or task limit), the queued packets and every later
// one fail with that refusal (RPC code 5, "rpc: cannot start a task: ...")
// and their writers are shut down for writing (PacketWriter::ShutdownWrite),
// since a packet may be on the wire in part; a list made to end its
// connections ends them both ways (PacketWriter::Shutdown).
//
// Thread-safety: all operations may be called from any task; `mu_` guards the
// queue and the tickets and is never held during a socket write.
#ifndef QCM_NET_RPC_WRITERLIST_H_
#define QCM_NET_RPC_WRITERLIST_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context/context.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Packet bytes and the owner of the storage `bytes` points into. A packet
// may go on in bytes of storage of their own (`tail`, owned through
// `keepTail`): a payload that several packets share, written after
// `bytes` without being copied next to them; the packet's own bytes that
// follow it (`trailer`, in the storage `keep` owns) are written last.
struct WritePacket {
  WritePacket() = default;
  WritePacket(std::shared_ptr<const void> keep, std::string_view bytes,
              std::shared_ptr<const void> keepTail = nullptr,
              std::string_view tail = {}, std::string_view trailer = {})
      : keep(std::move(keep)),
        bytes(bytes),
        keepTail(std::move(keepTail)),
        tail(tail),
        trailer(trailer) {}

  std::shared_ptr<const void> keep;
  std::string_view bytes;
  std::shared_ptr<const void> keepTail;
  std::string_view tail;
  std::string_view trailer;

  // The most pieces a packet has.
  static constexpr size_t kMaxPieces = 3;

  size_t size() const { return bytes.size() + tail.size() + trailer.size(); }
  // The pieces of the packet from byte `from` on, empty ones left out;
  // answers how many it stored in `out` (at most kMaxPieces).
  size_t piecesFrom(size_t from, std::string_view* out) const;
};

// Where a list writes: the connection's read/write watcher, which also
// stamps the last-write time.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Writes all of `bytes`; an error when that failed.
  virtual ::qcm::Status Write(std::string_view bytes) = 0;
  // Writes as much of `parts`, in order, as the socket takes without
  // waiting: the bytes written (0 when it would wait), or an error. The
  // default takes nothing, so every packet goes through the writer task.
  virtual ::qcm::StatusOr<size_t> WriteNow(
      std::span<const std::string_view> parts) {
    return size_t{0};
  }
  // Makes the write under way, and every later one, fail at once however
  // little the peer reads (a socket is shut down for writing; its reading
  // is left alone). The default does nothing.
  virtual void ShutdownWrite() {}
  // ShutdownWrite, and the connection's reader sees its end too (a socket
  // is shut down both ways). The default is ShutdownWrite.
  virtual void Shutdown() { ShutdownWrite(); }
};

// "timeout waiting to write": the time limit or context ended before the
// packet's write began; nothing of it reached the socket.
const Status& ErrTimeoutWaitingToWrite();
// "timeout while writing": it ended while the packet was being written; the
// packet may be on the wire in part or in full.
const Status& ErrTimeoutWhileWriting();
// "use of closed network connection": the list was closed before the
// packet was queued; nothing of it reached the socket.
const Status& ErrWriterClosed();

class WriterList {
 public:
  // One queued write. Its fields belong to the list (guarded by its mutex).
  struct writeTicket;

  // `endsConnections`: a writer task the system refuses ends the writers'
  // connections both ways rather than their writing alone (a server's
  // connection, where reading on would only run calls no answer can leave).
  explicit WriterList(bool endsConnections = false);
  WriterList(const WriterList&) = delete;  // embedded in its connection
  WriterList& operator=(const WriterList&) = delete;
  // Close().
  ~WriterList();

  // Ends the list: what is queued is written (or skipped, or fails), the
  // writer task is joined, and later writes fail with ErrWriterClosed
  // (enqueue-only ones are dropped). When it returns, no PacketWriter is
  // used by the list any more. A socket write the peer does not take holds
  // it until the socket is shut down.
  void Close();

  // Queues `pkt` for `w` and waits for its write; answers the write's error
  // or a time-out error (`timeout` null never fires; `ctx`'s end counts as
  // a time-out too). An empty packet writes nothing and answers OK.
  Status Write(const context::Context& ctx, PacketWriter* w, WritePacket pkt,
               std::shared_ptr<Signal> timeout);

  // Queues `pkt` for `w` without waiting; the outcome is not reported.
  void EnqueueWrite(PacketWriter* w, WritePacket pkt);

  // Queues the packet. Answers a ticket to pass to `wait` (null for an
  // empty packet or enqueue-only), or ErrTimeoutWaitingToWrite when
  // `timeout` is already closed or `ctx` already done. `w` must stay valid
  // until the packet is written or skipped.
  StatusOr<writeTicket*> write(const context::Context& ctx, PacketWriter* w,
                               WritePacket pkt,
                               const std::shared_ptr<Signal>& timeout,
                               bool enqueue_only);

  // Waits for the first of: the ticket's write, `timeout`, the end of
  // `ctx`; then releases the ticket. Answers the write's error or the
  // time-out error that says whether the write had begun.
  Status wait(const context::Context& ctx, writeTicket* t,
              const std::shared_ptr<Signal>& timeout);

 private:
  // Who is writing the queue.
  enum class writerKind { kNone, kCaller, kTask };

  writeTicket* newTicket(std::unique_lock<std::mutex>& lock);
  void unref(writeTicket* t);
  // Stores a ticket's result and wakes its waiter (unless it gave up).
  void finish(writeTicket* t, Status err);
  // Takes the head ticket off the queue and drops the writer's reference.
  void popHead();
  // The calling task writes the queue without waiting for the socket
  // (writer_kind_ is kNone); leaves the rest to the writer task.
  void writeNow(std::unique_lock<std::mutex>& lock);
  // writeNow, then wakes a Close waiting for it.
  void writeNowAndTell(std::unique_lock<std::mutex>& lock);
  // Hands the queue to the writer task, starting it on first use.
  void handOff();
  // Puts the first `n` queued packets that a caller's write left wholly
  // unwritten back to not started, so that a waiter who gives up later
  // still has its packet skipped.
  void unstart(size_t n);
  void writeBatch(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;  // wakes the writer task
  // Wakes Close when a caller stopped writing the queue itself.
  std::condition_variable caller_done_;
  const bool endsConnections_;
  bool closed_ = false;             // guarded by mu_
  writeTicket* head_ = nullptr;     // guarded by mu_; the queue
  writeTicket* tail_ = nullptr;     // guarded by mu_
  writeTicket* free_ = nullptr;     // guarded by mu_; linked through next
  writerKind writer_kind_ = writerKind::kNone;         // guarded by mu_
  std::vector<std::unique_ptr<writeTicket>> tickets_;  // guarded by mu_
  std::jthread writer_;  // guarded by mu_; started by the first hand-off
  // Why the writer task could not start; every write fails with it then.
  Status failed_;  // guarded by mu_
};

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_WRITERLIST_H_
