// The in-house RPC side of the session agent's service, shared by both
// protocol versions: the server interfaces, the server stream handed to a
// server, the stream handler placed in the service description, and the
// description itself. A version instantiates these with its own message
// types (see security/yolvar/q2v/proto and .../proto/v2).
//
// A server is handed to the stream handler as a std::any holding one of
// three kinds: a Server* (in-house form), a GRPCServer* (gRPC form) or a
// SetUpSessionFunc. Anything else stops the process: it is a programming
// error of the code that registered the server.
#ifndef QCM_SECURITY_YOLVAR_Q2V_STUBS_INHOUSE_H_
#define QCM_SECURITY_YOLVAR_Q2V_STUBS_INHOUSE_H_

#include <any>
#include <functional>
#include <string>

#include "base/log/log.h"
#include "context/context.h"
#include "net/rpc/desc.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "security/yolvar/q2v/stubs/typename.h"
#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::stubs {

// The names that tell the versions apart.
struct VersionInfo {
  const char* filename;      // schema file of the service
  const char* full_name;     // q2v.proto[.v2].Q2VService
  const char* package_name;  // q2v.proto[.v2]
  const char* server_required_security_level;  // "" for the default
  const char* handler_type;       // type token of the in-house server
  const char* grpc_handler_type;  // type token of the gRPC-form server
};

inline constexpr char kServiceName[] = "Q2VService";
inline constexpr char kMethodName[] = "SetUpSession";

// The stream as a gRPC-form server sees it.
template <typename Req, typename Resp>
class GRPCServerStream {
 public:
  virtual ~GRPCServerStream() = default;
  virtual const ::qcm::context::Context& Context() const = 0;
  // The next request, or the stream's error once the peer has closed.
  virtual StatusOr<Req> Recv() = 0;
  virtual Status Send(const Resp& m) = 0;
};

// The stream as an in-house server sees it: the framework stream's
// operations plus typed sends and receives.
template <typename Req, typename Resp>
class ServerStream : public GRPCServerStream<Req, Resp> {
 public:
  virtual void Abort(const Status& error) = 0;
  virtual void AddRecvQuota(int64_t count) = 0;
  virtual Status CloseSend() = 0;
  virtual bool IsQuotaBytes() const = 0;
  virtual Status NonBlockingSend(const Resp& m) = 0;
  virtual Status NonBlockingSendProto(const google::protobuf::Message& m) = 0;
  virtual net::rpc::rpctypes::PeerInfo Peer() const = 0;
  virtual Status RecvProto(google::protobuf::Message* m) = 0;
  virtual Status SendProto(const google::protobuf::Message& m) = 0;
  virtual net::rpc::rpctypes::SendQuotaInfo SendQuota() const = 0;
  virtual void SetRecvQuotaUpdateThreshold(int64_t count) = 0;
  virtual net::rpc::rpctypes::TokenUnit TokenUnit() const = 0;
  // Any message, through SendProto and RecvProto.
  Status SendMsg(const google::protobuf::Message& m) { return SendProto(m); }
  Status RecvMsg(google::protobuf::Message* m) { return RecvProto(m); }
  // Headers and trailers have no meaning on the in-house wire.
  Status SetHeader() { return Status(); }
  Status SendHeader() { return Status(); }
  void SetTrailer() {}
};

template <typename Req, typename Resp>
class Server {
 public:
  virtual ~Server() = default;
  virtual Status SetUpSession(ServerStream<Req, Resp>* stream) = 0;
};

template <typename Req, typename Resp>
class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  virtual Status SetUpSession(GRPCServerStream<Req, Resp>* stream) = 0;
};

template <typename Req, typename Resp>
using SetUpSessionFunc = std::function<Status(ServerStream<Req, Resp>*)>;

// The server stream over the framework's stream. `stream` must outlive it.
template <typename Req, typename Resp>
class FrameworkServerStream final : public ServerStream<Req, Resp> {
 public:
  FrameworkServerStream(::qcm::context::Context ctx,
                        net::rpc::rpctypes::Stream* stream)
      : ctx_(std::move(ctx)), stream_(stream) {}

