/*
 * Moves bytes over plain loopback sockets to give the RPC rows a baseline. RawServer::Start binds
 * and listens, then the constructor starts a thread that accepts a connection and runs ServeEcho
 * or ServeSink on it until the client closes or an error occurs. RawConnect makes the client's
 * socket, and RawEcho and RawSink speak the matching protocols, so the server's mode must fit the
 * call used. The listening socket, the current connection and the stop request are what the
 * destructor uses to end the thread.
 */
#include "rpccall/rawpeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qcm::bench {
namespace {

// Larger messages are refused: the echo server never allocates without
// bound on a peer's word.
constexpr uint32_t kMaxEcho = 64u << 20;

// Turns off Nagle's algorithm, which could hold back a small write while earlier data is
// unacknowledged and so distort latencies.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

const char* TransportName(Transport t) { return t == Transport::kTcp ? "tcp" : "unix"; }

std::string TempSocketPath(const char* tag) {
  // Atomic, so threads starting servers at once still get distinct paths.
  static std::atomic<int> seq{0};
  return std::string("/tmp/qcm-rpcbench-") + tag + "-" + std::to_string(getpid()) + "-" +
         std::to_string(seq++) + ".sock";
}

bool ReadFull(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero is end of stream: the peer closed before all n bytes came.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that would
    // kill the process.
    const ssize_t r = send(fd, c, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

// The length prefix and the payload in one system call when they fit, so a
// small message is one segment.
bool WriteMessage(int fd, const char* data, uint32_t len) {
  char hdr[4];
  // Copied in host byte order, which is the little-endian wire format on a little-endian machine.
  std::memcpy(hdr, &len, 4);
  iovec iov[2] = {{hdr, 4}, {const_cast<char*>(data), len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  const ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
  if (r < 0) return false;
  const size_t sent = static_cast<size_t>(r);
  // sendmsg may stop anywhere. With len 100, sent = 2 leaves 2 header bytes and the whole payload;
  // sent = 54 leaves the 50 bytes from data + 50.
  if (sent < 4) return WriteFull(fd, hdr + sent, 4 - sent) && WriteFull(fd, data, len);
  return WriteFull(fd, data + (sent - 4), len - (sent - 4));
}

void ServeEcho(int fd) {
  std::vector<char> buf;
  for (;;) {
    uint32_t len = 0;
    // The length is checked before the buffer grows, and an oversized one ends the connection.
    if (!ReadFull(fd, &len, 4) || len > kMaxEcho) return;
    // The buffer never shrinks, so once it has held the largest message, later ones need no
    // allocation.
    if (buf.size() < len) buf.resize(len);
    if (!ReadFull(fd, buf.data(), len) || !WriteMessage(fd, buf.data(), len)) return;
  }
}

void ServeSink(int fd) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    uint64_t total = 0;
    if (!ReadFull(fd, &total, 8)) return;
    while (total > 0) {
      // Capped at what remains, so a read never swallows the start of the next total.
      const ssize_t r = read(fd, buf.data(), std::min<uint64_t>(total, buf.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      total -= static_cast<uint64_t>(r);
    }
    // Sent only after the last byte is read; a total of 0 is acknowledged at once.
    const char ack = 1;
    if (!WriteFull(fd, &ack, 1)) return;
  }
}

}  // namespace

std::unique_ptr<RawServer> RawServer::Start(Transport t, Mode mode) {
  int fd = -1;
  std::string addr;
  int port = 0;
  if (t == Transport::kTcp) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Port 0 in the zeroed address lets the kernel choose; getsockname then writes the chosen port
    // back into sa.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("raw tcp listen");
      if (fd >= 0) close(fd);
      return nullptr;
    }
    port = ntohs(sa.sin_port);
    addr = "127.0.0.1:" + std::to_string(port);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = TempSocketPath("raw");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", addr.c_str());
    // bind fails if the path already exists, so a leftover file is removed first.
    unlink(addr.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 8) != 0) {
      std::perror("raw unix listen");
      if (fd >= 0) close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<RawServer>(new RawServer(t, mode, fd, std::move(addr), port));
}

RawServer::RawServer(Transport t, Mode mode, int lfd, std::string addr, int port)
    : transport_(t), mode_(mode), lfd_(lfd), addr_(std::move(addr)), port_(port) {
  // Started in the body, once the members serve uses, including the mutex and conn_, are
  // initialized.
  task_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

RawServer::~RawServer() {
  // The stop request must precede the shutdowns, which wake a thread blocked in accept4 or in a
  // read. The listening descriptor is closed only after the join, so its number cannot be reused
  // while the thread may still pass it to accept4.
  task_.request_stop();
  shutdown(lfd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
  }
  task_.join();
  close(lfd_);
  if (transport_ == Transport::kUnix) unlink(addr_.c_str());
}

void RawServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked under the same lock the destructor takes: either this sees the stop, or the
      // destructor sees conn_ and shuts it down. Without the check, a connection accepted during
      // destruction could block the join.
      if (stop.stop_requested()) {
        close(fd);
        return;
      }
      conn_ = fd;
    }
    if (transport_ == Transport::kTcp) NoDelay(fd);
    if (mode_ == Mode::kEcho) {
      ServeEcho(fd);
    } else {
      ServeSink(fd);
    }
    // conn_ is cleared and the descriptor closed under one lock, so the destructor cannot shut
    // down a number that has since been reused.
    std::lock_guard<std::mutex> l(mu_);
    conn_ = -1;
    close(fd);
  }
}

int RawConnect(const RawServer& s) {
  int fd = -1;
  int rc = -1;
  if (s.transport() == Transport::kTcp) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(s.port()));
    if (fd >= 0) rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) NoDelay(fd);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", s.addr().c_str());
    if (fd >= 0) rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // rc stays -1 when socket() failed, so this covers both failures.
  if (rc != 0) {
    std::perror("raw connect");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool RawEcho(int fd, const std::string& payload, std::string* back) {
  if (!WriteMessage(fd, payload.data(), static_cast<uint32_t>(payload.size()))) return false;
  uint32_t len = 0;
  if (!ReadFull(fd, &len, 4) || len > kMaxEcho) return false;
  // Sized by the server's prefix, not by the payload, so a caller wanting equal lengths must
  // compare them.
  back->resize(len);
  return ReadFull(fd, back->data(), len);
}

bool RawSink(int fd, uint64_t total, size_t chunk) {
  static const std::string kChunkBytes(size_t{4} << 20, 'x');
  // A chunk of 0 or above 4 MiB becomes 4 MiB, the size of the shared filler, so no write runs
  // past its end.
  if (chunk == 0 || chunk > kChunkBytes.size()) chunk = kChunkBytes.size();
  if (!WriteFull(fd, &total, 8)) return false;
  while (total > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(total, chunk));
    if (!WriteFull(fd, kChunkBytes.data(), n)) return false;
    total -= n;
  }
  char ack = 0;
  // Waiting for the answer makes a timed call cover the server's reading, not just the copy into
  // socket buffers.
  return ReadFull(fd, &ack, 1);
}

}  // namespace qcm::bench
