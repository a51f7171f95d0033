// How a client call registers with its channel, picks a backend, writes its
// request, takes responses apart, reacts to connection errors, asks the
// server to cancel, and raises a method's security level.
#include <any>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "google/protobuf/io/coded_stream.h"
#include "net/rpc/aclreg/aclreg.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/client.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/config.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/stream.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "production/dependency/proxied/proxied.h"
#include "rezadudiz/tracing/trace/span.h"
#include "util/gofmt/format.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;
namespace icp = ::qcm::net::rpc::interceptor::intercept;
namespace trace = ::qcm::rezadudiz::tracing::trace;

// The method descriptor wins; one with an empty package name falls through to the stream
// descriptor. A call with neither gives an empty name, which sendRPC then leaves out of the
// request.
std::string packageName(const Call& call) {
  if (call.md != nullptr && !call.md->package_name.empty()) return call.md->package_name;
  if (call.sd != nullptr) return call.sd->package_name;
  return "";
}

// Returns the call's address to the balancer after it left `nc`.
void putBack(ClientConn& cc, const std::shared_ptr<netAddrConn>& nc, Call& call) {
  // Pairs with the get in pickBackend. A null connection means the call holds no address, so there
  // is nothing to return.
  if (nc != nullptr) cc.put(nc->addr(), &call);
}

// Detaches the call from its address connection (under the call mutex).
std::shared_ptr<netAddrConn> detach(Call& call) {
  ::qcm::MutexLock lock(&call.mu);
  // Moving the pointer out under the lock hands it to a single caller. Stopping, cancelling and a
  // connection error may race for the same call, and only the one that gets a non-null pointer
  // returns the address, so it goes back once.
  std::shared_ptr<netAddrConn> nc = std::move(call.nc);
  call.nc = nullptr;
  return nc;
}

Status interceptClientSend(Call& call, conn& c, const icp::Params& p) {
  const icp::Interceptor* i = call.client->interceptor();
  if (i == nullptr || i->ClientSend.empty()) return OkStatus();
  // Created on first need and kept in the call, so a resend hands the interceptors the same
  // attachment.
  if (call.shared_attachment == nullptr) {
    call.shared_attachment = std::make_shared<icp::SharedAttachment>();
  }
  std::shared_ptr<const rpctypes::Peer> peer;
  if (c.authInfo() != nullptr) {
    peer = std::make_shared<const rpctypes::Peer>(c.authInfo()->RemotePeer());
  }
  icp::SendCallData data(call.args, &call.req_ext, call.span.TraceID,
                         static_cast<::qcm::net::base::netqos::Class>(c.effectiveQOS()),
                         std::move(peer), call.tallix, call.shared_attachment.get());
  auto action = icp::HandClientSend(p, data, i->ClientSend);
  // No action, or an action without an error, lets the request go out.
  if (action == nullptr || action->GetError().ok()) return OkStatus();
  // An error that already carries a status keeps its code; a plain one becomes a client error with
  // the same text.
  auto [s, ok] = st::FromError(action->GetError());
  if (ok) return s;
  return rs::NewStatus(rs::RPCSpace(), rs::kClientError, action->GetError().Text());
}

// The values of a parent context without its deadline and cancellation.
class withoutCancel final : public context::ContextImpl {
 public:
  explicit withoutCancel(context::Context parent) : parent_(std::move(parent)) {}
  std::optional<context::Time> Deadline() const override { return std::nullopt; }
  // Null means there is nothing to wait for: no cancellation can reach a write that uses this
  // context.
  std::shared_ptr<Signal> Done() const override { return nullptr; }
  Status Err() const override { return OkStatus(); }
  const std::any* Value(const context::contextkey::Key* key) const override {
    return parent_.Value(key);
  }
  std::string String() const override { return parent_.String() + ".WithoutCancel"; }

 private:
  const context::Context parent_;
};

}  // namespace

void fillTraceInfo(::RPC_Request& req, const trace::Span& span) {
  if (span.Mask != 0) req.set_trace_mask(static_cast<int32_t>(span.Mask));
  req.set_global_id(span.TraceID);
  auto* ti = req.mutable_traced_info();
  // Drops what an earlier fill left behind, such as an inverse probability that this span would
  // not set again.
  ti->Clear();
  ti->set_parent_span_id(span.ParentID);
  ti->set_initiator_id(span.InitiatorID);
  // Guards the division and leaves the field unset for zero. A probability of 0.25 is sent as 4,
  // the number of calls that one sample stands for.
  if (span.SamplingProbability > 0) {
    ti->set_inverse_sampling_probability(1 / span.SamplingProbability);
  }
}

