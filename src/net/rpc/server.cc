/*
 * Gives request handlers a view of a server call, writes the call's answers and cancels it, and
 * keeps the proxy ranges and machine owner read at start-up. Inbound finds the Call in a context
 * and wraps it in an inboundCall, which reads straight from that Call. Intermediate stream answers
 * enter through SendStreamResponse, which runs the pre-response hook and hands over to
 * sendResponse; that builds the header, writes it on the connection and settles duplicate
 * bookkeeping. The call's mutex guards its status, extensions and byte counts, while the
 * connection's mutex guards per-connection options.
 */
#include "net/rpc/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/config.h"
#include "net/rpc/conn.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/hooks.h"
#include "net/rpc/legacyutil/legacyutil.h"
#include "net/rpc/message.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "privacy/context/propagation/propagation.h"
#include "privacy/context/wrapper/wrapper.h"
#include "security/prodid/core/wexil/wexil.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace pw = ::qcm::privacy::context::wrapper;
namespace prop = ::qcm::privacy::context::propagation;

using Clock = std::chrono::system_clock;

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// The process-wide inbound hook and its lock. Inbound takes the lock as a reader and
// SetInboundHook as a writer, so lookups don't block one another.
struct inboundHookHolder {
  ::qcm::RWMutex mu;
  InboundHook hook ABSL_GUARDED_BY(mu);
};

inboundHookHolder& inboundHook() {
  // NoDestructor keeps the holder from being destroyed at exit, so a call still running then can
  // take the lock.
  static ::qcm::util::nodestructor::NoDestructor<inboundHookHolder> h;
  return *h;
}

// Written during start-up only.
cidrFlag* g_trampoline = nullptr;

std::string& machineOwner() {
  static ::qcm::util::nodestructor::NoDestructor<std::string> owner;
  return *owner;
}

}  // namespace

// ---- InboundCall ----

bool inboundCall::Encrypted() const { return c_->encrypted; }

const ::proto2::bridge::MessageSet* inboundCall::EncryptedReqExt() const {
  // An extension set that serializes to zero bytes counts as absent, so callers can't tell an
  // empty set from a missing one.
  return c_->encrypted_req_ext.ByteSizeLong() == 0 ? nullptr
                                                   : &c_->encrypted_req_ext;
}

std::pair<uint64_t, bool> inboundCall::ID() const { return {c_->id, true}; }

rpctypes::CallInfo inboundCall::Info() const {
  ::qcm::MutexLock l(&c_->mu);
  rpctypes::CallInfo ci = callInfo(*c_);
  // A call still running has no elapsed time of its own, so it is measured from start. With start
  // unset too, elapsed stays zero rather than becoming the time since the epoch.
  if (ci.elapsed.count() == 0 && c_->start != Clock::time_point{}) {
    ci.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now() - c_->start);
  }
  ci.parent_request_id = c_->span.ParentID;
  // Server timings and the send and receive splits are blanked here, whatever callInfo filled in.
  ci.server_start = {};
  ci.server_elapsed = {};
  ci.elapsed_on_send = ci.elapsed_on_recv = ci.elapsed_on_close_send = {};
  ci.streaming = c_->streaming;
  if (c_->streaming) {
    ci.legacy_stream_type = 1;
  } else if (c_->bidi_stream != nullptr && c_->sd != nullptr &&
             c_->sd->legacy_result_type != nullptr) {
    // A stream may declare only some of its message types; a missing one becomes a null descriptor
    // instead of a null call.
    auto desc = [](MessageType t) {
      return t == nullptr ? nullptr : t->GetDescriptor();
    };
    ci.legacy_stream_type = ::qcm::net::rpc::legacyutil::GetStreamType(
        desc(c_->sd->legacy_stream_type), desc(c_->sd->legacy_result_type),
        desc(c_->sd->legacy_mixed_result_type));
  }
  // The protocol callInfo found wins; the connection's auth info is only a fallback, and a call
  // without a connection keeps the empty name.
  if (ci.protocol.empty() && c_->conn != nullptr &&
      c_->conn->authInfo() != nullptr) {
    ci.protocol = c_->conn->authInfo()->Protocol();
  }
  return ci;
}

void inboundCall::LazyLog(
    std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> v,
    bool sensitive) const {
  c_->LazyLog(std::move(v), sensitive);
}

