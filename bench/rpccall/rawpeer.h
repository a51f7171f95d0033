// Raw socket peers for the RPC benchmarks: the physical limit of one
// loopback connection, with nothing but length prefixes on the wire.
//
//  echo  Each message is a 4-byte little-endian length and that many bytes;
//        the server sends every message straight back.
//  sink  The client sends an 8-byte little-endian total and then that many
//        bytes; the server reads them all and answers with one byte.
//
// A RawServer serves one connection at a time on its own task; the
// destructor shuts the sockets down and joins the task.
#ifndef QCM_BENCH_RPCCALL_RAWPEER_H_
#define QCM_BENCH_RPCCALL_RAWPEER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qcm::bench {

enum class Transport { kTcp, kUnix };
const char* TransportName(Transport t);

// A fresh unix socket path for this process: /tmp/qcm-rpcbench-TAG-PID-N.sock.
std::string TempSocketPath(const char* tag);

class RawServer {
 public:
  enum class Mode { kEcho, kSink };
  // Listens on 127.0.0.1 (any port) or a fresh unix socket path; nullptr
  // (after printing why) when the socket cannot be set up.
  static std::unique_ptr<RawServer> Start(Transport t, Mode mode);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  Transport transport() const { return transport_; }
  // "127.0.0.1:PORT" or the socket path.
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

 private:
  RawServer(Transport t, Mode mode, int lfd, std::string addr, int port);
  void serve(std::stop_token stop);

  const Transport transport_;
  const Mode mode_;
  const int lfd_;
  const std::string addr_;
  const int port_;
  std::mutex mu_;
  int conn_ = -1;  // guarded by mu_
  std::jthread task_;
};

// A connected client socket (TCP_NODELAY on TCP), or -1 after printing why.
int RawConnect(const RawServer& s);

// Sends one echo message of `payload` and reads its echo into `*back`;
// false when the connection failed.
bool RawEcho(int fd, const std::string& payload, std::string* back);

// Sends `total` bytes through a sink in writes of `chunk` bytes and waits
// for the sink's answer; false when the connection failed.
bool RawSink(int fd, uint64_t total, size_t chunk);

// Whole reads and writes on a blocking socket; false on error or EOF.
bool ReadFull(int fd, void* p, size_t n);
bool WriteFull(int fd, const void* p, size_t n);

}  // namespace qcm::bench

#endif  // QCM_BENCH_RPCCALL_RAWPEER_H_
