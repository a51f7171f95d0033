// A loopback TCP proxy for fault tests: it relays every connection to a port
// on 127.0.0.1 byte for byte (TLS passes through untouched) and, once, cuts
// the connection whose client sent a large request: the request reaches the
// server, which acts on it, and the answer is dropped with the connection
// before its first byte reaches the client.
//
// A request counts as large when the client sent at least `min_request`
// bytes since the server last sent anything; smaller requests and their
// answers pass.
//
// Thread-safety: one thread per connection plus the acceptor; the public
// methods may be called from any thread.
#ifndef QCM_TOOLS_MAILSERVICE_EMULATOR_DROPPING_PROXY_H_
#define QCM_TOOLS_MAILSERVICE_EMULATOR_DROPPING_PROXY_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::tools::mailservice_emulator {

class DroppingProxy {
 public:
  static StatusOr<std::unique_ptr<DroppingProxy>> Start(int upstream_port,
                                                        size_t min_request);
  // Stops accepting, closes every connection and joins the threads.
  ~DroppingProxy();
  DroppingProxy(const DroppingProxy&) = delete;
  DroppingProxy& operator=(const DroppingProxy&) = delete;

  int port() const { return port_; }
  // Answers dropped so far (0 or 1).
  int dropped() const { return dropped_.load(); }

 private:
  DroppingProxy(int listen_fd, int port, int upstream_port, size_t min_request);
  void Accept(std::stop_token stop);
  void Relay(std::stop_token stop, int client, int server);

  const int listen_fd_;
  const int port_;
  const int upstream_port_;
  const size_t min_request_;
  std::atomic<int> dropped_{0};
  std::mutex mu_;
  std::vector<std::jthread> relays_;  // guarded by mu_
  std::jthread acceptor_;             // last: stopped and joined first
};

}  // namespace qcm::tools::mailservice_emulator

#endif  // QCM_TOOLS_MAILSERVICE_EMULATOR_DROPPING_PROXY_H_