std::pair<std::string, bool> inboundCall::LocalAddr() const {
  return {c_->LocalAddr(), true};
}

std::string inboundCall::Method() const { return c_->Method(); }

void inboundCall::ModifyRespExt(
    const std::function<void(::proto2::bridge::MessageSet&)>& fn) const {
  ::qcm::MutexLock l(&c_->mu);
  // fn runs with the call's mutex held, so it must not call Info or ModifyRespExt on the same
  // call, which take that mutex again.
  fn(c_->resp_ext);
}

std::string inboundCall::PackageName() const { return c_->req.package_name(); }

std::pair<std::string, bool> inboundCall::RemoteAddr() const {
  return {c_->remote_addr, true};
}

rpctypes::Peer inboundCall::RemotePeer() const { return c_->RemotePeer(); }

const ::proto2::bridge::MessageSet* inboundCall::ReqExt() const {
  return c_->req_ext.ByteSizeLong() == 0 ? nullptr : &c_->req_ext;
}

uint64_t inboundCall::SchedulingHash() const { return c_->SchedulingHash(); }

bool inboundCall::Signed() const { return c_->Signed(); }

void inboundCall::Tracef(std::string_view text) const { c_->Tracef(text); }

std::string inboundCall::String() const {
  return fmt::Sprintf("rpc.InboundCall(%s, #%016x, inbound)", Method(), c_->id);
}

std::shared_ptr<InboundCall> Inbound(const context::Context& ctx) {
  Call* const* c = ctx.ValueAs<Call*>(&InboundCallKey());
  if (c == nullptr || *c == nullptr) return nullptr;
  std::shared_ptr<InboundCall> found = std::make_shared<inboundCall>(*c);
  InboundHook hook;
  {
    auto& h = inboundHook();
    ::qcm::ReaderLock l(&h.mu);
    // The hook is copied under the lock and run after it is released, so a hook may itself call
    // SetInboundHook or Inbound without deadlocking.
    hook = h.hook;
  }
  if (!hook) return found;
  std::shared_ptr<InboundCall> r = hook(ctx, std::move(found));
  if (r == nullptr) log::Fatalf("rpc: the inbound-call hook returned no call");
  return r;
}

void SetInboundHook(InboundHook hook) {
  // An Inbound call that copied the previous hook before this store can still run it afterwards,
  // so whatever that hook captures must outlive such calls.
  auto& h = inboundHook();
  ::qcm::WriterLock l(&h.mu);
  h.hook = std::move(hook);
}

bool isErrClosing(const Status& err) {
  // The match is on text, not on a code, so rewording the connection's error would change which
  // failures SendStreamResponse logs.
  return !err.ok() && err.Text().find("use of closed network connection") !=
                          std::string::npos;
}

// ---- The call's server operations ----

