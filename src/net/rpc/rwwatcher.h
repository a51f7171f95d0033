// connReadWriteWatcher: the socket of a framed connection as the packet
// reader and writer see it. Reads go through the connection's buffered
// reader (4096 bytes, shared with the handshake, which reads the switch
// response from it directly); every
// successful read and write stamps the time (whole seconds, atomic) that the
// health checker watches. At -v=3 each read, write and close is logged with
// its byte count and error, never with its bytes (which may carry tokens
// and clear payloads).
//
// A deadline (set during the handshake) bounds every read and write through
// poll. Close shuts the socket down, which wakes a blocked reader; the
// descriptor itself is closed by the destructor, once no task can still be
// reading it (closing under a blocked read races with descriptor reuse).
//
// Thread-safety: one reader task and one writer task at a time (the writer
// list's); Close, the stamps and the deadline may be used from any task.
#ifndef QCM_NET_RPC_RWWATCHER_H_
#define QCM_NET_RPC_RWWATCHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/rpc/framing.h"
#include "net/rpc/handshake.h"
#include "net/rpc/writerlist.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class connReadWriteWatcher final : public ByteSource, public PacketWriter {
 public:
  static constexpr size_t kReadBuffer = 4096;

  // Takes ownership of `fd`; `laddr` and `raddr` name the ends in logs.
  connReadWriteWatcher(int fd, std::string laddr, std::string raddr);
  ~connReadWriteWatcher() override;
  connReadWriteWatcher(const connReadWriteWatcher&) = delete;
  connReadWriteWatcher& operator=(const connReadWriteWatcher&) = delete;

  StatusOr<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::string_view bytes) override;
  StatusOr<size_t> WriteNow(std::span<const std::string_view> parts) override;
  // Shuts the socket down for writing.
  void ShutdownWrite() override;
  // Close: the socket shut down both ways.
  void Shutdown() override { Close().IgnoreError(); }
  // Shuts the socket down in both directions (idempotent).
  Status Close();

  // Bounds every later read and write (0: no bound).
  void setDeadline(std::chrono::steady_clock::time_point d);
  void clearDeadline() { setDeadline({}); }

  // The stamps as seconds since the Unix epoch.
  uint64_t lastReadSeconds() const {
    return lastRead_.load(std::memory_order_relaxed);
  }
  uint64_t lastWriteSeconds() const {
    return lastWrite_.load(std::memory_order_relaxed);
  }
  std::chrono::system_clock::time_point LastRead() const;
  std::chrono::system_clock::time_point LastWrite() const;
  void stampNow();  // both stamps, at init

  int fd() const { return fd_; }
  // The buffered reader over the socket.
  bufReader& buffered() { return buffered_; }

 private:
  // The socket as a byte source whose reads honour the deadline.
  class fdSource final : public ByteSource {
   public:
    explicit fdSource(connReadWriteWatcher* w) : w_(w) {}
    StatusOr<size_t> Read(std::span<uint8_t> buf) override;

   private:
    connReadWriteWatcher* w_;
  };

  // Waits until `fd_` is ready for `events` or the deadline passed.
  Status waitReady(short events);

  const int fd_;
  const std::string laddr_;
  const std::string raddr_;
  fdSource raw_{this};
  bufReader buffered_{&raw_, kReadBuffer};
  std::atomic<uint64_t> lastRead_{0};
  std::atomic<uint64_t> lastWrite_{0};
  std::atomic<int64_t> deadlineNs_{0};  // steady clock; 0: none
  std::atomic<bool> closed_{false};
};

// One vectored send of `parts` on the socket `fd` that does not wait: the
// bytes the socket took (0 when it would have waited), or the error.
StatusOr<size_t> sendNow(int fd, std::span<const std::string_view> parts);

// The text of a socket address ("host:port", "[v6]:port", or the unix
// path); "" when it cannot be read.
std::string localAddrText(int fd);
std::string remoteAddrText(int fd);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_RWWATCHER_H_
