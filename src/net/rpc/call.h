// The record of one RPC, client or server side, and the small records a
// call carries: its fail-fast choice, its security statistics and the link
// to its entry on the request-log page.
//
// Calls are shared (`std::shared_ptr<Call>`): the caller owns the call, and
// the active-call maps of the channel and of the address connection hold it
// while it is started.
//
// Thread-safety: the fields are guarded by `mu`, except `atomic_started`,
// `atomic_use_count`, `cancel_status` and the three stream durations, which
// change atomically.
#ifndef QCM_NET_RPC_CALL_H_
#define QCM_NET_RPC_CALL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "google/protobuf/message.h"
#include "net/base/netqos/netqos.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/desc.h"
#include "net/rpc/eventqueue.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "rezadudiz/tracing/trace/span.h"
#include "security/pelra/l2/proto/securitylevel.pb.h"
#include "security/securitystats/securitystats.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/sync/mutex.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"
#include "util/time/timer/timer.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::net::rpc {

// Records of the connection, channel, stream, call-context, trace,
// statistics and interceptor layers; a call refers to them only.
class ClientConn;
class netAddrConn;
class conn;
class AuthInfo;
class callContext;
class streamImpl;
struct dupEntry;
namespace rpctrace {
class Trace;
struct Auth;
struct Lifetime;
struct Network;
struct StreamState;
}  // namespace rpctrace
namespace rpcstats {
class Stat;
struct Key;
}  // namespace rpcstats
namespace interceptor::intercept {
class SharedAttachment;
}  // namespace interceptor::intercept
}  // namespace qcm::net::rpc
namespace qcm::stats::request::dolmarz {
class Stringer;
}  // namespace qcm::stats::request::dolmarz
namespace rpc {
class StreamHeader;
}  // namespace rpc
namespace qcm::net::rpc {

// A call's own fail-fast choice: kUnspecified leaves it to the method
// description.
using failFastOption = FailFastOption;

// The status of a call's first cancellation; later ones are ignored.
class cancelStatusHolder {
 public:
  // Keeps `s` unless a status is kept already; true when `s` was kept.
  bool setFirst(Status s);
  // The kept status (OK when none).
  Status get() const;

 private:
  mutable ::qcm::Mutex mu_;
  bool set_ ABSL_GUARDED_BY(mu_) = false;
  Status status_ ABSL_GUARDED_BY(mu_);
};

// A handler an access-control implementation runs on a response: context,
// response message, a text and the call's status.
using aclResponseHandler = std::function<void(const context::Context&,
                                              const google::protobuf::Message&,
                                              std::string_view, const Status&)>;

// The record of one RPC. Not copyable; shared through std::shared_ptr.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  // ---- Accessors for the framework, hooks and server handlers
  // (callaccess.cc). Those marked "server only" stop the process when used
  // on a client call (a call with a channel): that is API misuse.

  // The parent context (set by InternalSetContext) and the user context.
  void InternalSetContext(const context::Context& ctx);
  // Of the method description, else of the stream description, else false.
  bool EndUserCredsRequested() const;
  // The channel's alwaysSendCreds for a client call; false on the server.
  bool AlwaysSendCreds() const;
  bool AuthoritySet() const { return authority_set; }
  void InternalSetSecurityStats(::qcm::security::securitystats::Stats s);
  // Server only.
  bool Signed() const;
  // "/service.method" on the client side; the request header's method on
  // the server side.
  std::string Method() const;
  // Splits `path` into service and method. A call without a service takes
  // the parsed one (also in front of its monitoring name); the method name
  // always becomes the parsed method.
  void setMethod(std::string_view path);
  // Taken under the call mutex for a client call.
  rpctypes::Peer RemotePeer();
  uint64_t SchedulingHash();
  std::string RemoteAddr() const { return remote_addr; }
  // 2 when encrypted, 1 when signed only, else 0.
  ::security_pelra_l2::SecurityLevel SecurityLevel() const;
  // The framed connection's; server only (a call without one stops).
  std::string LocalAddr() const;
  bool StreamingCalvex() const;
  // Server only: text for the call's trace record.
  void Tracef(std::string_view text);
  void LazyLog(std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> text,
               bool sensitive);
  // "rpc.Call(not started, client|server)" before the call started, then
  // "rpc.Call(/service.method, #<id as 16 hex digits>, client|server)".
  std::string String() const;
  // Runs and clears `freebuf` (server side).
  void InternalFreeCallBuffer();
  // newMessage, clear and setStatusLocked expect the call mutex held.
  // A pooled packet buffer carrying the call's security flags and token.
  MessagePtr newMessage();
  // Drops what a finished call no longer needs; the request header keeps
  // its method and the fields that describe the call, not the ones that
  // carried it.
  void clear();
  // Sets an "RPC" status; returns it as an error when its code is not 0.
  Status setStatusLocked(int64_t code, std::string msg);
  Status setStatus(int64_t code, std::string msg);
  // The call's status as an error (a callError when wrapping is on); OK
  // for success.
  Status Err();
  // The legacy status number of the final status (0 for none).
  int32_t LegacyStatus() const;
  // Whether the call is a client call (it has a channel).
  bool isClient() const { return client != nullptr; }