std::pair<MessagePtr, Status> Call::sendResponse(
    dupEntry* e, std::optional<std::string_view> payload,
    std::chrono::nanoseconds took, bool final, const ::rpc::StreamHeader* h,
    packedPayload packed, decompressCharge* charge) {
  // Duplicate bookkeeping runs on every way out, with the status the call
  // has then and the answer the duplicates were given (dupAnswer), else the
  // payload the writer copied (none unless it wrote).
  struct dupFinisher {
    Call* c;
    dupEntry* e;
    std::shared_ptr<const std::string> pay;
    ~dupFinisher() {
      if (e == nullptr) return;
      Status s;
      {
        ::qcm::MutexLock l(&c->mu);
        s = c->status;
      }
      dupFinishRequest(e, std::move(s), std::move(pay));
    }
  } dup{this, e != nullptr && !e->Done ? e : nullptr, nullptr};

  if (conn == nullptr) {
    return {nullptr, setStatus(rs::kServerError,
                               "RPC Call structure needs initialization")};
  }
  MessagePtr m;
  Status st;
  {
    ::qcm::MutexLock l(&mu);
    m = newMessage();
    // The header is built from this snapshot; the guard above reads the status afresh on exit.
    st = status;
  }
  resp.Clear();
  if (h != nullptr) {
    resp.set_type(::RPC_Request::STREAM_MESSAGE);
    *resp.mutable_stream_header() = *h;
  }
  resp.set_server_id(serverID());
  resp.set_id(id);

  // The privacy context travels at the top level of a plain final response, but inside the stream
  // header of a stream packet. A stream packet gets one only when it is final or ends the data,
  // and only if stream propagation is on as well.
  if (pw::DdtRpcPropagation() && pw::DdtLibBackwardPropagation()) {
    if (h == nullptr && final) {
      StatusOr<::privacy::context::PrivacyContext> pc =
          prop::GetForResponse(Context(this));
      if (pc.ok()) *resp.mutable_privacy_context() = std::move(*pc);
    } else if (h != nullptr && pw::DdtRpcStreamBackwardPropagation() &&
               (final || h->end_of_data())) {
      StatusOr<::privacy::context::PrivacyContext> pc =
          prop::GetForResponse(Context(this));
      if (pc.ok())
        *resp.mutable_stream_header()->mutable_privacy_context() =
            std::move(*pc);
    }
  }

  // Extensions go out with the last packet only. An intermediate answer from SendStreamResponse
  // has no stream header and is not final, so they stay on the call. A stream that ends without
  // end_of_data is an aborted one, and there the connection's option decides.
  bool takeExt = (h == nullptr && final) || (h != nullptr && h->end_of_data());
  if (!takeExt && h != nullptr && final) {
    ::qcm::MutexLock l(&conn->mu());
    takeExt = conn->opts().sendResponseExtensionsOnAbortedStream;
  }
  if (takeExt) {
    ::proto2::bridge::MessageSet ext;
    {
      ::qcm::MutexLock l(&mu);
      // Swapping empties the call's set under its mutex, so a later packet can't send the same
      // extensions again.
      ext.Swap(&resp_ext);
    }
    if (ext.ByteSizeLong() != 0) resp.mutable_response_extensions()->Swap(&ext);
  }

  if (streaming) {
    resp.set_seqno(seqno);
    if (!final) resp.set_final_response(false);
  }
  {
    ::qcm::MutexLock l(&conn->mu());
    // Test and set happen under one hold of the connection's mutex, so two calls answering at once
    // can't both announce the version.
    if (!conn->opts().sentVersion) {
      resp.set_protocol_version(2);
      conn->opts().sentVersion = true;
    }
  }
  const bool intermediate = streaming && !final;
  marshalStatus(&resp, st, intermediate);
  resp.set_server_start(seconds(start.time_since_epoch()));
  resp.set_server_elapsed(seconds(took));

  // `answered` is set only by the execution that finishes the entry, this
  // one: read without the cache's lock.
  const bool copy = dup.e != nullptr && !dup.e->answered;
  packArgs a;
  a.msg = m.get();
  a.header = &resp;
  a.payloadMessage = pay_value.get();
  if (payload.has_value()) a.payloadBytes = *payload;
  a.method = md;
  a.stream = sd;
  a.desiredFormat = response_format;
  // The packed form belongs to the byte payload, so it is passed on only together with one.
  if (payload.has_value()) a.packed = std::move(packed);
  a.charge = charge;
  writeRPCResp r =
      conn->writeRPC(parent_ctx, a, writeMode{copy, false}, deadline_done);
  // When the payload can't be encoded, the peer still gets an answer: the same header, now
  // carrying the encoding error, is written with no payload at all. The result of this second
  // write replaces the first.
  if (r.encodeFailure) {
    marshalStatus(&resp, r.st, intermediate);
    packArgs b;
    b.msg = m.get();
    b.header = &resp;
    r = conn->writeRPC(parent_ctx, b, writeMode{copy, false}, deadline_done);
  }
  // What the handler answered is kept for the duplicates whatever became
  // of the write: a write that failed or timed out must not leave them an
  // empty answer.
  if (r.payCopy.has_value()) {
    dup.pay = std::make_shared<const std::string>(std::move(*r.payCopy));
  }
  // A timed-out write returns before the byte counts and the sent hook, so neither reflects it.
  // The packet still goes back to the caller.
  if (r.timeout) {
    log::V(3).Infof(
        "%v: sendResponse.writeRPC timed out: completeTimeout=%t, res.st=%v",
        conn->String(), r.completeTimeout, r.st.Text());
    return {std::move(m), r.st};
  }
  {
    ::qcm::MutexLock l(&mu);
    // Reached for failed writes as well, so what is added is the count the writer reported. The
    // sent hook is raised here only for intermediate answers and runs under the call's mutex.
    resp_len += r.n;
    wire_out_bytes += r.n;
    if (!final) runHooksLocked(*this, kServerResponseSent, &m->hd);
  }
  return {std::move(m), r.st};
}

