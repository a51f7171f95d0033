/*
 * Wraps a socket's reads and writes, recording in whole seconds when each last succeeded and
 * turning errno values into statuses. Blocking transfers in fdSource::Read and Write pass through
 * waitReady before each system call, which is how the deadline from setDeadline takes effect;
 * WriteNow neither waits nor looks at the deadline. Close shuts the connection down but keeps the
 * descriptor, which the destructor releases.
 */
#include "net/rpc/rwwatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {

namespace {

uint64_t nowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Every errno maps to kUnreachable; the operation and the system's text survive only in the
// message, as in "read: Connection reset by peer".
Status errnoStatus(std::string_view op, int err) {
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                              fmt::Sprintf("%s: %s", op, std::strerror(err)));
}

// IPv6 hosts are bracketed to keep their colons apart from the port's, as in "[::1]:80". Families
// not handled here give an empty text.
std::string addrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      return fmt::Sprintf("%s:%d", host, ntohs(a->sin_port));
    }
    case AF_INET6: {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return fmt::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
    }
    case AF_UNIX: {
      const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
      // The length covers the family field as well, so an unnamed socket leaves n at 0 and the
      // text empty. The path need not end in a zero byte, hence the bounded strnlen.
      const size_t n = len > offsetof(sockaddr_un, sun_path)
                           ? len - offsetof(sockaddr_un, sun_path)
                           : 0;
      return std::string(a->sun_path,
                         strnlen(a->sun_path, std::min(n, sizeof a->sun_path)));
    }
    default:
      return "";
  }
}

}  // namespace

connReadWriteWatcher::connReadWriteWatcher(int fd, std::string laddr,
                                           std::string raddr)
    : fd_(fd), laddr_(std::move(laddr)), raddr_(std::move(raddr)) {}

// Closing here and not in Close keeps the descriptor number from being reused for another file
// while this object still holds it.
connReadWriteWatcher::~connReadWriteWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void connReadWriteWatcher::stampNow() {
  const uint64_t s = nowSeconds();
  lastRead_.store(s, std::memory_order_relaxed);
  lastWrite_.store(s, std::memory_order_relaxed);
}

// A default-constructed time point clears the deadline: it is stored as 0, which waitReady takes
// as no deadline.
void connReadWriteWatcher::setDeadline(
    std::chrono::steady_clock::time_point d) {
  deadlineNs_.store(d == std::chrono::steady_clock::time_point{}
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                              d.time_since_epoch())
                              .count(),
                    std::memory_order_relaxed);
}

Status connReadWriteWatcher::waitReady(short events) {
  // Read once per call, so a deadline changed during a wait counts from the next call on.
  const int64_t dl = deadlineNs_.load(std::memory_order_relaxed);
  if (dl == 0) return OkStatus();
  for (;;) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now >= dl) {
      return rpcstatus::NewStatus(rpcstatus::RPCSpace(),
                                  rpcstatus::kUnreachable, "i/o timeout");
    }
    // Rounds up to whole milliseconds: 1 ns left becomes 1 ms. Rounding down would poll with a
    // timeout of 0 and spin until the deadline.
    const int64_t ms = (dl - now + 999999) / 1000000;
    pollfd p{fd_, events, 0};
    const int r =
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    // Errors and hangups also count as ready; the system call that follows reports them.
    if (r > 0) return OkStatus();
    if (r < 0 && errno != EINTR) return errnoStatus("poll", errno);
  }
}

