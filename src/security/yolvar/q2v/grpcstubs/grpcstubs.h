// The gRPC side of the session agent's service, shared by both protocol
// versions: server stream wrappers, the service object registered on a
// server under any name, the placeholder server, and the client stub. A
// version instantiates Stubs<Version> with its message types and names
// (see security/yolvar/q2v/proto/q2vgrpc and .../proto/v2/q2vgrpc).
//
// The stubs sit on the runtime's method-level API, so one implementation
// serves the default full name and any other name given at run time.
//
// Thread-safety: a stream is used by one caller at a time; the stubs keep no
// state beyond the wrapped stream.
#ifndef QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPCSTUBS_H_
#define QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPCSTUBS_H_

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "google/protobuf/descriptor.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/impl/codegen/method_handler.h"
#include "grpcpp/impl/codegen/proto_utils.h"
#include "grpcpp/impl/codegen/rpc_service_method.h"
#include "grpcpp/impl/codegen/sync_stream.h"
#include "net/grpcplaceholder/grpcplaceholder.h"
#include "security/yolvar/q2v/grpcstubs/grpc_status.h"
#include "security/yolvar/q2v/stubs/typename.h"
#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::grpcstubs {

inline constexpr char kServiceName[] = "Q2VService";
inline constexpr char kMethodName[] = "SetUpSession";

// The path of the method on the service named `service_name`.
inline std::string MethodPath(std::string_view service_name) {
  return "/" + std::string(service_name) + "/" + kMethodName;
}

// The description of the service under one name.
struct ServiceDescription {
  std::string service_name;
  std::string stream_name = kMethodName;
  bool client_streams = true;
  bool server_streams = true;
  std::string metadata;  // the schema file path
};

// V supplies: Req, Resp, kFullName, kFilename.
template <typename V>
class Stubs {
 public:
  using Req = typename V::Req;
  using Resp = typename V::Resp;

  // The stream as a server sees it.
  class ServerStream {
   public:
    virtual ~ServerStream() = default;
    virtual grpc::ServerContext* Context() = 0;
    // The next request; the stream's error ("EOF" when the client closed
    // its side), never an empty request.
    virtual StatusOr<Req> Recv() = 0;
    virtual Status RecvMsg(google::protobuf::Message* m) = 0;
    virtual Status Send(const Resp& m) = 0;
    virtual Status SendHeader() = 0;
    virtual Status SendMsg(const google::protobuf::Message& m) = 0;
    virtual Status SetHeader(
        const std::multimap<std::string, std::string>& md) = 0;
    virtual void SetTrailer(
        const std::multimap<std::string, std::string>& md) = 0;
  };

  class Server {
   public:
    virtual ~Server() = default;
    virtual grpc::Status SetUpSession(ServerStream* stream) = 0;
  };

  // The wanted type of a placeholder's SetUpSession handler.
  using Handler = std::function<grpc::Status(ServerStream*)>;

  // The runtime's server stream as a ServerStream.
  class WrappedServerStream final : public ServerStream {
   public:
    WrappedServerStream(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<Resp, Req>* stream)
        : ctx_(ctx), stream_(stream) {}
    grpc::ServerContext* Context() override { return ctx_; }
    StatusOr<Req> Recv() override {
      Req m;
      if (!stream_->Read(&m)) return Status::New("EOF");
      return m;
    }
    Status RecvMsg(google::protobuf::Message* m) override {
      ASSIGN_OR_RETURN(Req r, Recv());
      m->CopyFrom(r);
      return Status();
    }
    Status Send(const Resp& m) override {
      if (!stream_->Write(m)) return Status::New("EOF");
      return Status();
    }
    Status SendHeader() override {
      stream_->SendInitialMetadata();
      return Status();
    }
    Status SendMsg(const google::protobuf::Message& m) override {
      Resp r;
      r.CopyFrom(m);
      return Send(r);
    }
    Status SetHeader(
        const std::multimap<std::string, std::string>& md) override {
      for (const auto& [k, v] : md) ctx_->AddInitialMetadata(k, v);
      return Status();
    }
    void SetTrailer(
        const std::multimap<std::string, std::string>& md) override {
      for (const auto& [k, v] : md) ctx_->AddTrailingMetadata(k, v);
    }