Status Call::SendStreamResponse() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::now() - start);
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    ::qcm::MutexLock l(&mu);
    // The hook is taken out under the mutex and cleared, since a moved-from function has no
    // defined content. It therefore runs for the first answer only, and outside the lock.
    hook = std::move(pre_resp_hook);
    pre_resp_hook = nullptr;
  }
  if (hook) hook(since);
  // Charged as the final response is: the response and its packet while it
  // is built and sent, then the packet while its writer holds it.
  decompressCharge charge;
  if (resp_charge != nullptr) {
    charge = resp_charge->sibling();
    if (pay_value != nullptr) {
      // Twice the message size covers both the message and its encoded packet: a 1000-byte answer
      // charges 2000.
      charge.force(2 * static_cast<int64_t>(pay_value->ByteSizeLong()));
    }
  }
  // No duplicate entry is passed, so an intermediate answer never finishes one. The packet comes
  // back owned by this method, which must free it whether or not the write succeeded.
  auto [m, err] = sendResponse(nullptr, std::nullopt, since, false, nullptr, {},
                               resp_charge != nullptr ? &charge : nullptr);
  msgfree(m);
  // The number advances even after a failed write, so it counts attempts and a later answer never
  // reuses it.
  ++seqno;
  // A connection closed underneath the stream is not logged, but the error is still returned so
  // the handler can stop.
  if (!err.ok() && !isErrClosing(err)) {
    log::Warning("RPC stream Server response error: " + err.Text());
  }
  return err;
}

void Call::cancelServerCall(Status st) {
  log::V(3).Infof("%v: cancelServerCall(%v)", String(), st.Text());
  // An OK status can't cancel anything, so passing one is a programming error that ends the
  // process.
  if (st.ok()) log::Fatalf("call.cancelServerCall: st==nil");
  bool first = false;
  std::shared_ptr<streamImpl> stream;
  {
    ::qcm::MutexLock l(&mu);
    // Only the first cancellation takes effect; later ones return without touching the context or
    // the stream.
    first = cancel_status.setFirst(st);
    stream = bidi_stream;
  }
  if (!first) return;
  // The context and the stream are told after the mutex is released, so code they run may take it.
  // The shared pointer copied above keeps the stream alive meanwhile.
  if (ctx != nullptr) ctx->finish(st);
  if (stream != nullptr) stream->Abort(st);
}

// ---- cidrFlag ----

Status cidrFlag::Set(std::string_view text) {
  // The old list is gone before parsing starts, so a failed Set does not restore it.
  list_.clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string_view item = text.substr(
        from, comma == std::string_view::npos ? std::string_view::npos
                                              : comma - from);
    const Status bad =
        Status::New(fmt::Sprintf("invalid CIDR address: %s", item));
    const size_t slash = item.find('/');
    // An empty piece has no slash and fails here, so empty text, a trailing comma and a doubled
    // comma are all errors.
    if (slash == std::string_view::npos) return bad;
    // inet_pton needs a terminated string, which a view into the flag text is not, hence the copy.
    const std::string addr(item.substr(0, slash));
    network n;
    int bits = 0;
    if (::inet_pton(AF_INET, addr.c_str(), n.addr) == 1) {
      n.family = AF_INET;
      bits = 32;
    } else if (::inet_pton(AF_INET6, addr.c_str(), n.addr) == 1) {
      n.family = AF_INET6;
      bits = 128;
    } else {
      return bad;
    }
    const std::string_view len = item.substr(slash + 1);
    // Admits one to three digits, which rules out signs and spaces before the number is parsed.
    // The family's bit count then bounds it: 33 fails for IPv4 but passes for IPv6.
    if (len.empty() || len.size() > 3 ||
        len.find_first_not_of("0123456789") != len.npos) {
      return bad;
    }
    const auto p = ::qcm::base::flag::ParseDecimal(len, 32);
    if (!p.error.ok() || p.value > bits) return bad;
    n.prefix = static_cast<int>(p.value);
    for (int i = 0; i < bits / 8; ++i) {
      // Bits of this byte inside the prefix, clamped to 0 through 8. For prefix 20 the four bytes
      // keep 8, 8, 4 and 0 bits, giving masks 0xFF, 0xFF, 0xF0 and 0x00, so a third byte of 18 is
      // stored as 16. Contains relies on this masking.
      const int keep = std::min(8, std::max(0, n.prefix - 8 * i));
      n.addr[i] &= static_cast<unsigned char>(0xFF00 >> keep);
    }
    list_.push_back(n);
    if (comma == std::string_view::npos) return OkStatus();
    from = comma + 1;
  }
}

