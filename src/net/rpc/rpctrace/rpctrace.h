// The per-call trace record. Each RPC call keeps one `Trace` that ties the
// call to the request log (a request-log trace with the call's description,
// its payloads rendered lazily as text, and its final status, plus an HTML
// prologue and title for the request-log page) and to distributed tracing
// (typed annotations on the call's span for the request, the response,
// streamed responses and payload compression).
//
// Thread-safety: the setters, String and HTML take the record's mutex, so the
// request-log page may render a record while its call fills it. Start,
// Finish, RecordPayload, LazyLog and Printf are called by the call's hooks,
// one at a time. The Quenda operations read the record without its mutex:
// the hooks that call them hold the call's lock.
#ifndef QCM_NET_RPC_RPCTRACE_RPCTRACE_H_
#define QCM_NET_RPC_RPCTRACE_RPCTRACE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "context/context.h"
#include "google/protobuf/message.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/rpctrace/monitor.h"
#include "net/rpc/rpctrace/payload.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/request/dolmarz/page.h"
#include "util/gofmt/format.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::rpctrace {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A network endpoint. Only TCP and UDP endpoints ("tcp", "tcp4", "tcp6",
// "udp", "udp4", "udp6") carry an IP and a port; other kinds ("unix", ...)
// are named by `Name`. An empty `Net` is an unknown address.
struct NetAddr {
  std::string Net;
  ::qcm::net::base::ipaddress::IP IP;
  int32_t Port = 0;
  std::string Name;

  bool Known() const { return !Net.empty(); }
  bool HasIPPort() const;
  // "1.2.3.4:80", "[::1]:80", or `Name` for other kinds; "" when unknown.
  std::string String() const;
};

// Value groups, each replaced whole by its setter.
struct ClientInfo {
  bool FailFast = false;
};
struct Lifetime {
  Time Start{};
  Duration Deadline{0};  // 0 = none
  Duration Elapsed{0};
  Time ServerStart{};
  Duration ServerElapsed{0};
};
struct Auth {
  std::string Security;  // the security protocol's name; "none" without one
  bool Encrypted = false;
  bool Signed = false;
  bool PrivacyBoosted = false;
};
struct Network {
  NetAddr LocalAddr;
  NetAddr RemoteAddr;
  rpctypes::Peer Peer;
  std::string Protocol;  // the channel's transport, e.g. "unix"
  ::qcm::net::base::netqos::Class QOS = ::qcm::net::base::netqos::Class::BE1;
};
struct StreamState {
  int32_t Seqno = 0;
  bool Final = false;
};

// The title of a request-log trace: its distributed-trace ids.
struct Title {
  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;
  // " (trace_id: T span_id: S parent_span_id: P)" with 16 lower-case hex
  // digits each; P links to the parent's request-log entry when non-zero.
  std::string HTML() const;
};

// The largest payload (bytes) copied for printing: -rpc_max_proto_print_length
// (1024 until the flag is declared).
int64_t MaxProtoPrintLength();

class Trace : public ::qcm::stats::request::dolmarz::Stringer,
              public ::qcm::stats::request::dolmarz::HTMLer,
              public std::enable_shared_from_this<Trace> {
 public:
  // Records are shared: the request log keeps the record it logs.
  static std::shared_ptr<Trace> New() { return std::make_shared<Trace>(); }
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void SetClientInfo(ClientInfo info);  // also marks the record a client's
  void SetLifetime(Lifetime l);
  void SetAuth(Auth a);
  void SetNetwork(Network n);
  void SetStreamState(StreamState s);  // streaming = !s.Final

  // Opens the request-log trace (family, method), takes the span ids from
  // `ctx` when it holds a span, and logs the record itself.
  void Start(const ::qcm::context::Context& ctx, std::string_view family,
             std::string_view method);
  // Logs a payload event (sensitive, printed lazily); `type` is the
  // payload's message type, may be null.
  void RecordPayload(const Payload& p, const ::google::protobuf::Message* type);
  void LazyLog(
      std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> x,
      bool sensitive);
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    PrintText(::qcm::fmt::Sprintf(format, args...));
  }
  void PrintText(std::string text);
  // Logs "RPC: [status]", marks the trace failed for an error, finishes it.
  void Finish(const Status& status);

  std::string String() const override;
  std::string HTML() const override;

  void QuendaRequestPayload(const ::qcm::context::Context& ctx,
                            const Payload& p) const;
  // `status` null: no status known.
  void QuendaResponsePayload(const ::qcm::context::Context& ctx,
                             const Payload& p, const Status* status) const;
  void QuendaCompressionFormat(const ::qcm::context::Context& ctx,
                               int32_t format, bool request) const;

  // Read-only views for the hooks and tests.
  uint64_t SpanID() const;
  uint64_t TraceID() const;
  uint64_t ParentID() const;
  bool Client() const;
  bool Streaming() const;

 private:
  mutable ::qcm::Mutex mu_;
  uint64_t span_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t trace_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t parent_id_ ABSL_GUARDED_BY(mu_) = 0;
  bool client_ ABSL_GUARDED_BY(mu_) = false;
  bool streaming_ ABSL_GUARDED_BY(mu_) = false;
  ClientInfo client_info_ ABSL_GUARDED_BY(mu_);
  Lifetime lifetime_ ABSL_GUARDED_BY(mu_);
  Auth auth_ ABSL_GUARDED_BY(mu_);
  Network network_ ABSL_GUARDED_BY(mu_);
  StreamState stream_state_ ABSL_GUARDED_BY(mu_);
  ::qcm::stats::request::dolmarz::Trace* tr_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// Declares -rpc_max_proto_print_length, parses the title and prologue
// templates (a template that does not parse ends the process) and registers
// readTracingMonitorAddress as a start-up hook; idempotent.
void RegisterRpctrace();

namespace internal {
// A pooled payload event as Trace::RecordPayload makes it.
std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> MakePayload(
    const Payload& p, const ::google::protobuf::Message* type);
// The request-log recycler: returns payload events to the pool, cleared.
void RecyclePayload(
    std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> event);
// The kept bytes and capacity of a payload event (empty for other events).
std::string PayloadBytes(const ::qcm::stats::request::dolmarz::Stringer& e);
size_t PayloadCapacity(const ::qcm::stats::request::dolmarz::Stringer& e);
}  // namespace internal

}  // namespace qcm::net::rpc::rpctrace

#endif  // QCM_NET_RPC_RPCTRACE_RPCTRACE_H_
