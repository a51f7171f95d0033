// The accessors of Call, its status setters and error, and the read-outs
// of a call for the hooks.
#include <string>
#include <utility>

#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/conn.h"
#include "net/rpc/message.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "util/gofmt/format.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;

// Stops the process for a server-only accessor used on a client call.
void serverOnly(const Call& c, std::string_view name) {
  // Fatalf does not return, so the accessors below run on only for a call that is not a client's.
  if (c.isClient()) log::Fatalf("rpc: %s only available in Server", name);
}

}  // namespace

// A client call gives its parent context. A server call gives the user context once one is set,
// and until then the call's own ctx.
context::Context Context(const Call* call) {
  if (call == nullptr) {
    log::Fatalf(
        "cannot get context from a nil *rpc.Call; this indicates API misuse");
  }
  if (call->isClient()) return call->parent_ctx;
  if (call->user_ctx.impl() != nullptr) return call->user_ctx;
  return context::Context(call->ctx);
}

// Sets both fields because Context reads parent_ctx on a client call and user_ctx on a server
// call; either side then gets c back.
void Call::InternalSetContext(const context::Context& c) {
  parent_ctx = c;
  user_ctx = c;
}

bool Call::AlwaysSendCreds() const {
  return client != nullptr && client->alwaysSendCreds();
}

// md is asked first and sd only when md is null; with neither, the answer is false.
bool Call::EndUserCredsRequested() const {
  if (md != nullptr) return md->end_user_creds_requested;
  if (sd != nullptr) return sd->end_user_creds_requested;
  return false;
}

void Call::InternalSetSecurityStats(::qcm::security::securitystats::Stats s) {
  security_stats = std::move(s);
}

bool Call::Signed() const {
  serverOnly(*this, "Signed");
  return is_signed;
}

// A client call builds the name from its own fields, as in "/pkg.Svc.Get". A server call returns
// the request header's method unchanged, so it is empty until the header has one.
std::string Call::Method() const {
  if (isClient()) return "/" + service + "." + method_name;
  return req.method();
}

// Fills in the service only when none is set, and in that case also puts it in front of
// monitoring_name: "/pkg.Svc/Get" with "/m" gives "pkg.Svc/m". The method name is replaced either
// way, and becomes empty when the path cannot be split.
void Call::setMethod(std::string_view path) {
  auto [svc, method] = ParseMethod(path);
  if (service.empty()) {
    service = svc;
    monitoring_name = svc + monitoring_name;
  }
  method_name = std::move(method);
}

// A client call copies the peer under mu, so the caller must not hold mu already. A server call
// reads it without the lock.
rpctypes::Peer Call::RemotePeer() {
  if (!isClient()) return remote_peer;
  ::qcm::MutexLock lock(&mu);
  return remote_peer;
}

uint64_t Call::SchedulingHash() {
  if (!isClient()) return scheduling_hash;
  ::qcm::MutexLock lock(&mu);
  return scheduling_hash;
}

::security_pelra_l2::SecurityLevel Call::SecurityLevel() const {
  // Encryption is tested first because it outranks signing: a call with both flags reports
  // INTEGRITY_AND_PRIVACY.
  if (encrypted) return ::security_pelra_l2::INTEGRITY_AND_PRIVACY;
  if (is_signed) return ::security_pelra_l2::INTEGRITY_ONLY;
  return ::security_pelra_l2::SECURITY_NONE;
}

std::string Call::LocalAddr() const {
  // The test is on conn, not on the side, so a server call without a connection stops here too.
  if (conn == nullptr) log::Fatalf("rpc: LocalAddr only available in Server");
  return conn->localAddr();
}

bool Call::StreamingCalvex() const {
  if (conn == nullptr)
    log::Fatalf("rpc: StreamingCalvex only available in Server");
  return conn->streamingCalvex();
}

void Call::Tracef(std::string_view text) {
  serverOnly(*this, "Tracef");
  ::qcm::MutexLock lock(&mu);
  // The trace is tested and used under one hold of mu; a call without a trace drops the line.
  if (trace != nullptr) trace->PrintText(std::string(text));
}

void Call::LazyLog(
    std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> text,
    bool sensitive) {
  serverOnly(*this, "LazyLog");
  ::qcm::MutexLock lock(&mu);
  if (trace != nullptr) trace->LazyLog(std::move(text), sensitive);
}