std::string cidrFlag::String() const {
  std::string out;
  // Addresses print as stored, that is masked, so the text can differ from what Set was given
  // while naming the same networks.
  for (const network& n : list_) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(n.family, n.addr, buf, sizeof buf);
    if (!out.empty()) out += ",";
    out += fmt::Sprintf("%s/%d", buf, n.prefix);
  }
  return out;
}

bool cidrFlag::Contains(std::string_view ip) const {
  const std::string text(ip);
  unsigned char a[16] = {};
  int family = 0;
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) {
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), a) == 1) {
    family = AF_INET6;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                  0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMapped, 12) == 0) {  // an IPv4 address in IPv6 form
      // Moves the last four bytes to the front, where IPv4 networks keep theirs. From here on the
      // address matches IPv4 networks only.
      std::memmove(a, a + 12, 4);
      family = AF_INET;
    }
  } else {
    // Text that is not an address is in no network, and no error is reported.
    return false;
  }
  for (const network& n : list_) {
    if (n.family != family) continue;
    bool in = true;
    // Only bytes holding prefix bits are compared; for prefix 33 that is five, the last under mask
    // 0x80. With prefix 0 the loop doesn't run and every address of that family matches. The
    // network's side needs no mask because Set applied it.
    for (int i = 0; in && 8 * i < n.prefix; ++i) {
      const int keep = std::min(8, n.prefix - 8 * i);
      const auto mask = static_cast<unsigned char>(0xFF00 >> keep);
      in = (a[i] & mask) == n.addr[i];
    }
    if (in) return true;
  }
  return false;
}

const cidrFlag* TrampolineIPRange() { return g_trampoline; }

const std::string& MachineOwner() { return machineOwner(); }

void readMachineOwner() {
  StatusOr<std::string> owner =
      ::qcm::security::prodid::core::wexil::PathSpec{}.Owner();
  if (!owner.ok()) {
    log::Infof("Got error when getting machine owner: %s",
               owner.status().Text());
    // Clearing keeps an owner from an earlier read from surviving a failed one.
    machineOwner().clear();
    return;
  }
  std::string_view o = *owner;
  constexpr std::string_view kPrefix = "olvquser/";
  // substr shortens itself to the text's length, so an owner shorter than the prefix is simply
  // kept whole, as is one without it.
  if (o.substr(0, kPrefix.size()) == kPrefix) o.remove_prefix(kPrefix.size());
  machineOwner() = std::string(o);
}

namespace internal {

void RegisterServerSettings() {
  static std::once_flag once;
  // Repeated calls are harmless: the flag is registered once, and callers arriving during the
  // first call wait for it to finish.
  std::call_once(once, [] {
    auto v = std::make_unique<cidrFlag>();
    // The built-in default goes through the same parser as an operator's value, and one that
    // doesn't parse stops the process.
    if (Status s = v->Set(kDefaultTrampolineRanges); !s.ok()) {
      log::Fatalf("rpc_trampoline_ip_range default: %s", s.Text());
    }
    // Ownership of the value passes to the flag registry; g_trampoline only borrows it, so later
    // Set calls on the flag show through TrampolineIPRange.
    g_trampoline = ::qcm::base::flag::CommandLine().Var(
        std::move(v), "rpc_trampoline_ip_range",
        "Comma-separated IP ranges trusted to proxy incoming connections. The "
        "default names "
        "only the address blocks reserved for documentation, so no real "
        "network is trusted "
        "until the operator lists its own proxies.");
  });
}

}  // namespace internal

}  // namespace qcm::net::rpc
