// Running a function on the operating-system descriptor of a network
// connection.
//
// A connection that owns a socket offers raw access to it through FdSource;
// a connection that wraps another (a secure channel over a socket, a counting
// decorator) names the one it holds through ConnWrapper. Apply follows the
// wrappers down to a descriptor.
//
// Thread-safety: Apply holds no lock of its own; a SocketConn keeps its
// descriptor open while a Control function runs, and Close waits for it.
#ifndef QCM_NET_UTIL_CONNFD_CONNFD_H_
#define QCM_NET_UTIL_CONNFD_CONNFD_H_

#include <functional>
#include <shared_mutex>

#include "util/task/status/status.h"

namespace qcm::net::util::connfd {

// A network connection.
class Conn {
 public:
  virtual ~Conn() = default;
};

// Raw access to the descriptor of a socket connection.
class FdSource {
 public:
  virtual ~FdSource() = default;
  // Runs `fn` once with the descriptor, which stays valid while `fn` runs.
  // Returns an error of the access itself (a closed connection) without
  // running `fn`.
  virtual Status Control(const std::function<void(int fd)>& fn) = 0;
};

// A connection that holds another connection.
class ConnWrapper {
 public:
  virtual ~ConnWrapper() = default;
  // The held connection, or null when there is none (yet). It stays owned by
  // the wrapper.
  virtual Conn* WrappedConn() const = 0;
};

// Runs `fn` with the descriptor of `conn`: directly for an FdSource (the
// access error first, else `fn`'s result), through the held connection for
// a ConnWrapper. Otherwise, or when a wrapper holds nothing, the error
// "cannot obtain fd from net.Conn of type T" with T the demangled type name
// of the connection being examined.
Status Apply(Conn& conn, const std::function<Status(int fd)>& fn);

// A TCP, UDP or unix-domain socket connection that owns its descriptor.
class SocketConn final : public Conn, public FdSource {
 public:
  // Takes ownership of `fd`.
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { Close(); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Status Control(const std::function<void(int fd)>& fn) override;
  // Closes the descriptor once a running Control has finished; idempotent.
  void Close();

 private:
  std::shared_mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
};

}  // namespace qcm::net::util::connfd

#endif  // QCM_NET_UTIL_CONNFD_CONNFD_H_