// ---- The channel's side ----

void ClientConn::startRPC(const std::shared_ptr<Call>& call) {
  {
    ::qcm::MutexLock lock(&call->mu);
    // The span must start first: its ID becomes the call's id, which then goes into the request
    // header and is the key in the active map below.
    call->span.Start(call->parent_span, 1, "Sent." + call->service + "." + call->method_name);
    call->span_started = true;
    call->id = call->span.ID;
    call->req.set_id(call->id);
    fillTraceInfo(call->req, call->span);
    if (call->tallix != nullptr) {
      if (auto t = call->tallix->Proto()) *call->req.mutable_tallix_context() = *t;
    }
    if (call->scheduling_hash != 0) call->req.set_scheduling_hash(call->scheduling_hash);
    runHooksLocked(*call, kClientCallStarted, nullptr);
    call->atomic_started.store(1);
  }
  std::lock_guard l(mu_);
  // The entry shares ownership, so the call stays alive until stopRPC erases it. It is added after
  // the call's mutex is released, so the two locks are not nested here.
  active_[call->id] = call;
}

void ClientConn::stopRPC(const std::shared_ptr<Call>& call) {
  // Null when a cancel or a connection error has already taken the call off its connection and
  // returned the address; then only the map entry is left to clear.
  if (std::shared_ptr<::qcm::net::rpc::netAddrConn> nc = detach(*call)) {
    nc->removeCall(call.get());
    putBack(*this, nc, *call);
  }
  {
    std::lock_guard l(mu_);
    auto it = active_.find(call->id);
    // The entry is erased only if it is this very call, so another call filed under the same id is
    // left alone.
    if (it != active_.end() && it->second == call) active_.erase(it);
  }
  cv_.notify_all();
}

size_t ClientConn::activeCalls() {
  std::lock_guard l(mu_);
  return active_.size();
}

// The empty critical section is needed: a waiter that has tested its condition but does not sleep
// yet still holds the mutex. Passing through it puts the notify after that waiter has gone to
// sleep, so the wakeup is not lost.
void ClientConn::wakeWaiters() {
  { std::lock_guard l(mu_); }
  cv_.notify_all();
}

// A status means this attempt failed; nullopt means the request was written, or that its deadline
// passed while writing and the deadline's cancel will end the call.
std::optional<Status> ClientConn::sendRPC(const std::shared_ptr<Call>& call,
                                          const icp::Params& p) {
  if (std::optional<Status> s = pickBackend(call)) return s;
  std::shared_ptr<::qcm::net::rpc::netAddrConn> nc;
  {
    ::qcm::MutexLock lock(&call->mu);
    nc = call->nc;
  }
  return nc->sendRPC(call, p);
}

// The address from get must go back through put exactly once. On success the call's connection
// pointer carries that duty to whoever detaches it later; on failure it is returned here.
std::optional<Status> ClientConn::pickBackend(const std::shared_ptr<Call>& call) {
  StatusOr<netAddr> addr = get(call.get());
  if (!addr.ok()) return addr.status();
  auto [nc, ok] = netAddrConn(*addr);
  if (ok) {
    ::qcm::MutexLock lock(&call->mu);
    // Overwriting the pointer would lose the earlier connection, and its address would never be
    // returned, so this stops the process instead.
    if (call->nc != nullptr) log::Fatalf("cc.pickBackend: call.nc unexpectedly non-nil");
    call->nc = std::move(nc);
    return std::nullopt;
  }
  put(*addr, call.get());
  return rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "RPC Client is closing");
}

void ClientConn::handleCallError(const std::shared_ptr<Call>& call, const Status& status) {
  const int64_t code = internal::codeOf(status);
  std::shared_ptr<::qcm::net::rpc::netAddrConn> nc;
  Status callStatus;
  {
    ::qcm::MutexLock lock(&call->mu);
    call->setStatusLocked(code, internal::msgOf(status)).IgnoreError();
    // Read back under the lock, so the connection is closed with the status as the call now holds
    // it.
    callStatus = call->status;
    nc = std::move(call->nc);
    call->nc = nullptr;
  }
  if (nc == nullptr) return;
  nc->removeCall(call.get());
  put(nc->addr(), call.get());
  // Other codes concern this call alone, so the connection stays up for the rest.
  if (code != rs::kUnreachable && code != rs::kError) return;
  std::lock_guard l(mu_);
  if (closing_.load() != 0) return;
  auto it = infos_.find(nc->addr());
  // The address may have been given a new connection since the call was sent. Only the one this
  // call used is closed, never its successor.
  if (it == infos_.end() || it->second.nc != nc) return;
  // The close runs on a task of its own: the caller never waits for it.
  std::lock_guard rl(redialMu_);
  startTaskLocked([nc, callStatus] { nc->close(callStatus); });
}

