/*
 * Relays TCP connections on the loopback address and cuts one of them at a chosen moment. Start
 * binds a listening socket and the acceptor thread runs Accept, which opens an upstream connection
 * for a client and hands both sockets to a thread running Relay. The relays share the dropped_
 * flag, so one of them at most discards an answer. Threads poll with a short timeout so that the
 * destructor can stop and join them.
 */
#include "mailservice-emulator/dropping_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qcm::tools::mailservice_emulator {
namespace {

// Bounds how long an idle thread waits before it looks at its stop token again.
constexpr int kPollMs = 50;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of `data`; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

StatusOr<std::unique_ptr<DroppingProxy>> DroppingProxy::Start(
    int upstream_port, size_t min_request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Status::New(std::string("socket: ") + std::strerror(errno));
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into `a`.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is built before close, which may change errno.
    Status s = Status::New(std::string("listen: ") + std::strerror(errno));
    ::close(fd);
    return s;
  }
  return std::unique_ptr<DroppingProxy>(
      new DroppingProxy(fd, ntohs(a.sin_port), upstream_port, min_request));
}

DroppingProxy::DroppingProxy(int listen_fd, int port, int upstream_port,
                             size_t min_request)
    : listen_fd_(listen_fd),
      port_(port),
      upstream_port_(upstream_port),
      min_request_(min_request),
      acceptor_([this](std::stop_token stop) { Accept(stop); }) {}

DroppingProxy::~DroppingProxy() {
  // The acceptor ends first, so no relay can be added after the vector is swapped out.
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> relays;
  {
    std::lock_guard<std::mutex> lock(mu_);
    relays.swap(relays_);
  }
  relays.clear();  // stops and joins each
  ::close(listen_fd_);
}

void DroppingProxy::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(upstream_port_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    relays_.emplace_back([this, client, server](std::stop_token s) {
      Relay(s, client, server);
    });
  }
}

void DroppingProxy::Relay(std::stop_token stop, int client, int server) {
  size_t request = 0;  // client bytes since the server last sent
  char buf[64 << 10];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    // Hang-up and error events count too: recv then returns 0 or less and the loop ends.
    if (p[0].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(server, buf, static_cast<size_t>(n))) break;
      request += static_cast<size_t>(n);
    }
    if (p[1].revents != 0) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      int none = 0;
      // With min_request 1000, client chunks of 600 and 500 make 1100, so the first answer wins
      // the exchange from 0 to 1 and is discarded; later large requests find 1 and pass.
      if (request >= min_request_ && dropped_.compare_exchange_strong(none, 1))
        break;
      if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
      request = 0;
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace qcm::tools::mailservice_emulator