  // ---- Client calls (client.cc, callsend.cc) ----
  // Stores the first cancel status and queues a cancel event; later
  // cancellations change nothing.
  void cancelRequest(Status st);
  // Takes one response event apart; true while more events are expected.
  bool handleResponse(netAddrConn& from, clientEvent& ev);
  // The part of handleResponse after the packet was unpacked: security
  // checks, status, decoding, hooks. Takes the call mutex.
  bool takeResponse(MessagePtr m, ::RPC_Response& hdr, int64_t wireLen);
  // The call itself, as the active maps hold it (set by ClientInit).
  std::weak_ptr<Call> self;
  // Pushes a resend event when it fires; at most one per call.
  std::unique_ptr<::qcm::util::time::timer::Timer> resend_timer;
  // Hook event 1 was raised (it is raised once, whatever the resends).
  bool request_sent_raised = false;
  // Tests only (set before the call starts): runs on the call's task each
  // time handleResponse found a response's connection open, before it takes
  // that connection to unpack the response.
  std::function<void(netAddrConn&)> open_response_hook_for_test;

  // ---- Server side (server.cc): responses and cancellation.
  // Builds and writes one response packet of the call: `pay_value` or else
  // `payload`, the call's status, `h` for a stream message (type 4). With
  // `e` (duplicate suppression) the entry is finished with the call's
  // status and the answer its duplicates were given (dupAnswer), or else
  // the written payload. Without a connection the status becomes
  // RPC code 3 "RPC Call structure needs initialization". An encoding
  // failure is followed by a header-only response carrying the writer's
  // status. `packed`, when given, is `payload` as sent in its format, shared
  // with other responses (packArgs::packed). With a `charge` (what the
  // response is made of, charged against the decompression budget), the
  // packet stays charged from it while its writer holds it
  // (packArgs::charge). The caller frees the returned packet.
  std::pair<MessagePtr, Status> sendResponse(
      dupEntry* e, std::optional<std::string_view> payload,
      std::chrono::nanoseconds took, bool final, const ::rpc::StreamHeader* h,
      packedPayload packed = {}, decompressCharge* charge = nullptr);
  // Sends `pay_value` as the next intermediate response of a legacy stream
  // (`seqno` counts up); the pre-response hook runs before the first.
  Status SendStreamResponse();
  // Ends a server call with `st` (not OK): only the first cancellation
  // counts; it finishes the call's context and aborts its stream.
  void cancelServerCall(Status st);

