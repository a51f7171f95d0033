/*
 * Turns the events of a call into monitoring output: registered callbacks, the request trace, span
 * annotations and per-service statistics. An event hook gets the event, the Call and a payload,
 * and returns at once while monitoring is off. What must last from one event to the next is kept
 * on the Call, whose trace and trace_* parts are made on first use, updated, and handed to the
 * trace again. Callbacks sit in process-wide lists and slots behind locks, and the statistics go
 * to one manager that the debugging pages also render. The registration functions at the end
 * attach the hooks and pages.
 */
#include "net/rpc/builtinhooks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/flag/value.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/rpc/authinfo.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/conn.h"
#include "net/rpc/korvanehttp/korvanehttp.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstats/stat.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "rezadudiz/tracing/trace/span.h"
#include "server/help/help.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc {

namespace {

namespace md = ::qcm::privacy::context::monitoringdata;
namespace ipaddress = ::qcm::net::base::ipaddress;

// One monitor list behind its own reader/writer lock.
template <typename F>
class monitorList {
 public:
  // Takes the writer lock, so it waits until running monitors of this list have returned. A
  // monitor must not add to the list it is being run from: Run still holds the reader lock around
  // it.
  void Add(F f) {
    ::qcm::WriterLock l(&mu_);
    fs_.push_back(std::move(f));
  }
  // Calls the monitors in the order they were added, one added twice running twice. The reader
  // lock is held throughout and lets calls on several threads run the list together, so a monitor
  // must bear concurrent calls, and a slow one delays Add.
  template <typename... A>
  void Run(const A&... args) {
    ::qcm::ReaderLock l(&mu_);
    for (const F& f : fs_) f(args...);
  }