void ClientConn::sendCancel(const std::shared_ptr<Call>& call, MessagePtr buf,
                            ::RPC_Request& hdr) {
  if (log::V(2)) log::Infof("%v: sendCancel(%s)", String(), call->String());
  std::shared_ptr<::qcm::net::rpc::netAddrConn> nc = detach(*call);
  if (nc == nullptr) {
    // Nothing has been written yet, so no writer can hold the buffer and it may go back to the
    // pool, unlike at the end of this function.
    msgfree(buf);
    return;
  }
  // If either test fails no cancel is written, but the buffer is still released and the address
  // still returned below.
  if (nc->removeCall(call.get()) && nc->lock()) {
    nc->unlock();
    // currentConn takes the connection's lock itself.
    std::shared_ptr<conn> c = nc->currentConn();
    if (c != nullptr) {
      // The cancel must go out even when the parent's cancellation caused it.
      context::Context ctx(std::make_shared<withoutCancel>(call->parent_ctx));
      packArgs a;
      a.msg = buf.get();
      a.header = &hdr;
      a.desiredFormat = call->request_format;
      // The result is ignored: the call has already left this connection, so a failed cancel
      // changes nothing for it.
      writeRPCResp r = c->writeRPC(ctx, a, writeMode{.detached = true}, nullptr);
      (void)r;
    }
  }
  // Released without going back to the pool: the writer may still hold it.
  buf.reset();
  put(nc->addr(), call.get());
}

// ---- The address connection's side ----