std::string Call::String() const {
  const char* side = isClient() ? "client" : "server";
  // Until the call is started, the service, method and id are left out even if they are set.
  if (atomic_started.load() == 0)
    return fmt::Sprintf("rpc.Call(not started, %s)", side);
  return fmt::Sprintf("rpc.Call(/%s.%s, #%016x, %s)", service, method_name, id,
                      side);
}

// Resetting freebuf after running it makes a second call do nothing, so the buffer is freed once.
void Call::InternalFreeCallBuffer() {
  if (freebuf) {
    freebuf();
    freebuf = nullptr;
  }
}

// The message starts with the call's security settings, so whoever fills it need not copy them.
// The caller must hand it back with msgfree.
MessagePtr Call::newMessage() {
  MessagePtr m = msgalloc(1024);
  m->is_signed = is_signed;
  m->encrypted = encrypted;
  m->delegation_token = delegation_token;
  m->privacy_boosted = privacy_boosted;
  return m;
}

// Drops the arguments, the reply and most of the request header. Fields not named here survive,
// among them the method, payload format and scheduling hash.
void Call::clear() {
  inter = nullptr;
  args = nullptr;
  reply = nullptr;
  clearEventQueue(event_queue.get());
  stream_queue.reset();
  req.clear_id();
  req.clear_deadline();
  req.clear_suppress_dups();
  req.clear_trace_mask();
  req.clear_global_id();
  req.clear_traced_info();
  req.clear_tallix_context();
  req.clear_desired_format();
  req.clear_sec_header();
  req.clear_request_extensions();
  req.clear_encrypted_extensions();
  req.clear_stream_header();
  req.clear_brascot_forwarder_header();
  resp.Clear();
  pay_value.reset();
}

// The caller must hold mu. The status is stored even for code 0, with its message, but the return
// value is then a plain OK. The log line may call String because that takes no lock.
Status Call::setStatusLocked(int64_t code, std::string msg) {
  status = rs::NewStatus(rs::RPCSpace(), code, std::move(msg));
  if (auto lg = log::V(2)) lg.Infof("%v: setStatus(%s)", String(), st::String(status));
  return code != 0 ? status : OkStatus();
}

Status Call::setStatus(int64_t code, std::string msg) {
  ::qcm::MutexLock lock(&mu);
  return setStatusLocked(code, std::move(msg));
}

// A stored status with code 0 counts as OK even if it has a message, and OK is never wrapped.
// Wrapping adds the service and method in front of the error's text.
Status Call::Err() {
  ::qcm::MutexLock lock(&mu);
  Status err = st::Err(status);
  if (err.ok()) return OkStatus();
  if (WrapCallErrors()) return callError::New(service, method_name, err);
  return err;
}

int32_t Call::LegacyStatus() const {
  return static_cast<int32_t>(rs::ToLegacy(status));
}

// An unset format reads as 0 on either side.
int32_t GetPayloadFormat(const Call& call, bool request) {
  if (request)
    return call.req.has_payload_format() ? call.req.payload_format() : 0;
  return call.resp.payload_format();
}

rpctypes::CallInfo callInfo(Call& call) {
  rpctypes::CallInfo ci;
  ci.start = call.start;
  ci.elapsed = call.elapsed;
  ci.server_start = call.server_start;
  ci.server_elapsed = call.server_elapsed;
  // The three elapsed_on counters are atomics holding plain nanosecond counts, so they are loaded
  // and converted here.
  ci.elapsed_on_send = std::chrono::nanoseconds(call.elapsed_on_send.load());
  ci.elapsed_on_recv = std::chrono::nanoseconds(call.elapsed_on_recv.load());
  ci.elapsed_on_close_send =
      std::chrono::nanoseconds(call.elapsed_on_close_send.load());
  ci.request_len = call.request_len;
  ci.resp_len = call.resp_len;
  ci.qos = static_cast<int32_t>(call.effective_qos);
  ci.wire_in_bytes = call.wire_in_bytes;
  ci.wire_out_bytes = call.wire_out_bytes;
  ci.remote_addr = call.remote_addr;
  ci.remote_peer = call.remote_peer;
  ci.request_id = call.id;
  ci.trace_id = call.span.TraceID;
  // Either of the two bits in 0x8001 is enough: 0x1 and 0x8000 give true, while 0x2 and 0x80 give
  // false.
  ci.tracing_enabled = (call.span.Mask & 0x8001) != 0;
  ci.security_level = call.SecurityLevel();
  if (call.auth_info != nullptr) ci.protocol = call.auth_info->Protocol();
  return ci;
}

}  // namespace qcm::net::rpc
