// Our side of the RPC benchmarks: the in-house test peer serving the Echo
// service in process, and a Client on a channel with one address
// connection to it.
#ifndef QCM_BENCH_RPCCALL_OURPEER_H_
#define QCM_BENCH_RPCCALL_OURPEER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/rpc/client.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testpeer/testpeer.h"
#include "rpccall/rawpeer.h"

namespace qcm::bench {

// Registers the RPC package (flags, log, hooks) once per process.
void InitOurs();

class OurServer {
 public:
  // Serves Echo on 127.0.0.1 (any port) or a fresh unix socket; nullptr
  // (after printing why) when it cannot listen.
  static std::unique_ptr<OurServer> Start(Transport t);
  // Stops the peer and removes its unix socket.
  ~OurServer();
  // From now on every bidirectional Echo stream of this process's peers
  // reads what the client sends until it closes its side, then answers
  // once: `seq` the number of messages, `executions` their payload bytes
  // (what gRPC's Sink does in the same run).
  static void ServeSinkStreams();
  // "tcp:127.0.0.1:PORT" or "unix:PATH".
  const std::string& addr() const { return peer_->Addr(); }

 private:
  std::unique_ptr<::qcm::net::rpc::testpeer::TestPeer> peer_;
  std::string unix_path_;
};

class OurClient {
 public:
  // A channel to `addr` (as OurServer::addr gives it) whose calls time out
  // after `timeout` (0: none); nullptr (after printing why) when the address
  // does not parse.
  static std::unique_ptr<OurClient> Dial(
      const std::string& addr, std::chrono::milliseconds timeout = {});
  ~OurClient();

  // One unary Echo call of `req`; false when the call fails or the echo's
  // payload differs in size.
  bool Echo(const ::rpc::testecho::EchoRequest& req);

  // One stream of the Echo stream `stream` ("BidiMessage", "BidiByte")
  // with a window of `window` tokens both ways (0: the description's):
  // `n` messages of `payload`, then the server's count (see
  // OurServer::ServeSinkStreams); false when the stream fails, takes over
  // a minute, or the count is wrong.
  bool Sink(std::string_view stream, int64_t window, uint64_t n, const std::string& payload);

 private:
  std::shared_ptr<::qcm::net::rpc::ClientConn> cc_;
  ::qcm::net::rpc::Client client_;
  ::rpc::testecho::EchoRequest req_;
  ::rpc::testecho::EchoResponse reply_;
};

}  // namespace qcm::bench

#endif  // QCM_BENCH_RPCCALL_OURPEER_H_
