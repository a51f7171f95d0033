// A client's bidirectional stream: opening the stream call on a channel,
// and the open stream, whose task runs the call's event loop (responses go
// to the stream's receive path) until the call ends.
#ifndef QCM_NET_RPC_CLIENTSTREAM_H_
#define QCM_NET_RPC_CLIENTSTREAM_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "context/context.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "net/rpc/stream.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// The flow-control window a client asks for in place of its description's
// initial tokens, for both directions.
struct streamWindow {
  std::optional<int64_t> tokens;
};

// An open client stream. Several tasks may use it at once. Dropping it
// aborts a stream that has not finished, cancels its call and waits for
// the call's task.
class ClientStream final : public rpctypes::Stream {
 public:
  ClientStream(std::shared_ptr<Call> call, std::shared_ptr<streamImpl> s);
  ~ClientStream() override;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  void Abort(const Status& error) override { s_->Abort(error); }
  void AddRecvQuota(int64_t n) override { s_->AddRecvQuota(n); }
  Status CloseSend() override { return s_->CloseSend(); }
  bool IsQuotaBytes() const override { return s_->IsQuotaBytes(); }
  Status NonBlockingSendProto(const google::protobuf::Message& m) override {
    return s_->NonBlockingSendProto(m);
  }
  rpctypes::PeerInfo Peer() const override { return s_->Peer(); }
  Status RecvProto(google::protobuf::Message* m) override {
    return s_->RecvProto(m);
  }
  Status SendProto(const google::protobuf::Message& m) override {
    return s_->SendProto(m);
  }
  rpctypes::SendQuotaInfo SendQuota() const override { return s_->SendQuota(); }
  void SetRecvQuotaUpdateThreshold(int64_t n) override {
    s_->SetRecvQuotaUpdateThreshold(n);
  }
  rpctypes::TokenUnit TokenUnit() const override { return s_->TokenUnit(); }

  streamImpl& impl() { return *s_; }
  const std::shared_ptr<Call>& call() const { return call_; }
  // Starts the task that runs the call until it ends (OpenStream does).
  // When the stream's tasks cannot start, the call and the stream end at
  // once with the refusal, which is returned (RPC code 5, "rpc: cannot
  // start a task: ...").
  Status run(const std::vector<CallOptionPtr>& opts,
             interceptor::intercept::Params params);

 private:
  const std::shared_ptr<Call> call_;
  const std::shared_ptr<streamImpl> s_;
  std::jthread loop_;
};

// Opens the stream `name` of the client's service (its description, else
// the registered one). The first message the application sends (or its
// close or abort) goes out as the call's request; later ones as stream
// messages on the same connection. Fails with RPC code 3 and "unknown
// stream <name>" when the service has no such stream, or with what the
// call's start refused.
StatusOr<std::unique_ptr<ClientStream>> OpenStream(
    Client& client, const context::Context& ctx, std::string_view name,
    const std::vector<CallOptionPtr>& opts = {}, streamWindow window = {});

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CLIENTSTREAM_H_
