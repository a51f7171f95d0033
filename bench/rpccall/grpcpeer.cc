/*
 * Start builds the service, binds it and derives the target string that a GrpcClient then dials.
 * Both ends pass their channel settings through ApplyWindow, so equal GrpcWindow values configure
 * them alike. Echo returns the payload in one reply, while Sink drains a stream and answers once
 * with totals that the client checks against what it sent.
 */
#include "rpccall/grpcpeer.h"

#include <unistd.h>

#include <cstdio>

namespace qcm::bench {
namespace {

class Service final : public ::rpcbench::BenchEcho::Service {
  grpc::Status Echo(grpc::ServerContext*, const ::rpc::testecho::EchoRequest* req,
                    ::rpc::testecho::EchoResponse* resp) override {
    resp->set_payload(req->payload());
    return grpc::Status::OK;
  }

  // Replies only after the client half-closes: three 100-byte messages give seq 3 and executions
  // 300. The count travels as an int32, which bounds the length of a stream.
  grpc::Status Sink(grpc::ServerContext*,
                    grpc::ServerReaderWriter<::rpc::testecho::EchoResponse,
                                             ::rpc::testecho::EchoRequest>* s) override {
    ::rpc::testecho::EchoRequest req;
    int64_t n = 0, bytes = 0;
    while (s->Read(&req)) {
      ++n;
      bytes += static_cast<int64_t>(req.payload().size());
    }
    ::rpc::testecho::EchoResponse out;
    out.set_seq(static_cast<int32_t>(n));
    out.set_executions(bytes);
    s->Write(out);
    return grpc::Status::OK;
  }
};

// Takes a setter because the server builder and the client's ChannelArguments name theirs
// differently. The -1 lifts gRPC's limit on received message size.
template <typename Args>
void ApplyWindow(GrpcWindow w, Args&& set) {
  set(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  if (w.window > 0) {
    set(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    set(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, w.window);
  }
}

}  // namespace

std::unique_ptr<GrpcServer> GrpcServer::Start(Transport t, GrpcWindow w) {
  std::unique_ptr<GrpcServer> s(new GrpcServer());
  s->service_ = std::make_unique<Service>();
  grpc::ServerBuilder b;
  int port = 0;
  if (t == Transport::kTcp) {
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  } else {
    s->unix_path_ = TempSocketPath("grpc");
    b.AddListeningPort("unix:" + s->unix_path_, grpc::InsecureServerCredentials());
  }
  ApplyWindow(w, [&](const char* k, int v) { b.AddChannelArgument(k, v); });
  b.RegisterService(s->service_.get());
  s->server_ = b.BuildAndStart();
  // The chosen TCP port is known only after BuildAndStart; a unix socket reports none, so port
  // stays 0 there.
  if (!s->server_ || (t == Transport::kTcp && port == 0)) {
    std::fprintf(stderr, "grpc server: cannot listen (%s)\n", TransportName(t));
    return nullptr;
  }
  s->target_ = t == Transport::kTcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + s->unix_path_;
  return s;
}

// Shutdown comes first because running handlers still use service_, which is declared before
// server_ and so destroyed after it.
GrpcServer::~GrpcServer() {
  if (server_) server_->Shutdown();
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

GrpcClient::GrpcClient(const std::string& target, GrpcWindow w,
                       std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  grpc::ChannelArguments args;
  ApplyWindow(w, [&](const char* k, int v) { args.SetInt(k, v); });
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  stub_ = ::rpcbench::BenchEcho::NewStub(channel_);
}

// Replies land in the shared resp_, so calls on one client must not overlap.
bool GrpcClient::Echo(const ::rpc::testecho::EchoRequest& req) {
  grpc::ClientContext ctx;
  if (timeout_.count() > 0)
    ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
  const grpc::Status st = stub_->Echo(&ctx, req, &resp_);
  if (!st.ok()) {
    std::fprintf(stderr, "grpc echo: %s\n", st.error_message().c_str());
    return false;
  }
  return resp_.payload().size() == req.payload().size();
}

bool GrpcClient::Sink(uint64_t n, const std::string& payload) {
  grpc::ClientContext ctx;
  auto s = stub_->Sink(&ctx);
  req_.set_payload(payload);
  for (uint64_t i = 0; i < n; ++i) {
    // A failed write means the stream is broken; Finish below still runs to fetch the reason.
    if (!s->Write(req_)) break;
  }
  // Ends the server's read loop; without it both sides would wait on each other.
  s->WritesDone();
  const bool got = s->Read(&resp_);
  const grpc::Status st = s->Finish();
  if (!st.ok()) {
    std::fprintf(stderr, "grpc sink: %s\n", st.error_message().c_str());
    return false;
  }
  return got && static_cast<uint64_t>(resp_.seq()) == n;
}

}  // namespace qcm::bench