   private:
    grpc::ServerContext* ctx_;
    grpc::ServerReaderWriter<Resp, Req>* stream_;
  };

  // The service object for one name: its one bidirectional method calls
  // `server`, which must outlive it.
  class Service final : public grpc::Service {
   public:
    Service(const ServiceDescription& desc, Server* server)
        : path_(MethodPath(desc.service_name)), server_(server) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          path_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
          new grpc::internal::BidiStreamingHandler<Service, Req, Resp>(
              [](Service* self, grpc::ServerContext* ctx,
                 grpc::ServerReaderWriter<Resp, Req>* stream) {
                WrappedServerStream wrapped(ctx, stream);
                return self->server_->SetUpSession(&wrapped);
              },
              this)));
    }

   private:
    std::string path_;  // the runtime keeps a pointer to it
    Server* server_;
  };

  // The description for `service_name`.
  static ServiceDescription Generate(std::string_view service_name) {
    return ServiceDescription{.service_name = std::string(service_name),
                              .metadata = V::kFilename};
  }

  // The description for the default full name.
  static const ServiceDescription& Default() {
    static const ServiceDescription* d =
        new ServiceDescription(Generate(V::kFullName));
    return *d;
  }

  // Registers `server` on `builder` under `service_name`. The returned
  // service must outlive the built server. Stops the process when the
  // schema file named by the description was never registered.
  static std::unique_ptr<grpc::Service> RegisterRenamed(
      grpc::ServerBuilder* builder, Server* server,
      std::string_view service_name) {
    return RegisterRenamedFromFile(builder, server, service_name,
                                   Default().metadata);
  }

  // RegisterRenamed with the schema file given (tests).
  static std::unique_ptr<grpc::Service> RegisterRenamedFromFile(
      grpc::ServerBuilder* builder, Server* server,
      std::string_view service_name, const std::string& file) {
    if (google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            file) == nullptr) {
      base::log::Fatalf("failed to find file %q: schema file not registered",
                        file);
    }
    auto service = std::make_unique<Service>(Generate(service_name), server);
    builder->RegisterService(service.get());
    return service;
  }

  // The placeholder server: answers UNIMPLEMENTED until a handler is set.
  // Handlers are set before it serves.
  class Unimplemented final : public Server,
                              public net::grpcplaceholder::PlaceholderService {
   public:
    Status SetMethodHandler(std::string_view method,
                            std::any handler) override {
      if (method != kMethodName) {
        return Status::New(fmt::Sprintf(
            "Unknown method name for service %q: %q", kServiceName, method));
      }
      auto* h = std::any_cast<Handler>(&handler);
      if (h == nullptr) {
        return Status::New(fmt::Sprintf(
            "Invalid handler type for method %q: %s, want %s", method,
            stubs::TypeName(handler.type()), stubs::TypeName(typeid(Handler))));
      }
      handlers_[std::string(method)] = std::move(*h);
      return Status();
    }
    grpc::Status SetUpSession(ServerStream* stream) override {
      auto it = handlers_.find(kMethodName);
      if (it == handlers_.end()) {
        return grpc::Status(
            grpc::StatusCode::UNIMPLEMENTED,
            fmt::Sprintf("method %q not implemented", kMethodName));
      }
      return it->second(stream);
    }
    bool HasHandler(std::string_view method) const {
      return handlers_.find(method) != handlers_.end();
    }

   private:
    std::map<std::string, Handler, std::less<>> handlers_;
  };

  static std::unique_ptr<net::grpcplaceholder::PlaceholderService>
  NewUnimplemented() {
    return std::make_unique<Unimplemented>();
  }

  // Registers a placeholder under `service_name`; anything but this
  // version's placeholder is a programming error and stops the process.
  static std::unique_ptr<grpc::Service> RegisterUnimplemented(
      grpc::ServerBuilder* builder,
      net::grpcplaceholder::PlaceholderService* placeholder,
      std::string_view service_name) {
    auto* u = dynamic_cast<Unimplemented*>(placeholder);
    if (u == nullptr) {
      base::log::Fatalf("invalid placeholder type %s for service %q",
                        stubs::TypeName(typeid(*placeholder)), service_name);
    }
    return RegisterRenamed(builder, u, service_name);
  }

  // Adds the version's entry to the placeholder table.
  static void AddPlaceholder() {
    net::grpcplaceholder::Add(
        V::kFullName, {.make = &NewUnimplemented,
                       .register_default =
                           [](grpc::ServerBuilder* b,
                              net::grpcplaceholder::PlaceholderService* p) {
                             return RegisterUnimplemented(b, p, V::kFullName);
                           },
                       .register_renamed = &RegisterUnimplemented});
  }

  // The client's stream.
  class ClientStream {
   public:
    ClientStream(std::unique_ptr<grpc::ClientContext> ctx,
                 std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> stream)
        : ctx_(std::move(ctx)), stream_(std::move(stream)) {}
    // Sends one request; once the stream has ended, its error.
    Status Send(const Req& m) {
      if (stream_->Write(m)) return Status();
      return Finish();
    }
    // The next response; once the stream has ended, its error ("EOF" when
    // the server closed it cleanly), never an empty response.
    StatusOr<Resp> Recv() {
      Resp m;
      if (stream_->Read(&m)) return m;
      return Finish();
    }
    Status SendMsg(const google::protobuf::Message& m) {
      Req r;
      r.CopyFrom(m);
      return Send(r);
    }
    Status RecvMsg(google::protobuf::Message* m) {
      ASSIGN_OR_RETURN(Resp r, Recv());
      m->CopyFrom(r);
      return Status();
    }
    Status CloseSend() {
      if (stream_->WritesDone()) return Status();
      return Finish();
    }
    grpc::ClientContext* Context() { return ctx_.get(); }
    const std::multimap<grpc::string_ref, grpc::string_ref>& Header() {
      stream_->WaitForInitialMetadata();
      return ctx_->GetServerInitialMetadata();
    }
    const std::multimap<grpc::string_ref, grpc::string_ref>& Trailer() {
      return ctx_->GetServerTrailingMetadata();
    }

   private:
    Status Finish() {
      if (!finished_.has_value()) {
        grpc::Status st = stream_->Finish();
        finished_ = st.ok() ? Status::New("EOF") : FromGrpcStatus(st);
      }
      return *finished_;
    }

    std::unique_ptr<grpc::ClientContext> ctx_;
    std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> stream_;
    std::optional<Status> finished_;
  };

  // The client of the service named `service_name` over `channel`.
  class Client {
   public:
    explicit Client(std::shared_ptr<grpc::ChannelInterface> channel,
                    std::string service_name = V::kFullName)
        : channel_(std::move(channel)),
          path_(MethodPath(service_name)),
          method_(path_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
                  channel_) {}

    // Opens the stream with `ctx` (its deadline bounds the stream).
    StatusOr<std::unique_ptr<ClientStream>> SetUpSession(
        std::unique_ptr<grpc::ClientContext> ctx) {
      std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> stream(
          grpc::internal::ClientReaderWriterFactory<Req, Resp>::Create(
              channel_.get(), method_, ctx.get()));
      if (stream == nullptr) return Status::New("rpc: could not open stream");
      return std::make_unique<ClientStream>(std::move(ctx), std::move(stream));
    }

    const std::string& path() const { return path_; }

   private:
    std::shared_ptr<grpc::ChannelInterface> channel_;
    std::string path_;  // the method keeps a pointer to it
    grpc::internal::RpcMethod method_;
  };
};

}  // namespace qcm::security::yolvar::q2v::grpcstubs

#endif  // QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPCSTUBS_H_