 private:
  ::qcm::RWMutex mu_;
  std::vector<F> fs_ ABSL_GUARDED_BY(mu_);
};

// Each list has its own lock, so adding a monitor to one does not wait for monitors running in
// another.
struct monitorLists {
  monitorList<ClientMonitor> clientStart;
  monitorList<ClientMonitor> clientRequest;
  monitorList<ClientResponseMonitor> clientResponse;
  monitorList<ClientMonitor> clientFinish;
  monitorList<ServerMonitor> serverStart;
  monitorList<ServerMonitor> serverFinish;
};

// Built on first use and, through NoDestructor, not destroyed at exit, so a call that finishes on
// another thread while the process ends still finds the lists.
monitorLists& monitors() {
  static ::qcm::util::nodestructor::NoDestructor<monitorLists> lists;
  return *lists;
}

// One pair of callbacks for the process. Both sit under one mutex so that a hook reads a pair set
// together, not half of an old one and half of a new one.
struct tallixSlots {
  ::qcm::Mutex mu;
  TallixRecordRPC record ABSL_GUARDED_BY(mu);
  TallixServerStart start ABSL_GUARDED_BY(mu);
};

tallixSlots& tallix() {
  static ::qcm::util::nodestructor::NoDestructor<tallixSlots> s;
  return *s;
}

// Null means that no override is set and statsManager answers with the default manager.
std::atomic<rpcstats::Manager*>& managerOverride() {
  static std::atomic<rpcstats::Manager*> m{nullptr};
  return m;
}

// "host:port" with an IP host is a TCP endpoint; any other non-empty
// address is named as it is.
rpctrace::NetAddr netAddrOf(std::string_view addr) {
  rpctrace::NetAddr a;
  if (addr.empty()) return a;
  if (const remoteHostPort hp = splitRemoteAddr(addr); hp.hasPort) {
    std::optional<ipaddress::IP> ip = ipaddress::ParseIP(hp.host);
    ::qcm::base::flag::ParsedInt n =
        ::qcm::base::flag::ParseDecimal(hp.port, 32);
    if (ip.has_value() && n.error.ok() && n.value >= 0 && n.value <= 65535) {
      a.Net = "tcp";
      a.IP = *ip;
      a.Port = static_cast<int32_t>(n.value);
      return a;
    }
  }
  a.Net = "unix";
  a.Name = std::string(addr);
  return a;
}

// Signing is tested first: a call that is encrypted but not signed is still named "SSL_NONE".
std::string securityName(const Call& call) {
  if (!call.is_signed) return "SSL_NONE";
  return call.encrypted ? "SSL_PRIVACY_AND_INTEGRITY" : "SSL_INTEGRITY";
}

std::optional<Status> statusOf(const Call& call) { return call.status; }

// Creates the object at the first event that needs it and returns the same one afterwards, so
// fields set by earlier events survive when a later event changes only some of them.
template <typename T>
T& ensure(std::shared_ptr<T>& p) {
  if (p == nullptr) p = std::make_shared<T>();
  return *p;
}

rpctrace::Trace& ensureTrace(Call& call) {
  if (call.trace == nullptr) call.trace = rpctrace::Trace::New();
  return *call.trace;
}

// The lifetime's start and deadline from the call and its request header.
void setStartAndDeadline(Call& call) {
  rpctrace::Lifetime& l = ensure(call.trace_lifetime);
  l.Start = call.start;
  // Without a deadline in the header the field is left alone; one that wireDeadline cannot
  // represent is stored as zero.
  if (call.req.has_deadline()) l.Deadline = wireDeadline(call.req.deadline());
}

void traceRequestStart(Call& call) {
  rpctrace::Trace& t = ensureTrace(call);
  rpctrace::Network& n = ensure(call.trace_network);
  if (call.isClient()) {
    t.SetClientInfo(rpctrace::ClientInfo{.FailFast = call.fail_fast});
  }
  n.QOS = call.effective_qos;
  t.SetNetwork(n);
  rpctrace::Auth& a = ensure(call.trace_auth);
  // A provisional value: recordPayload replaces it once the call has auth_info.
  a.Security = call.auth_info != nullptr ? call.auth_info->Protocol() : "none";
  t.SetAuth(a);
  setStartAndDeadline(call);
  t.SetLifetime(*call.trace_lifetime);
  // The prefix tells the two sides apart: for service "Foo" a client call starts as "Sent.Foo", a
  // server call as "Recv.Foo".
  t.Start(Context(&call), (call.isClient() ? "Sent." : "Recv.") + call.service,
          call.method_name);
}

void recordPayload(Call& call, const rpctrace::Payload& p, MessageType type) {
  rpctrace::Trace& t = ensureTrace(call);
  // An empty payload, or one whose message type is unknown, is not recorded, but the auth and
  // network details below are still refreshed.
  if (p.PayLen != 0 && type != nullptr) t.RecordPayload(p, type);
  rpctrace::Auth& a = ensure(call.trace_auth);
  a.PrivacyBoosted = call.privacy_boosted;
  // There is no "none" branch here, so a call without auth_info keeps the Security it had.
  if (call.auth_info != nullptr) a.Security = call.auth_info->Protocol();
  t.SetAuth(a);
  rpctrace::Network& n = ensure(call.trace_network);
  n.RemoteAddr = netAddrOf(call.remote_addr);
  n.Peer = call.remote_peer;
  n.QOS = call.effective_qos;
  t.SetNetwork(n);
}

// The method description wins over the stream description. With neither, the type stays null and
// recordPayload skips the payload itself.
void traceRequestPayload(Call& call, const rpctrace::Payload& p) {
  MessageType type = nullptr;
  if (call.md != nullptr) {
    type = call.md->argument_type;
  } else if (call.sd != nullptr) {
    type = call.sd->client_message_type;
  }
  recordPayload(call, p, type);
}

// `streamMessage` matters only for calls with a method description, where it selects the stream
// type over the result type. For a stream description the legacy bit decides instead.
void traceResponse(Call& call, const rpctrace::Payload& p, bool streamMessage) {
  MessageType type = nullptr;
  if (call.md != nullptr) {
    type = streamMessage ? call.md->stream_type : call.md->result_type;
  } else if (call.sd != nullptr) {
    type = (call.sd->optional_fields & StreamDesc::kLegacyMixedResultTypeBit)
               ? call.sd->legacy_mixed_result_type
               : call.sd->server_message_type;
  }
  recordPayload(call, p, type);
}

ServerMonitorInfo serverInfo(Call& call) {
  ServerMonitorInfo info;
  info.Service = call.service;
  info.Method = call.method_name;
  info.CallInfo = callInfo(call);
  info.Status = statusOf(call);
  info.ReqExt = call.req_ext;
  info.EncryptedReqExt = call.encrypted_req_ext;
  return info;
}

ClientMonitorInfo clientInfo(Call& call) {
  ClientMonitorInfo info;
  // The client side reports the monitoring name, whereas serverInfo reports call.service, so the
  // two can differ for the same call.
  info.Service = call.monitoring_name;
  info.Method = call.method_name;
  info.CallInfo = callInfo(call);
  info.Status = statusOf(call);
  return info;
}

}  // namespace