  Status status;  // OK means success
  ::proto2::bridge::MessageSet req_ext;            // sent as request_extensions
  ::proto2::bridge::MessageSet resp_ext;           // from the response header
  ::proto2::bridge::MessageSet encrypted_req_ext;  // sent in encrypted_extensions
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::system_clock::time_point server_start;
  std::chrono::nanoseconds server_elapsed{0};
  int64_t request_len = 0;  // bytes of the last request write
  int64_t resp_len = 0;     // sum of response payload lengths
  std::unique_ptr<google::protobuf::Message> pay_value;  // cleared at finish
  // Server side: what the call holds because its request arrived
  // compressed, charged against the decompression budget (null: nothing);
  // the packets of its intermediate responses are charged from it while
  // their writer holds them. Set and used by the task that runs the call.
  decompressCharge* resp_charge = nullptr;
  const MethodDesc* md = nullptr;
  const StreamDesc* sd = nullptr;
  rpctypes::Peer remote_peer;
  std::string remote_addr;
  std::shared_ptr<::qcm::net::rpc::conn> conn;  // server side
  bool encrypted = false;
  bool is_signed = false;
  ::security_pelra_l2::SecurityLevel wire_security_level = ::security_pelra_l2::SECURITY_NONE;
  std::string delegation_token;  // the token for delegated_role
  uint64_t id = 0;  // on the client side, the id of the call's span
  std::atomic<uint32_t> atomic_started{0};
  ::RPC_Request req;
  ::RPC_Response resp;  // the last response header
  std::string service;
  std::string monitoring_name;
  std::string method_name;
  const ServiceDesc* svcd = nullptr;
  bool privacy_boosted = false;
  ::qcm::net::base::netqos::Class effective_qos{};
  std::shared_ptr<rpctrace::Trace> trace;
  std::shared_ptr<rpctrace::Auth> trace_auth;
  std::shared_ptr<rpctrace::Lifetime> trace_lifetime;
  std::shared_ptr<rpctrace::Network> trace_network;
  std::shared_ptr<rpctrace::StreamState> trace_stream;
  std::shared_ptr<AuthInfo> auth_info;
  ::qcm::rezadudiz::tracing::trace::Span span;
  // Borrowed from the parent context, which outlives the call.
  ::qcm::rezadudiz::tracing::trace::Span* parent_span = nullptr;
  const ::qcm::stats::tallix::tallix::Handle* tallix = nullptr;
  std::shared_ptr<callContext> ctx;
  context::Context user_ctx;  // set by a server handler
  failFastOption user_fail_fast = failFastOption::kUnspecified;
  uint64_t scheduling_hash = 0;  // sent when not 0
  bool streaming = false;        // a legacy-streaming call still expecting responses
  int32_t seqno = 0;             // of the last streamed response
  bool bidi_streaming = false;
  std::shared_ptr<streamImpl> bidi_stream;
  std::string marshaled_args;  // written when `args` is null
  // Nanoseconds, added to atomically by the stream.
  std::atomic<int64_t> elapsed_on_send{0};
  std::atomic<int64_t> elapsed_on_recv{0};
  std::atomic<int64_t> elapsed_on_close_send{0};
  // Closed when the call's own deadline timer fires; that timer (on the
  // process-wide timer task).
  std::shared_ptr<::qcm::Signal> deadline_done;
  std::unique_ptr<::qcm::util::time::timer::Timer> deadline_timer;
  // Server side: closed once the deadline timer's function has returned,
  // after it let go of the call.
  std::shared_ptr<::qcm::Signal> deadline_returned;
  context::Context parent_ctx;
  std::function<bool()> stop_watch_parent;
  std::function<void()> stop_watch_svc_conn;
  std::function<void()> parent_ctx_cancel;
  std::function<void()> end_tracing;
  std::shared_ptr<ClientConn> client;  // present exactly for client calls
  std::string delegated_role;
  bool fail_fast = false;
  bool force_encrypt = false;
  std::atomic<int32_t> atomic_use_count{0};
  std::optional<::qcm::security::securitystats::Stats> security_stats;
  std::shared_ptr<netAddrConn> nc;  // absent between attempts
  bool multiple_responses = false;
  std::unique_ptr<::qcm::net::rpc::eventQueue> event_queue;
  MessageType inter = nullptr;  // only its type is used
  std::unique_ptr<protoMessageQueue> stream_queue;
  // Borrowed from the caller for the length of the call.
  const google::protobuf::Message* args = nullptr;
  google::protobuf::Message* reply = nullptr;
  std::function<void()> freebuf;  // server side
  ::qcm::Mutex mu;
  bool used = false;
  cancelStatusHolder cancel_status;
  bool request_payload_logged = false;
  bool span_started = false;
  bool log_started = false;
  bool trace_started = false;
  bool authority_set = false;
  std::function<Status(const context::Context&, const ::proto2::bridge::MessageSet&,
                       const ::proto2::bridge::MessageSet&)>
      authority;
  std::shared_ptr<rpcstats::Stat> stat;
  std::shared_ptr<rpcstats::Key> stat_key;
  std::function<void(std::chrono::nanoseconds)> pre_resp_hook;  // server side
  aclResponseHandler post_resp_sec_hook;
  int64_t wire_in_bytes = 0;
  int64_t wire_out_bytes = 0;
  // 0 uncompressed, 1 BRISKO_COMPRESSED, 2 STROUDEL_COMPRESSED,
  // 3 BROTLI_COMPRESSED, 4 ZSTD_COMPRESSED.
  int32_t request_format = 0;
  int32_t response_format = 0;
  std::shared_ptr<interceptor::intercept::SharedAttachment> shared_attachment;
  bool allow_partial_unverified_lazy = false;
};

// The context of `call`: its parent context on the client side; on the
// server side the user context when set, else the call's own context. A
// null call stops the process (API misuse).
context::Context Context(const Call* call);

// The payload format of the call's request header (request side) or of its
// last response header; 0 when the header does not carry one.
int32_t GetPayloadFormat(const Call& call, bool request);

// The read-only summary of a call the hooks get.
rpctypes::CallInfo callInfo(Call& call);

// A link to a call's entry on the request-log page.
struct callLink {
  std::string Title;  // the method name
  uint64_t ID = 0;    // the call id

  std::string String() const { return Title; }
  // <a href="/dolmarz?rid=ID&exp=1">Title</a>, escaped for its places. A
  // rendering failure is logged at ERROR and gives a fixed error text.
  ::qcm::webutil::htmltemplate::SafeHtml HTML() const;
};

namespace internal {
// The text callLink::HTML gives when rendering fails.
std::string callLinkErrorHTML();
// Renders `link` with the template `text` (the link template in
// production); for tests of the failure path.
::qcm::webutil::htmltemplate::SafeHtml RenderCallLink(const callLink& link, std::string_view text);
}  // namespace internal

// A call's remote address ("host:port", the host of an IPv6 address in
// brackets) split at its last colon, the brackets dropped; without a colon
// the whole text is the host and `hasPort` is false.
struct remoteHostPort {
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
};
remoteHostPort splitRemoteAddr(std::string_view addr);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CALL_H_