  const ::qcm::context::Context& Context() const override { return ctx_; }
  StatusOr<Req> Recv() override {
    Req m;
    RETURN_IF_ERROR(stream_->RecvProto(&m));
    return m;
  }
  Status Send(const Resp& m) override { return stream_->SendProto(m); }
  Status NonBlockingSend(const Resp& m) override {
    return stream_->NonBlockingSendProto(m);
  }
  void Abort(const Status& error) override { stream_->Abort(error); }
  void AddRecvQuota(int64_t count) override { stream_->AddRecvQuota(count); }
  Status CloseSend() override { return stream_->CloseSend(); }
  bool IsQuotaBytes() const override { return stream_->IsQuotaBytes(); }
  Status NonBlockingSendProto(const google::protobuf::Message& m) override {
    return stream_->NonBlockingSendProto(m);
  }
  net::rpc::rpctypes::PeerInfo Peer() const override { return stream_->Peer(); }
  Status RecvProto(google::protobuf::Message* m) override {
    return stream_->RecvProto(m);
  }
  Status SendProto(const google::protobuf::Message& m) override {
    return stream_->SendProto(m);
  }
  net::rpc::rpctypes::SendQuotaInfo SendQuota() const override {
    return stream_->SendQuota();
  }
  void SetRecvQuotaUpdateThreshold(int64_t count) override {
    stream_->SetRecvQuotaUpdateThreshold(count);
  }
  net::rpc::rpctypes::TokenUnit TokenUnit() const override {
    return stream_->TokenUnit();
  }

 private:
  ::qcm::context::Context ctx_;
  net::rpc::rpctypes::Stream* stream_;
};

// The stream handler of the description: calls `server` with the wrapped
// stream and returns its result.
template <typename Req, typename Resp>
Status SetUpSessionHandler(const ::qcm::context::Context& ctx,
                           const std::any& server,
                           net::rpc::rpctypes::Stream* stream) {
  FrameworkServerStream<Req, Resp> wrapped(ctx, stream);
  if (auto* f = std::any_cast<SetUpSessionFunc<Req, Resp>>(&server)) {
    return (*f)(&wrapped);
  }
  if (auto* s = std::any_cast<Server<Req, Resp>*>(&server)) {
    return (*s)->SetUpSession(&wrapped);
  }
  if (auto* g = std::any_cast<GRPCServer<Req, Resp>*>(&server)) {
    return (*g)->SetUpSession(&wrapped);
  }
  base::log::Fatalf(
      "invalid server type %s: neither a function, nor a type with a %q method",
      TypeName(server.type()), kMethodName);
}

// The version's description: one stream, no unary method.
template <typename Req, typename Resp>
net::rpc::ServiceDesc MakeServiceDesc(const VersionInfo& v) {
  net::rpc::StreamDesc s;
  s.stream_name = kMethodName;
  s.package_name = v.package_name;
  s.client_message_type = &Req::default_instance();
  s.server_message_type = &Resp::default_instance();
  s.token_unit = "BYTE";
  s.server_required_security_level = v.server_required_security_level;
  s.optional_fields = net::rpc::StreamDesc::kTokenUnitBit;
  if (!s.server_required_security_level.empty()) {
    s.optional_fields |= net::rpc::StreamDesc::kServerRequiredSecurityLevelBit;
  }
  s.handler = &SetUpSessionHandler<Req, Resp>;

  net::rpc::ServiceDesc d;
  d.filename = v.filename;
  d.service_name = kServiceName;
  d.handler_type = v.handler_type;
  d.grpc_handler_type = v.grpc_handler_type;
  d.full_name = v.full_name;
  d.streams.push_back(s);
  return d;
}

}  // namespace qcm::security::yolvar::q2v::stubs

#endif  // QCM_SECURITY_YOLVAR_Q2V_STUBS_INHOUSE_H_