std::optional<Status> netAddrConn::sendRPC(const std::shared_ptr<Call>& call,
                                           const icp::Params& p) {
  if (log::V(2)) log::Infof("%v: sendRPC(%s)", String(), call->String());
  std::shared_ptr<conn> c;
  bool dialed, boosted;
  {
    // On failure rLock returns a status and the lock is not held. On success the fields are copied
    // and the lock dropped at once, so it is not held during the write; the shared pointer keeps
    // the connection alive meanwhile.
    if (std::optional<Status> s = rLock()) return s;
    c = conn_;
    dialed = dialed_;
    boosted = privacyBoosted_;
    rUnlock();
  }
  if (!dialed) return rs::NewStatus(rs::RPCSpace(), rs::kServerError, "server connection lost");
  if (c == nullptr) {
    log::Errorf("%v: BUG: dial succeeded but conn is nil", String());
    return rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "rpc: BUG: nil conn in sendRPC");
  }
  // Runs before the call's mutex is taken and before the call is listed as active, so a refusal
  // here leaves no entry behind.
  if (Status s = interceptClientSend(*call, *c, p); !s.ok()) return s;
  // Listed before the write, because the response can arrive as soon as the bytes are out and must
  // find its call.
  active.add(call->id, call);

  Call& cl = *call;
  ::qcm::MutexLock lock(&cl.mu);
  // Checked under the call's mutex, which is then held through the write: a call cancelled before
  // this point is never sent.
  if (Status cs = cl.cancel_status.get(); !cs.ok()) return cs;
  const bool integrityOnly = cl.is_signed && !cl.encrypted;
  const auto* boostFlag = Flags().enablePrivacyBoostPolicy;
  AuthInfo* auth = c->authInfo();
  // Two ways lead to encryption: the policy flag on a boosted connection, for calls that are
  // signed but not encrypted, or the connection's auth record asking for it. Once set here,
  // takeResponse also refuses a reply that is not encrypted.
  if ((integrityOnly && boostFlag != nullptr && boostFlag->value() && boosted) ||
      (auth != nullptr && auth->UpgradeSecurityLevelToPrivacy(integrityOnly))) {
    cl.encrypted = true;
    cl.wire_security_level = ::security_pelra_l2::INTEGRITY_AND_PRIVACY;
    cl.privacy_boosted = true;
    cl.req.set_payload_display_when_private(true);
  }
  cl.remote_addr = c->remoteAddr();
  cl.effective_qos = static_cast<::qcm::net::base::netqos::Class>(c->effectiveQOS());
  if (auth != nullptr) {
    // Shares the connection's ownership, so the record outlives neither.
    cl.auth_info = std::shared_ptr<AuthInfo>(c, auth);
    cl.remote_peer = auth->RemotePeer();
    // Fetched only when the call has a role but no token yet. The token is stored in the call, so
    // a resend uses it again.
    if (!cl.delegated_role.empty() && cl.delegation_token.empty()) {
      rpctypes::Peer role;
      role.user = cl.delegated_role;
      StatusOr<std::string> tok = auth->DelegationToken(role);
      if (!tok.ok()) {
        return rs::NewStatus(
            rs::RPCSpace(), rs::kClientError,
            fmt::Sprintf("cannot delegate role %q: %v", cl.delegated_role, tok.status()));
      }
      cl.delegation_token = *tok;
    }
  }
  double layer = 0;
  bool requiresPackageNames = false;
  {
    ::qcm::MutexLock cl2(&c->mu());
    layer = c->opts().serverDependencyLayer;
    requiresPackageNames = c->opts().serverRequiresPackageNames;
    // The version goes on one request per connection. The flag is tested and set under the
    // connection's mutex, so two calls sending at once cannot both claim to be first.
    if (!c->opts().sentVersion) {
      cl.req.set_protocol_version(3);
      c->opts().sentVersion = true;
    }
  }
  const std::string pkg = packageName(cl);
  // Unix sockets skip the outbound check. For the rest it comes before the message buffer is
  // taken, so a denied call has no buffer to free.
  if (protocol_ != "unix") {
    ::qcm::net::rpc::aclreg::OutboundInfo info;
    info.proto_package_name = pkg;
    info.service = cl.service;
    info.method = cl.method_name;
    info.dravik_cell = cl.remote_peer.dravik_cell;
    info.unauthenticated_host = cl.remote_peer.unauthenticated_host;
    info.username = cl.remote_peer.user;
    info.remote_address = cl.remote_addr;
    info.is_dravik_job = cl.remote_peer.is_dravik_job;
    info.server_layer = layer;
    // Either is enough: an exemption in the context, where the call's own is preferred to its
    // parent's, or a valid key on the client.
    info.is_exempt =
        ::qcm::production::dependency::proxied::IsExempt(
            cl.ctx != nullptr ? context::Context(cl.ctx) : cl.parent_ctx) ||
        ::qcm::production::dependency::proxied::IsKeyValid(cl.client->outboundACLKey());
    info.protocol = 1;
    info.dial_addr = cl.client->Addr();
    info.dravik_job_name = cl.remote_peer.job;
    if (!::qcm::net::rpc::aclreg::OutboundACL().IsAllowed(info)) {
      return rs::NewStatus(rs::RPCSpace(), rs::kDependencyBlocked,
                           fmt::Sprintf("%s.%s: rpc denied by outboundacl", cl.service,
                                        cl.method_name));
    }
  }
  // A resend keeps the peer the stream learnt first; the messages that come
  // back are charged to the connection the request goes out on.
  if (cl.bidi_stream != nullptr) {
    if (!cl.bidi_stream->Peer().present)
      cl.bidi_stream->initPeer(cl.remote_addr, cl.remote_peer);
    cl.bidi_stream->chargeQueuesTo(c->streamQueues(), c->budgetAccount());
  }
  // No return may be added between here and the msgfree below, which serves the failed, timed-out
  // and successful write alike.
  MessagePtr m = cl.newMessage();
  if (requiresPackageNames && !pkg.empty()) cl.req.set_package_name(pkg);
  packArgs a;
  a.msg = m.get();
  a.header = &cl.req;
  a.payloadMessage = cl.args;
  a.payloadBytes = cl.marshaled_args;
  a.method = cl.md;
  a.stream = cl.sd;
  a.desiredFormat = cl.request_format;
  writeRPCResp w = c->writeRPC(cl.parent_ctx, a, writeMode{}, cl.deadline_done);
  std::optional<Status> out;
  if (!w.st.ok()) {
    out = w.st;
  } else if (w.timeout) {
    // The deadline's cancel ends the call.
    if (w.completeTimeout) active.remove(cl.id, &cl);
    cl.args = nullptr;
  } else {
    cl.request_len = w.n;
    // The total grows with each send while request_len keeps the last one: two writes of 100 bytes
    // leave 200 here and 100 there.
    cl.wire_out_bytes += w.n;
    if (!cl.request_sent_raised) {
      // The hook fires for the first successful write only, so a resend does not report the
      // request as sent twice.
      cl.request_sent_raised = true;
      runHooksLocked(cl, kClientRequestSent, &m->hd);
    }
    // For other calls the pointer stays, because a resend packs the arguments from it again.
    if (cl.fail_fast) cl.args = nullptr;
  }
  msgfree(m);
  return out;
}