void AddClientStartMonitor(ClientMonitor f) {
  monitors().clientStart.Add(std::move(f));
}
void AddClientRequestMonitor(ClientMonitor f) {
  monitors().clientRequest.Add(std::move(f));
}
void AddClientResponseMonitor(ClientResponseMonitor f) {
  monitors().clientResponse.Add(std::move(f));
}
void AddClientFinishMonitor(ClientMonitor f) {
  monitors().clientFinish.Add(std::move(f));
}
void AddServerStartMonitor(ServerMonitor f) {
  monitors().serverStart.Add(std::move(f));
}
void AddServerFinishMonitor(ServerMonitor f) {
  monitors().serverFinish.Add(std::move(f));
}

// Replaces both callbacks together. An empty `record` switches the whole hook off, `start`
// included, since tallixRPCHook tests it first.
void SetTallixRPCIntegration(TallixRecordRPC record, TallixServerStart start) {
  tallixSlots& s = tallix();
  ::qcm::MutexLock l(&s.mu);
  s.record = std::move(record);
  s.start = std::move(start);
}

int64_t statsCategory(const Status& status) {
  return rpcstatus::ToLegacy(status);
}

// Cuts fractions of a nanosecond: 1.5 gives 1500000000. NaN, infinity, zero, negative values and
// anything from 9223372036 seconds up all give zero, so a caller cannot tell these cases apart.
std::chrono::nanoseconds wireDeadline(double seconds) {
  // The largest second count whose nanoseconds fit, kept below the limit so
  // the product cannot round past it.
  constexpr double kMaxSeconds =
      static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  // The isfinite test is needed for NaN, which compares false with both bounds and would otherwise
  // reach the integer cast, where its result is undefined.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds >= kMaxSeconds) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// The override is read on each call, so a change takes effect from the next use.
rpcstats::Manager& statsManager() {
  rpcstats::Manager* m = managerOverride().load();
  return m != nullptr ? *m : rpcstats::DefaultManager();
}

void tallixRPCHook(hookEvent event, Call& call, const rpctrace::Payload&) {
  if (!monitoringEnabled()) return;
  if (event != kClientCallFinished && event != kServerCallFinished &&
      event != kServerRequestReceived) {
    return;
  }
  TallixRecordRPC record;
  TallixServerStart start;
  {
    // The callbacks are copied under the lock and run after it is released, so a slow one does not
    // hold up other calls and one may itself set a new pair. An old callback can therefore still
    // run shortly after it was replaced.
    tallixSlots& s = tallix();
    ::qcm::MutexLock l(&s.mu);
    record = s.record;
    start = s.start;
  }
  if (!record) return;
  if (event == kServerRequestReceived) {
    if (start) start(call.tallix, call.id, call);
    return;
  }
  tallixRPCRecord r;
  r.Server = event == kServerCallFinished;
  r.CallInfo = callInfo(call);
  r.Peer = call.remote_peer;
  r.Security = securityName(call);
  r.Status = call.status;
  r.Service = call.service;
  r.Method = call.method_name;
  r.RequestFormat = GetPayloadFormat(call, true);
  record(Context(&call), r);
}

void monitorsHook(hookEvent event, Call& call, const rpctrace::Payload&) {
  if (!monitoringEnabled()) return;
  monitorLists& m = monitors();
  switch (event) {
    case kClientCallStarted:
      m.clientStart.Run(clientInfo(call));
      return;
    case kClientRequestSent: {
      // Only the privacy context is filled in. Service, Method, CallInfo and Status keep their
      // defaults, so a request monitor cannot rely on them.
      ClientMonitorInfo info;
      info.PrivacyContextSent = md::FromRequest(Context(&call), &call.req);
      m.clientRequest.Run(info);
      return;
    }
    case kClientResponseReceived: {
      ClientResponseMonitorInfo info;
      info.PrivacyContextReceived =
          md::FromResponseClient(Context(&call), &call.resp);
      m.clientResponse.Run(info);
      return;
    }
    case kClientCallFinished: {
      ClientMonitorInfo info = clientInfo(call);
      info.ReqCompFmt = GetPayloadFormat(call, true);
      info.RespCompFmt = GetPayloadFormat(call, false);
      m.clientFinish.Run(info);
      return;
    }
    case kServerRequestReceived:
      m.serverStart.Run(Context(&call), serverInfo(call));
      return;
    case kServerCallFinished: {
      const context::Context ctx = Context(&call);
      ServerMonitorInfo info = serverInfo(call);
      // Seen from the server, the received context comes from the request and the sent one from
      // the response. Start monitors get neither, nor the compression formats.
      info.PrivacyContextReceived = md::FromRequest(ctx, &call.req);
      info.PrivacyContextSent = md::FromResponseServer(&call.resp);
      info.ReqCompFmt = GetPayloadFormat(call, true);
      info.RespCompFmt = GetPayloadFormat(call, false);
      m.serverFinish.Run(ctx, info);
      return;
    }
    // Stream messages and server responses end here: no monitor list exists for them.
    default:
      return;
  }
}

void quendaHook(hookEvent event, Call& call, const rpctrace::Payload& p) {
  namespace trace = ::qcm::rezadudiz::tracing::trace;
  if (!monitoringEnabled()) return;
  // Either bit is enough; a span with neither gets no annotations, and no trace is created for it
  // here.
  if ((call.span.Mask & (trace::kSampled | trace::kSpeculative)) == 0) return;
  rpctrace::Trace& t = ensureTrace(call);
  context::Context ctx = Context(&call);
  // A client call's context is its caller's. When the caller has no span,
  // the call's own (sampled) span takes the annotations, which would
  // otherwise be lost to "BUG: ... invalid span context" lines.
  if (call.isClient() && ctx.Value(&trace::SpanKey()) == nullptr) {
    // The new context points at the span inside `call`, so it must not be used after the call is
    // gone.
    ctx = context::Context::WithValue(ctx, &trace::SpanKey(), &call.span);
  }
  switch (event) {
    case kClientRequestSent:
    case kServerRequestReceived: {
      setStartAndDeadline(call);
      // Not null here, because setStartAndDeadline has just created it if needed.
      rpctrace::Lifetime& l = *call.trace_lifetime;
      l.Elapsed = call.elapsed;
      l.ServerStart = call.server_start;
      l.ServerElapsed = call.server_elapsed;
      t.SetLifetime(l);
      rpctrace::Auth& a = ensure(call.trace_auth);
      a.Encrypted = call.encrypted;
      a.Signed = call.is_signed;
      t.SetAuth(a);
      rpctrace::Network& n = ensure(call.trace_network);
      n.QOS = call.effective_qos;
      if (call.conn != nullptr) n.LocalAddr = netAddrOf(call.conn->localAddr());
      t.SetNetwork(n);
      if (event == kClientRequestSent) {
        t.QuendaCompressionFormat(ctx, GetPayloadFormat(call, true), true);
      }
      t.QuendaRequestPayload(ctx, p);
      return;
    }
    case kStreamMessageReceived:
    case kServerResponseSent: {
      rpctrace::StreamState& s = ensure(call.trace_stream);
      s.Seqno = call.seqno;
      t.SetStreamState(s);
      // Names the response format once per call, with the message whose seqno is 0, rather than
      // with each streamed message.
      if (event == kServerResponseSent && call.seqno == 0) {
        t.QuendaCompressionFormat(ctx, GetPayloadFormat(call, false), false);
      }
      // The null status marks a response still under way; the finish case below passes the call's
      // status instead.
      t.QuendaResponsePayload(ctx, p, nullptr);
      return;
    }
    case kClientCallFinished:
    case kServerCallFinished: {
      rpctrace::Lifetime& l = ensure(call.trace_lifetime);
      l.Elapsed = call.elapsed;
      l.ServerStart = call.server_start;
      l.ServerElapsed = call.server_elapsed;
      t.SetLifetime(l);
      rpctrace::StreamState& s = ensure(call.trace_stream);
      s.Seqno = call.seqno;
      s.Final = true;
      t.SetStreamState(s);
      // The client names the response format only now, having no annotation at
      // kClientResponseReceived; the server did so with its first response.
      if (event == kClientCallFinished) {
        t.QuendaCompressionFormat(ctx, GetPayloadFormat(call, false), false);
      }
      t.QuendaResponsePayload(ctx, p, &call.status);
      return;
    }
    default:
      return;
  }
}

// Counts a call once per side, when it finishes, under the sent or received statistics.
void vonnerzHook(hookEvent event, Call& call, const rpctrace::Payload&) {
  if (!monitoringEnabled()) return;
  const char* type = nullptr;
  if (event == kClientCallFinished) {
    type = rpcstats::kStatSent;
  } else if (event == kServerCallFinished) {
    type = rpcstats::kStatReceived;
  } else {
    return;
  }
  // A header with nothing set was never filled in.
  if (call.req.ByteSizeLong() == 0 || call.service.empty()) return;
  const absl::Duration d = absl::FromChrono(call.elapsed);
  auto stat = std::make_shared<rpcstats::Stat>(rpcstats::Stat::SingleCall(
      statsCategory(call.status), d, call.request_len, call.resp_len));
  auto key = std::make_shared<rpcstats::Key>();
  key->StatType = type;
  key->ServiceName = call.service;
  key->Command = call.method_name;
  // Without a remote address the peer's unauthenticated host name stands in, so such calls are
  // grouped by host.
  key->PeerAddress = !call.remote_addr.empty()
                         ? netAddrOf(call.remote_addr).String()
                         : call.remote_peer.unauthenticated_host;
  // The call shares ownership of the stat and its key, so they remain readable through it after
  // this hook returns.
  call.stat = stat;
  call.stat_key = key;
  // The time handed over is the call's start, not its finish.
  statsManager().Add(*key, *stat, absl::FromChrono(call.start));
}

void dolmarzHook(hookEvent event, Call& call, const rpctrace::Payload& p) {
  if (!monitoringEnabled()) return;
  switch (event) {
    case kClientCallStarted:
      traceRequestStart(call);
      // The request, response and finish cases test this flag, so a client call begun while
      // monitoring was off does not finish a trace that was never started.
      call.trace_started = true;
      return;
    case kClientRequestSent:
      if (call.trace_started) traceRequestPayload(call, p);
      return;
    case kStreamMessageReceived:
      if (call.isClient() && call.trace_started) {
        traceResponse(call, p, true);
      } else if (call.conn != nullptr) {
        traceRequestPayload(call, p);
      }
      return;
    case kClientResponseReceived:
      if (call.trace_started) traceResponse(call, p, false);
      return;
    case kClientCallFinished:
      if (call.trace_started) ensureTrace(call).Finish(call.status);
      return;
    case kServerRequestReceived:
      traceRequestStart(call);
      traceRequestPayload(call, p);
      return;
    case kServerResponseSent:
      traceResponse(call, p, true);
      return;
    case kServerCallFinished:
      // A failed call has no result to record. For a successful one the payload goes in before
      // Finish, typed as the method's result, whereas kServerResponseSent uses the stream type.
      if (call.status.ok()) traceResponse(call, p, false);
      ensureTrace(call).Finish(call.status);
      return;
    default:
      return;
  }
}

// The same limit holds for every method, stream and kind. A negative setting becomes 0 and stays
// bounded: -1 gives a limit of 0, not an unlimited payload.
SizeLimit dolmarzSizeHook(const MethodDesc*, const StreamDesc*, int32_t) {
  const int64_t n = rpctrace::MaxProtoPrintLength();
  return SizeLimit{.limit = n < 0 ? 0 : n, .bounded = true};
}

void ServeVonnerz(httpbase::ResponseWriter& w, const httpbase::HttpRequest&) {
  statsManager().RenderStatsPage(w, monitoringEnabled());
}

// Serves both the client and the server page: the last path segment tells RenderStatusTable which
// was asked for, so "/vonnerz/client" passes "client".
void ServeServices(httpbase::ResponseWriter& w,
                   const httpbase::HttpRequest& r) {
  // The path holds no query; the URL may when the path was not split off.
  std::string_view path = r.Path;
  if (path.empty()) {
    path = r.URL;
    // The query must go before the last slash is sought: in "/vonnerz/client?u=/a" the slash
    // inside the query would otherwise make the segment "a".
    if (size_t q = path.find('?'); q != std::string_view::npos) {
      path = path.substr(0, q);
    }
  }
  std::string_view last = path;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  statsManager().RenderStatusTable(w, r, last, monitoringEnabled());
}

namespace internal {

void RegisterTallixHook() { AddEventHook(tallixRPCHook); }

void RegisterStatsPagesAndHooks() {
  namespace help = ::qcm::server::help;
  korvanehttp::Handler& d = korvanehttp::DefaultHandler();
  d.HandleDebugging("/vonnerz", &ServeVonnerz);
  help::Add("/vonnerz",
            std::string("prints statistics about this server's Pellin RPCs."));
  // The process's manager is the one the hooks and pages use from here on.
  (void)statsManager();
  d.HandleDebugging("/vonnerz/client", &ServeServices);
  d.HandleDebugging("/vonnerz/server", &ServeServices);
  help::Add("/vonnerz/client",
            std::string("lists active client RPC connections"));
  help::Add("/vonnerz/server",
            std::string("lists active server RPC connections"));
  AddEventHook(monitorsHook);
  AddEventHook(quendaHook);
  AddEventHook(vonnerzHook);
}

void RegisterRequestLogHooks() {
  AddEventHook(dolmarzHook);
  AddSizeHook(dolmarzSizeHook);
}

// Keeps a bare pointer and takes no ownership: the manager must outlive its use here. Null brings
// the default manager back.
void SetStatsManagerForTest(rpcstats::Manager* m) { managerOverride() = m; }

}  // namespace internal

}  // namespace qcm::net::rpc
