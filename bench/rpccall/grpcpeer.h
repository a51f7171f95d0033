// gRPC's side of the RPC benchmarks: the sync BenchEcho server (unary echo
// and a one-way sink stream) and a client on one channel, i.e. one HTTP/2
// connection.
#ifndef QCM_BENCH_RPCCALL_GRPCPEER_H_
#define QCM_BENCH_RPCCALL_GRPCPEER_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "benchecho.grpc.pb.h"
#include "rpccall/rawpeer.h"

namespace qcm::bench {

// Window settings of both ends. `window` 0 keeps gRPC's defaults (an
// adaptive window probed from the bandwidth-delay product); otherwise the
// adaptive probe is off and each stream's receive window is `window` bytes.
struct GrpcWindow {
  int window = 0;
};

class GrpcServer {
 public:
  // Serves BenchEcho on 127.0.0.1 (any port) or a fresh unix socket;
  // nullptr (after printing why) when it cannot listen.
  static std::unique_ptr<GrpcServer> Start(Transport t, GrpcWindow w = {});
  ~GrpcServer();

  // The channel target a client dials.
  const std::string& target() const { return target_; }

 private:
  GrpcServer() = default;
  std::unique_ptr<::rpcbench::BenchEcho::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::string unix_path_;
};

class GrpcClient {
 public:
  // Calls time out after `timeout` (0: none).
  GrpcClient(const std::string& target, GrpcWindow w = {},
             std::chrono::milliseconds timeout = {});

  // One unary echo of `req`; false when the call fails or the echo's
  // payload differs in size.
  bool Echo(const ::rpc::testecho::EchoRequest& req);
  // One sink stream: `n` messages of `payload`, then the server's count;
  // false when the stream fails or the count is wrong.
  bool Sink(uint64_t n, const std::string& payload);

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::rpcbench::BenchEcho::Stub> stub_;
  ::rpc::testecho::EchoRequest req_;
  ::rpc::testecho::EchoResponse resp_;
};

}  // namespace qcm::bench

#endif  // QCM_BENCH_RPCCALL_GRPCPEER_H_