// ---- Responses ----

bool Call::handleResponse(netAddrConn& from, clientEvent& ev) {
  std::shared_ptr<::qcm::net::rpc::conn> c;
  // rLock returns a status when it fails, so no value means the lock was taken and the connection
  // was open. It can still close before currentConn, which is why null is tested next.
  if (!from.rLock().has_value()) {
    from.rUnlock();
    if (open_response_hook_for_test) open_response_hook_for_test(from);
    // currentConn takes the connection's lock itself; null once closed.
    c = from.currentConn();
  }
  if (c == nullptr) {
    // The connection is closing, or closed since it was found open: it
    // sends the call a connection error. The bytes still count as received:
    // the server answered, so the request must not be resent (it could run
    // twice).
    {
      ::qcm::MutexLock lock(&mu);
      wire_in_bytes += ev.read_req.n;
    }
    msgfree(ev.read_req.msg);
    return true;
  }
  readRPCReq& rr = ev.read_req;
  Status err = rr.err;
  // A read that reports no error but brings no message or header is treated as a closed
  // connection, so the code below can use both pointers.
  if (err.ok() && (rr.msg == nullptr || rr.hdr == nullptr)) {
    err = rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "connection closed");
  }
  if (err.ok()) {
    err = finishUnpackRPC(c->authInfo(), *rr.msg, *rr.hdr, c->budgetAccount());
  }
  if (!err.ok() && rr.err.ok() && payloadRefused(err)) {
    // The packet was read whole: refusing its payload ends this call
    // alone, as a cancellation would (so a streaming server stops), and
    // the connection goes on.
    {
      ::qcm::MutexLock lock(&mu);
      wire_in_bytes += rr.n;
    }
    msgfree(rr.msg);
    cancelRequest(err);
    return true;
  }
  if (!err.ok()) {
    if (log::V(2)) log::Infof("%v: finishReadRPC failed: %v", from.String(), err);
    // Other errors close the whole connection rather than this call alone. Closing is what
    // delivers the error to the call, hence the true below.
    from.close(rs::Default(err, rs::kUnreachable));
    msgfree(rr.msg);
    return true;
  }
  // Ownership moves to takeResponse, which frees the message or passes it to the stream on each of
  // its paths. The header stays with the event, so the reference outlasts the call.
  MessagePtr m = std::move(rr.msg);
  m->hd.WireLen = rr.n;
  return takeResponse(std::move(m), *static_cast<::RPC_Response*>(rr.hdr.get()), rr.n);
}

