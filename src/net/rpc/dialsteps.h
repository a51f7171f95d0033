// The client's dial of one address, step by step: connect, switch, the
// security handshake (noAuth unless a security protocol is named), the
// client options and, above wire version 4, the server's options. Also the
// socket helpers it and the test peer share.
#ifndef QCM_NET_RPC_DIALSTEPS_H_
#define QCM_NET_RPC_DIALSTEPS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/rpc/chanopts.h"
#include "net/rpc/conn.h"
#include "net/rpc/handshake.h"
#include "net/rpc/writerlist.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// A socket's writer: writes everything, retrying short writes and EINTR.
class FdWriter final : public PacketWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;
  StatusOr<size_t> WriteNow(std::span<const std::string_view> parts) override;
  void ShutdownWrite() override;
  void Shutdown() override;

 private:
  int fd_;
};

// Reads a socket until an absolute deadline: a read that would end after
// it fails with "read: i/o timeout", however the bytes trickle in. No
// deadline (the default) waits as long as the socket does.
class DeadlineSource final : public ByteSource {
 public:
  explicit DeadlineSource(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) {
    deadline_ = d;
  }
  StatusOr<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// An address of a stream socket: "tcp:HOST:PORT", "unix:PATH", or
// "HOST:PORT" (TCP).
struct sockAddr {
  bool isUnix = false;
  std::string host;  // TCP host (an IP literal or a name)
  std::string port;
  std::string path;  // unix-domain path

  std::string String() const;  // the "tcp:" or "unix:" form
};
StatusOr<sockAddr> parseSockAddr(std::string_view addr);
// A connected (blocking) socket; errors name the address. The connect
// gives up with "Operation canceled" once `stop` is requested and with
// "Connection timed out" once `deadline` passes (the kernel's own connect
// time-out still applies), both within a few tens of milliseconds. A TCP
// host that is an IP literal is used as it is; a name is looked up on a
// task of its own, which a dial that gives up leaves to finish alone.
StatusOr<int> connectSocket(const sockAddr& a, std::stop_token stop = {},
                            std::optional<std::chrono::steady_clock::time_point>
                                deadline = std::nullopt);
// A listening socket; `bound` receives the address it listens on (a TCP
// port 0 replaced by the chosen one).
StatusOr<int> listenSocket(const sockAddr& a, sockAddr* bound);

struct dialOptions {
  std::string security;  // a channel security name; empty: insecure
  std::string target;    // the channel's target (the address when empty)
  double failureDetectionDelay = 20;
  int timeoutSeconds = 180;  // the handshake's deadline
};

// One dialed connection with the stream under it.
struct dialedConn {
  dialedConn() = default;
  dialedConn(const dialedConn&) = delete;
  dialedConn& operator=(const dialedConn&) = delete;
  ~dialedConn();

  int fd = -1;
  std::unique_ptr<DeadlineSource> src;
  std::unique_ptr<bufReader> reader;
  std::unique_ptr<FdWriter> writer;
  std::unique_ptr<conn> c;
  switchResult versions;
  // A connection-failure status the server sent during the dial.
  std::optional<::RPC_ConnectionFailureStatus> failureStatus;
};

// Dials `addr` through the steps above. Every failure is an RPC status;
// the switch and security set-up fail as UNREACHABLE.
StatusOr<std::unique_ptr<dialedConn>> dialAddress(std::string_view addr,
                                                  const dialOptions& o);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_DIALSTEPS_H_
