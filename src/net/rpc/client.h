// The client half of one RPC: `Client` (what generated stubs embed: the
// channel, the service description and name) and `InternalCall`, which runs
// one unary or legacy-streaming call over the channel on the caller's task:
// call options, security and deadline set-up, the request header, the send
// attempts, the loop over the call's events (responses, connection errors,
// resends, cancels), the delivery of streamed responses to the caller's
// queue, and the finish.
//
// Sending on a connection and taking responses apart live in callsend.cc
// (ClientConn::startRPC/stopRPC/sendRPC/pickBackend/handleCallError/
// sendCancel, netAddrConn::sendRPC, Call::handleResponse).
//
// Thread-safety: a call is driven by the task that runs InternalCall; other
// tasks only push events onto its queue (connection reader, closing
// connection, resend and deadline timers, parent watch, cancelRequest).
// `ResponseStream` may be read by any one task while the call writes it.
#ifndef QCM_NET_RPC_CLIENT_H_
#define QCM_NET_RPC_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/context.h"
#include "google/protobuf/message.h"
#include "net/rpc/call.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/desc.h"
#include "net/rpc/interceptor/intercept/intercept.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Something a caller attaches to one call (or a channel to all its calls):
// `before` runs before the call starts and may fail it; `after` runs once
// the call finished (per-call options only).
class CallOption {
 public:
  virtual ~CallOption() = default;
  virtual void after(Call& call) = 0;
  virtual Status before(Call& call) = 0;
};

// The caller's closable queue of the streamed responses of a legacy-
// streaming call. Its element type is the type of `prototype`; it holds at
// most `capacity` (at least 1) unread messages.
class ResponseStream {
 public:
  ResponseStream(const google::protobuf::Message& prototype, size_t capacity = 1)
      : prototype_(&prototype), capacity_(capacity == 0 ? 1 : capacity) {}
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  const google::protobuf::Message& prototype() const { return *prototype_; }

  // The next message, waiting until there is one; null once the queue is
  // closed and drained.
  std::unique_ptr<google::protobuf::Message> Recv();
  // Recv as the element type `M` (which must be the prototype's type).
  template <typename M>
  std::unique_ptr<M> RecvAs() {
    return std::unique_ptr<M>(static_cast<M*>(Recv().release()));
  }
  // No more messages; readers drain what is queued, then get null.
  void Close();
  bool Closed();

  // Puts `m` once there is room, or gives up when one of `stops` (null
  // entries never fire) closes first. Answers -1 when `m` was accepted,
  // else the position of the stop that fired (`m` is then dropped). A closed
  // queue accepts and drops.
  int Put(std::unique_ptr<google::protobuf::Message> m,
          std::initializer_list<Signal*> stops);

 private:
  const google::protobuf::Message* prototype_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<google::protobuf::Message>> q_;  // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
};

// What a stub hands to InternalCall.
struct ClientCallDesc {
  const ::qcm::net::rpc::ServiceDesc* ServiceDesc = nullptr;  // may be null
  std::string ServiceName;  // handed to the call hook only
  // "/service.method" or "/service/method".
  std::string MethodName;
  const ::qcm::net::rpc::MethodDesc* MethodDesc = nullptr;  // may be null
  const google::protobuf::Message* Request = nullptr;
  google::protobuf::Message* Reply = nullptr;
  // Streamed responses of a legacy-streaming method; closed when
  // InternalCall returns.
  ResponseStream* Stream = nullptr;
  std::vector<CallOptionPtr> CallOptions;
  // Receives the call's error; a private place is used when null.
  Status* Errp = nullptr;
};

class Client {
 public:
  using CallHook = std::function<std::pair<std::shared_ptr<Call>, Status>(
      const context::Context&, ClientCallDesc&)>;
  using StreamHook = std::function<std::unique_ptr<rpctypes::Stream>(
      const context::Context&, const std::string&, const StreamDesc*,
      const std::vector<CallOptionPtr>&)>;

  // A null channel stops the process ("rpc: Client initialized with nil
  // connection"). `sd` may be null; when given its name becomes the
  // service name.
  void ClientInit(std::shared_ptr<ClientConn> conn, const ServiceDesc* sd);
  void SetServiceName(std::string name) { serviceName = std::move(name); }
  void SetServiceNameSuffix(std::string suffix_) { suffix = std::move(suffix_); }
  void SetCallHook(CallHook hook) { callHook = std::move(hook); }
  void SetStreamHook(StreamHook hook) { streamHook = std::move(hook); }

  // Performs one call and returns it with its error (the call also when
  // the error is set). A client without channel and call hook stops the
  // process ("rpc: Call.InternalCall with uninitialized Client").
  std::pair<std::shared_ptr<Call>, Status> InternalCall(const context::Context& ctx,
                                                        ClientCallDesc& desc);

  std::shared_ptr<ClientConn> Conn;
  const ServiceDesc* sd = nullptr;
  std::string serviceName;
  std::string suffix;
  CallHook callHook;
  StreamHook streamHook;
};

// ---- The steps of a call, for InternalCall and a bidirectional stream's
// open path. `call` is the shared record the active maps hold.

// Prepares a call made by a caller: records the parent context and makes
// the call's context (with a fresh done signal) and its reference to
// itself. The client is accepted and not recorded.
void ClientInit(const std::shared_ptr<Call>& call, const Client* c,
                const context::Context& parent);

// The call's body on the caller's task (method resolution to finish).
void invokeStream(const std::shared_ptr<Call>& call, ClientCallDesc& desc, Status& errp);

// Claims and prepares the call; answers its time-out.
std::pair<std::chrono::nanoseconds, Status> startUsing(
    const std::shared_ptr<Call>& call, const google::protobuf::Message* req,
    MessageType streamProto, google::protobuf::Message* reply,
    const std::vector<CallOptionPtr>& opts);

// The interceptor identity of the call.
interceptor::intercept::Params interceptParams(Call& call, bool bidiStreaming);

// One send attempt: a failure becomes a connection-error event on the
// call's own queue.
void sendAttempt(const std::shared_ptr<Call>& call, const interceptor::intercept::Params& p);

// Pops and handles the call's events until it ends.
void eventLoop(const std::shared_ptr<Call>& call, const interceptor::intercept::Params& p);

// Delivers the decoded messages of a legacy-streaming call from `in` to the
// caller's queue until the end marker; a status when delivery failed.
std::optional<Status> streamSender(const context::Context& parent,
                                   const std::shared_ptr<Signal>& deadlineDone,
                                   ResponseStream& out, protoMessageQueue& in);

// The status made from a context error: code 4 for a passed deadline, 6
// for a cancellation, 1 otherwise, with the error's text.
Status statusFromContextError(const Status& err);

// (needed state, raised) after a status asking for a better security level.
std::pair<SecState, bool> upgradeSecurity(Call& call);

// Writes the tracing fields of `span` into `req`.
void fillTraceInfo(::RPC_Request& req, const ::qcm::rezadudiz::tracing::trace::Span& span);

// Response header times: seconds as a duration; NaN, infinite or out of
// range counts as absent (0).
std::chrono::nanoseconds secondsField(bool has, double seconds);

namespace internal {
// The code and message of a coded status (1 and the text for another
// error; 0 and empty for OK).
int64_t codeOf(const Status& s);
std::string msgOf(const Status& s);
// The resend delay after resend number `n`: the server's back-off when it
// sent one, else none for the first nine and 0.6-1 s after.
std::pair<std::chrono::nanoseconds, bool> resendDelay(
    Call& call, int n, std::optional<std::chrono::nanoseconds> backoff);
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CLIENT_H_