bool Call::takeResponse(MessagePtr m, ::RPC_Response& header, int64_t wireLen) {
  ::RPC_Response* hdr = &header;
  ::qcm::MutexLock lock(&mu);
  resp_len += static_cast<int64_t>(m->pay.size());
  wire_in_bytes += wireLen;
  if (log::V(2)) log::Infof("%v.handleResponse streaming=%t bidiStreaming=%t", String(), streaming,
                  bidi_streaming);
  // Taken out before the header is copied into resp, so the extensions are not copied twice.
  resp_ext = hdr->response_extensions();
  hdr->clear_response_extensions();
  // Both protection checks come before the reply's status or payload is used. A reply weaker than
  // the call demands ends it with a client error, even if the server reported success.
  if (encrypted && !m->encrypted) {
    log::Errorf("missing encryption");
    setStatusLocked(rs::kClientError, "RPC response not encrypted").IgnoreError();
    msgfree(m);
    return false;
  }
  if (is_signed && !m->is_signed) {
    log::Errorf("missing signature");
    setStatusLocked(rs::kClientError, "RPC response missing security signature").IgnoreError();
    msgfree(m);
    return false;
  }
  resp = *hdr;
  status = unmarshalStatus(resp);
  server_start = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          secondsField(resp.has_server_start(), resp.server_start())));
  server_elapsed = secondsField(resp.has_server_elapsed(), resp.server_elapsed());
  if (legacyStreaming(md)) {
    // A legacy stream goes on until a response is marked final. That last one has streaming false,
    // so its payload is parsed into reply, if there is one, and not queued.
    streaming = !resp.final_response();
  } else if (bidi_stream != nullptr) {
    const ::rpc::StreamHeader h = streamingResponse(*this, &resp);
    // The stream takes over the message, so there is no msgfree on this path, and neither parsing
    // nor hooks run here. Once it reports done, false is returned and the call ends.
    const bool done = bidi_stream->recvIncoming(&h, std::move(m));
    if (done) bidi_streaming = false;
    resp.Clear();
    return !done;
  }
  if (log::V(2)) log::Infof("%v.handleResponse set Error=%v streaming=%t", String(), status, streaming);
  hookEvent event = kClientResponseReceived;
  if (!status.ok()) {
    // The payload of an error response is not decoded.
  } else if (legacyStreaming(md) && streaming) {
    if (resp.has_seqno()) seqno = resp.seqno();
    if (inter == nullptr || stream_queue == nullptr) {
      setStatusLocked(rs::kClientError, "no stream for a streamed response").IgnoreError();
      msgfree(m);
      return false;
    }
    // A fresh message for each response, because the queue takes ownership and the reader may not
    // have consumed the earlier ones yet.
    std::unique_ptr<google::protobuf::Message> sm(inter->New());
    if (!sm->ParseFromArray(m->pay.data(), static_cast<int>(m->pay.size()))) {
      setStatusLocked(rs::kClientError, "cannot parse " + sm->GetTypeName()).IgnoreError();
      msgfree(m);
      return false;
    }
    stream_queue->push(std::move(sm));
    event = kStreamMessageReceived;
  } else if (reply != nullptr) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(m->pay.data()),
                                              static_cast<int>(m->pay.size()));
    // Merging adds to what reply already holds and does not check required fields; IsInitialized
    // does that afterwards unless the call allows partial messages. ConsumedEntireMessage rejects
    // input where parsing stopped before the end, such as at a stray end-group tag.
    const bool ok = reply->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage() &&
                    (allow_partial_unverified_lazy || reply->IsInitialized());
    if (!ok) {
      setStatusLocked(rs::kClientError, "cannot parse " + reply->GetTypeName()).IgnoreError();
      msgfree(m);
      return false;
    }
  }
  // Outside the chain above, so it runs for error responses too. Both switches must be on and the
  // response must carry a privacy context.
  if (::qcm::privacy::context::wrapper::DdtRpcPropagation() &&
      ::qcm::privacy::context::wrapper::DdtLibBackwardPropagation() &&
      resp.has_privacy_context()) {
    ::qcm::privacy::context::privacycontext::MergeFromResponse(
        ctx != nullptr ? context::Context(ctx) : parent_ctx, &resp.privacy_context());
  }
  // The hooks get a pointer into the message, so they must run before it is freed.
  runHooksLocked(*this, event, &m->hd);
  msgfree(m);
  resp.Clear();
  // An error ends a stream at once: a response with a failed status gives false even when it is
  // not marked final.
  return status.ok() && streaming;
}

// ---- Security upgrade ----

std::pair<SecState, bool> upgradeSecurity(Call& call) {
  auto ext = st::GetExtension(call.status, ::rpc::NeedsBetterSecurityLevel::message_set_extension);
  if (!ext.ok()) return {SecState::kUnset, false};
  // Stays kNone for a level not listed below. That differs from kUnset: the server did ask, and
  // the descriptor is still consulted.
  SecState needed = SecState::kNone;
  switch (ext->needed_security_level()) {
    case ::rpc::NeedsBetterSecurityLevel::INTEGRITY:
      needed = SecState::kIntegrity;
      break;
    case ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY:
      needed = SecState::kPrivacyAndIntegrity;
      break;
    case ::rpc::NeedsBetterSecurityLevel::STRONG_PRIVACY_AND_INTEGRITY:
      needed = SecState::kStrongPrivacyAndIntegrity;
      break;
    default:
      break;
  }
  // The level is raised in the descriptor and not in the call, so other calls that use the same
  // descriptor see it too. Calls hold descriptors as const, hence the casts.
  RpcDesc* target = call.md != nullptr ? const_cast<MethodDesc*>(call.md)
                                       : static_cast<RpcDesc*>(const_cast<StreamDesc*>(call.sd));
  if (target == nullptr) return {SecState::kUnset, false};
  const bool raised = target->upgradeSecState(needed);
  return {needed, raised};
}

}  // namespace qcm::net::rpc