StatusOr<size_t> connReadWriteWatcher::fdSource::Read(std::span<uint8_t> out) {
  for (;;) {
    RETURN_IF_ERROR(w_->waitReady(POLLIN));
    const ssize_t n = ::read(w_->fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errnoStatus("read", errno);
  }
}

StatusOr<size_t> connReadWriteWatcher::Read(std::span<uint8_t> out) {
  StatusOr<size_t> res = buffered_.Read(out);
  // Any successful result counts, including one of zero bytes.
  if (res.ok()) lastRead_.store(nowSeconds(), std::memory_order_relaxed);
  if (::qcm::base::log::V(3)) {
    LOG(INFO) << fmt::Sprintf("%s->%s: Read = %d, %v", laddr_, raddr_,
                              res.ok() ? static_cast<int64_t>(*res) : 0,
                              res.ok() ? Status() : res.status());
  }
  return res;
}

// Sends everything or fails: if 4 of 10 bytes go out, the next round offers the remaining 6. After
// an error some bytes may already be sent, and the status does not say how many. Empty input
// succeeds at once and still updates the write time.
Status connReadWriteWatcher::Write(std::string_view bytes) {
  Status st;
  size_t done = 0;
  while (done < bytes.size()) {
    st = waitReady(POLLOUT);
    if (!st.ok()) break;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      st = errnoStatus("write", errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (st.ok()) lastWrite_.store(nowSeconds(), std::memory_order_relaxed);
  if (::qcm::base::log::V(3)) {
    LOG(INFO) << fmt::Sprintf("%s->%s: Write = %d, %v", laddr_, raddr_,
                              static_cast<int64_t>(done), st);
  }
  return st;
}

StatusOr<size_t> connReadWriteWatcher::WriteNow(
    std::span<const std::string_view> parts) {
  StatusOr<size_t> n = sendNow(fd_, parts);
  // Zero means nothing was sent, so the write time stays as it was.
  if (n.ok() && *n > 0)
    lastWrite_.store(nowSeconds(), std::memory_order_relaxed);
  if (::qcm::base::log::V(3)) {
    LOG(INFO) << fmt::Sprintf("%s->%s: Write = %d, %v", laddr_, raddr_,
                              n.ok() ? static_cast<int64_t>(*n) : 0,
                              n.ok() ? Status() : n.status());
  }
  return n;
}

// Makes one non-blocking attempt and returns the bytes taken, which may be fewer than offered; the
// caller has to send the rest. Zero means there was nothing to send or the socket had no room. At
// most 64 non-empty parts go into one call.
StatusOr<size_t> sendNow(int fd, std::span<const std::string_view> parts) {
  iovec iov[64];
  msghdr mh{};
  mh.msg_iov = iov;
  for (std::string_view p : parts) {
    if (mh.msg_iovlen == std::size(iov)) break;
    // Skipped so that empty parts do not use up the slots.
    if (p.empty()) continue;
    iov[mh.msg_iovlen++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  if (mh.msg_iovlen == 0) return size_t{0};
  for (;;) {
    // MSG_DONTWAIT applies to this call alone, so the descriptor's own blocking mode does not
    // matter.
    const ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return errnoStatus("write", errno);
  }
}

// Ends the sending direction only; data from the peer can still be read.
void connReadWriteWatcher::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

Status connReadWriteWatcher::Close() {
  Status st;
  // The exchange lets just the first call shut the socket down; later calls return OK. ENOTCONN is
  // not an error here, because the connection is already gone.
  if (!closed_.exchange(true) && ::shutdown(fd_, SHUT_RDWR) != 0 &&
      errno != ENOTCONN) {
    st = errnoStatus("close", errno);
  }
  if (::qcm::base::log::V(3)) {
    LOG(INFO) << fmt::Sprintf("%s->%s: Close = %v", laddr_, raddr_, st);
  }
  return st;
}

std::chrono::system_clock::time_point connReadWriteWatcher::LastRead() const {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(lastReadSeconds()));
}

std::chrono::system_clock::time_point connReadWriteWatcher::LastWrite() const {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(lastWriteSeconds()));
}

std::string localAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // The length as updated by the kernel is passed on, since addrText needs it to bound a Unix
  // socket path.
  return addrText(ss, len);
}

std::string remoteAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Also gives an empty text for a socket that is not connected.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss, len);
}

}  // namespace qcm::net::rpc
