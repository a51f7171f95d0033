#include "net/rpc/client.h"

#include <cmath>
#include <limits>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/rpc/callctx.h"
#include "net/rpc/config.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/eventqueue.h"
#include "net/rpc/flags.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "net/rpc/stream.h"
#include "privacy/context/propagation/propagation.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/gofmt/format.h"
#include "util/task/status/coded_status.h"
#include "util/time/timer/timer.h"
#include "util/time/timeutil/timeutil.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;
namespace icp = ::qcm::net::rpc::interceptor::intercept;
namespace trace = ::qcm::rezadudiz::tracing::trace;
using std::chrono::nanoseconds;

const RpcDesc* description(const Call& call) {
  if (call.md != nullptr) return call.md;
  return call.sd;
}

int formatFromDescription(const MethodDesc* md) {
  const auto* on = Flags().useCompressionFormatFromDescription;
  if (md == nullptr || on == nullptr || !on->value()) return 0;
  const std::string& f = md->request_format;
  if (f == "ZSTD_COMPRESSED") return 4;
  if (f == "BRISKO_COMPRESSED") return 1;
  if (f == "BROTLI_COMPRESSED") return 3;
  if (f == "STROUDEL_COMPRESSED") return 2;
  return 0;
}

void pushEvent(Call& call, clientEventKind kind, Status status,
               std::shared_ptr<netAddrConn> nc = nullptr) {
  if (call.event_queue == nullptr) return;
  auto ev = std::make_unique<clientEvent>();
  ev->kind = kind;
  ev->status = std::move(status);
  ev->nc = std::move(nc);
  call.event_queue->push(std::move(ev));
}

std::vector<icp::StartHook> startHooks(const Call& call) {
  // No process-wide hooks are installed in this system: the channel's own.
  const icp::Interceptor* i = call.client ? call.client->interceptor() : nullptr;
  return i ? i->ClientStart : std::vector<icp::StartHook>{};
}

std::vector<icp::ReceiveHook> receiveHooks(const Call& call) {
  const icp::Interceptor* i = call.client ? call.client->interceptor() : nullptr;
  return i ? i->ClientReceive : std::vector<icp::ReceiveHook>{};
}

}  // namespace

namespace internal {
int64_t codeOf(const Status& s) {
  if (s.ok()) return 0;
  const st::StatusRep* r = st::AsStatusRep(s);
  return r != nullptr ? r->code() : rs::kError;
}

std::string msgOf(const Status& s) {
  if (s.ok()) return "";
  const st::StatusRep* r = st::AsStatusRep(s);
  return r != nullptr ? r->msg() : s.Text();
}
}  // namespace internal

namespace {
using internal::codeOf;
using internal::msgOf;

Status errorOfAction(const std::shared_ptr<const icp::Action>& a) {
  if (a == nullptr) return OkStatus();
  return a->GetError();
}

}  // namespace

// ---- ResponseStream ----

std::unique_ptr<google::protobuf::Message> ResponseStream::Recv() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return nullptr;
  auto m = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return m;
}

void ResponseStream::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool ResponseStream::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

int ResponseStream::Put(std::unique_ptr<google::protobuf::Message> m,
                        std::initializer_list<Signal*> stops) {
  // Each stop signal wakes this queue's waiters when it closes. A signal
  // may still be running the function after Put returned, so the function
  // reaches the queue only through `link`, which Put cuts before it returns.
  struct wakeLink {
    std::mutex mu;
    ResponseStream* s = nullptr;
  };
  auto link = std::make_shared<wakeLink>();
  link->s = this;
  std::vector<std::pair<Signal*, uint64_t>> registered;
  auto wake = [link] {
    std::lock_guard l(link->mu);
    if (link->s == nullptr) return;
    std::lock_guard sl(link->s->mu_);
    link->s->cv_.notify_all();
  };
  for (Signal* s : stops) {
    if (s == nullptr) continue;
    if (auto id = s->Register(wake)) registered.emplace_back(s, *id);
  }
  auto fired = [&]() -> int {
    int i = 0;
    for (Signal* s : stops) {
      if (s != nullptr && s->Closed()) return i;
      ++i;
    }
    return -1;
  };
  int result = -1;
  {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) break;
      if (q_.size() < capacity_) {
        q_.push_back(std::move(m));
        cv_.notify_all();
        break;
      }
      if ((result = fired()) >= 0) break;
      cv_.wait(l);
    }
  }
  for (auto& [s, id] : registered) s->Unregister(id);
  {
    std::lock_guard l(link->mu);
    link->s = nullptr;
  }
  return result;
}

// ---- Client ----

void Client::ClientInit(std::shared_ptr<ClientConn> conn, const ServiceDesc* desc) {
  if (conn == nullptr) log::Fatalf("rpc: Client initialized with nil connection");
  Conn = std::move(conn);
  sd = desc;
  if (desc != nullptr) serviceName = desc->service_name;
}

std::pair<std::shared_ptr<Call>, Status> Client::InternalCall(const context::Context& ctx,
                                                              ClientCallDesc& desc) {
  if (Conn == nullptr && !callHook) {
    log::Fatalf("rpc: Call.InternalCall with uninitialized Client");
  }
  if (callHook) {
    if (!serviceName.empty()) {
      desc.MethodName = "/" + serviceName + "." + ParseMethod(desc.MethodName).second;
    }
    return callHook(ctx, desc);
  }
  auto call = std::make_shared<Call>();
  call->client = Conn;
  call->service = serviceName;
  call->monitoring_name = suffix.empty() ? serviceName : serviceName + "_" + suffix;
  call->svcd = desc.ServiceDesc;
  call->request_format = formatFromDescription(desc.MethodDesc);
  ::qcm::net::rpc::ClientInit(call, this, ctx);
  Status own;
  Status& errp = desc.Errp != nullptr ? *desc.Errp : own;
  invokeStream(call, desc, errp);
  // Closed only after the sender task delivered what it could.
  if (desc.Stream != nullptr) desc.Stream->Close();
  return {call, errp};
}

// ---- The call's body ----

void ClientInit(const std::shared_ptr<Call>& call, const Client*, const context::Context& parent) {
  call->self = call;
  call->parent_ctx = parent;
  call->ctx = newCallContext(call, parent, std::nullopt);
}

Status statusFromContextError(const Status& err) {
  const std::string text = err.ok() ? std::string() : err.Text();
  if (err.Is(context::DeadlineExceeded())) {
    return rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, text);
  }
  if (err.Is(context::Canceled())) {
    return rs::NewStatus(rs::RPCSpace(), rs::kCancelled, text);
  }
  return rs::NewStatus(rs::RPCSpace(), rs::kError, text);
}

namespace {

Status initOptions(Call& call, const std::vector<CallOptionPtr>& opts) {
  if (call.atomic_use_count.fetch_add(1) + 1 > 1) {
    log::Fatalf("rpc: do not reuse rpc.Calls; use a new Call each time: %s", call.String());
  }
  Status err;
  for (const auto* list : {&call.client->defaultCallOptions(), &opts}) {
    for (const CallOptionPtr& o : *list) {
      if (o == nullptr) continue;
      err = o->before(call);
      if (!err.ok()) break;
    }
    if (!err.ok()) break;
  }
  if (err.ok() && call.authority) {
    err = call.authority(call.parent_ctx, call.req_ext, call.encrypted_req_ext);
  }
  if (err.ok()) err = copyContextValuesIntoCall(call.parent_ctx, call);
  if (err.ok()) return OkStatus();
  return rs::NewStatus(rs::RPCSpace(), rs::kClientError, err.Text());
}

}  // namespace

std::pair<nanoseconds, Status> startUsing(const std::shared_ptr<Call>& callp,
                                          const google::protobuf::Message* req,
                                          MessageType streamProto,
                                          google::protobuf::Message* reply,
                                          const std::vector<CallOptionPtr>& opts) {
  Call& call = *callp;
  if (log::V(2)) log::Infof("%v: startUsing(/%s.%s)", call.String(), call.service, call.method_name);
  if (Status err = initOptions(call, opts); !err.ok()) return {nanoseconds(0), err};
  ::qcm::MutexLock lock(&call.mu);
  if (call.used) log::Fatalf("rpc: Call structure already in use: %s", call.String());
  call.used = true;
  const std::string path = "method /" + call.service + "." + call.method_name;
  if (call.sd != nullptr) call.multiple_responses = true;
  if (call.md != nullptr) {
    if (legacyStreaming(call.md) && streamProto == nullptr) {
      return {nanoseconds(0), call.setStatusLocked(rs::kClientError, path + " requires streaming")};
    }
    if (!legacyStreaming(call.md) && streamProto != nullptr) {
      return {nanoseconds(0), call.setStatusLocked(rs::kClientError, path + " cannot stream")};
    }
    if (legacyStreaming(call.md)) call.multiple_responses = true;
  } else if (call.sd == nullptr) {
    log::Fatalf("rpc: call.md and call.sd are both nil");
  }
  call.event_queue = std::make_unique<eventQueue>();
  call.reply = reply;
  call.args = req;
  call.start = std::chrono::system_clock::now();
  const RpcDesc* d = description(call);
  if (call.user_fail_fast != failFastOption::kUnspecified) {
    call.fail_fast = call.user_fail_fast != failFastOption::kNotFailFast;
  } else {
    call.fail_fast = d->failFast() == FailFastOption::kFailFast;
  }
  const bool secureChannel = !call.client->Security().empty();
  if (call.force_encrypt && !secureChannel) {
    return {nanoseconds(0),
            call.setStatusLocked(rs::kClientError, "cannot encrypt on insecure connection")};
  }
  const SecState sec = d->secState();
  call.is_signed = sec >= SecState::kIntegrity || secureChannel || call.force_encrypt;
  call.encrypted = sec >= SecState::kPrivacyAndIntegrity || call.force_encrypt;
  call.wire_security_level = call.encrypted   ? ::security_pelra_l2::INTEGRITY_AND_PRIVACY
                             : call.is_signed ? ::security_pelra_l2::INTEGRITY_ONLY
                                              : ::security_pelra_l2::SECURITY_NONE;
  call.privacy_boosted = false;
  if (call.parent_span == nullptr) {
    if (const auto* s = call.parent_ctx.ValueAs<trace::Span*>(&trace::SpanKey())) {
      call.parent_span = *s;
    }
  }
  std::optional<context::Time> deadline = call.parent_ctx.Deadline();
  if (const auto* h = call.parent_ctx.ValueAs<const ::qcm::stats::tallix::tallix::Handle*>(
          &::qcm::stats::tallix::tallix::TallixKey())) {
    call.tallix = *h;
  }
  if (legacyStreaming(call.md)) {
    call.streaming = true;
    call.inter = streamProto;
    call.stream_queue = std::make_unique<protoMessageQueue>();
  }
  nanoseconds timeout(0);
  if (deadline.has_value()) {
    timeout = std::chrono::duration_cast<nanoseconds>(*deadline - call.start);
    if (timeout <= nanoseconds(0)) timeout = nanoseconds(1);
  } else if (call.client->timeout() != nanoseconds(0)) {
    timeout = call.client->timeout();
  } else if (auto [t, set] = d->timeout(); set && t > nanoseconds(0)) {
    timeout = t;
  }
  if (timeout > nanoseconds(0) &&
      (!deadline.has_value() ||
       call.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout) <
           *deadline)) {
    deadline = call.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
    call.deadline_done = std::make_shared<Signal>();
    std::weak_ptr<Call> weak = callp;
    std::shared_ptr<Signal> done = call.deadline_done;
    call.deadline_timer = ::qcm::util::time::timer::Timer::AfterFunc(timeout, [weak, done] {
      if (auto c = weak.lock()) {
        if (log::V(2)) log::Infof("rpc: %s timeout expired", c->String());
        c->cancelRequest(rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, ""));
      }
      done->Close();
    });
  }
  // The call's context carries the deadline from here on.
  if (deadline.has_value()) call.ctx = newCallContext(callp, call.parent_ctx, deadline);
  return {timeout, OkStatus()};
}

namespace {

Status initReq(Call& call, nanoseconds timeout) {
  ::RPC_Request req;
  req.set_method("/" + call.service + "." + call.method_name);
  if (call.encrypted_req_ext.ByteSizeLong() > 0) {
    if (!call.is_signed) {
      return call.setStatus(rs::kClientError,
                            "cannot use encrypted extensions on insecure channel");
    }
    std::string enc;
    if (!call.encrypted_req_ext.SerializeToString(&enc)) {
      return call.setStatus(rs::kClientError,
                            fmt::Sprintf("marshal EncryptedReqExt: %v", "cannot encode"));
    }
    req.set_encrypted_extensions(std::move(enc));
  }
  if (call.req_ext.ByteSizeLong() > 0) *req.mutable_request_extensions() = call.req_ext;
  if (call.md != nullptr && call.md->duplicate_suppression) {
    req.set_suppress_dups(true);
    // Names this client to the server's duplicate cache, so that a resend
    // over another connection finds the first execution.
    setDupClientID(req);
  }
  if (legacyStreaming(call.md)) req.set_streaming(true);
  if (timeout > nanoseconds(0)) {
    const int64_t ns = timeout.count();
    req.set_deadline(static_cast<double>(ns / 1000000000) +
                     static_cast<double>(ns % 1000000000) / 1e9);
  }
  ::qcm::MutexLock lock(&call.mu);
  call.req = std::move(req);
  return OkStatus();
}

void watchParentDone(const std::shared_ptr<Call>& call) {
  if (call->parent_ctx.IsDone()) {
    call->cancelRequest(statusFromContextError(call->parent_ctx.Err()));
    return;
  }
  std::weak_ptr<Call> weak = call;
  context::Context parent = call->parent_ctx;
  call->stop_watch_parent = context::AfterFunc(parent, [weak, parent] {
    if (auto c = weak.lock()) c->cancelRequest(statusFromContextError(parent.Err()));
  });
}

Status handleInjectedError(Call& call, const Status& err) {
  ::qcm::MutexLock lock(&call.mu);
  auto [s, ok] = st::FromError(err);
  if (ok) {
    call.status = s;
  } else {
    call.setStatusLocked(rs::kClientError, err.Text()).IgnoreError();
  }
  return call.status;
}

Status interceptClientStart(Call& call, const icp::Params& p) {
  std::vector<icp::StartHook> hooks = startHooks(call);
  if (hooks.empty()) return OkStatus();
  if (call.shared_attachment == nullptr) {
    call.shared_attachment = std::make_shared<icp::SharedAttachment>();
  }
  auto ext = std::make_shared<::proto2::bridge::MessageSet>(call.req_ext);
  icp::StartCallData::FillSecurityStatsFunc fill;
  if (call.security_stats.has_value()) {
    fill = [&call](::qcm::security::securitystats::Stats* out) {
      out->scope = call.security_stats->scope;
      out->source = call.security_stats->source;
      out->cred_type = call.security_stats->cred_type;
    };
  }
  icp::StartCallData data(call.args, &ext, call.shared_attachment.get(), std::move(fill));
  auto action = icp::HandClientStart(p, data, hooks);
  if (ext != nullptr) call.req_ext = *ext;
  Status err = errorOfAction(action);
  if (err.ok()) return OkStatus();
  return handleInjectedError(call, err);
}

Status interceptClientReceive(Call& call, icp::ReceiveCallData& data, const icp::Params& p) {
  auto action = icp::HandClientReceive(p, data, receiveHooks(call));
  Status err = errorOfAction(action);
  if (call.bidi_stream != nullptr || err.ok()) return OkStatus();
  {
    ::qcm::MutexLock lock(&call.mu);
    if (!call.status.ok()) return OkStatus();
  }
  return handleInjectedError(call, err);
}

// What finishUsing hands the receive interceptors.
struct receiveData {
  rpctypes::CallInfo info;
  std::unique_ptr<icp::ReceiveCallData> data;
};

// A server call's trace entry naming a client call it made, rendered only
// when the trace is shown.
class callLinkEntry final : public ::qcm::stats::request::dolmarz::Stringer {
 public:
  explicit callLinkEntry(callLink link) : link_(std::move(link)) {}
  std::string String() const override { return link_.String(); }

 private:
  const callLink link_;
};

std::optional<receiveData> finishUsing(Call& call, const std::vector<CallOptionPtr>& opts) {
  if (log::V(2)) log::Infof("%v: finishUsing()", call.String());
  if (const auto* in = call.parent_ctx.ValueAs<Call*>(&InboundCallKey());
      in != nullptr && *in != nullptr && !(*in)->isClient() && call.parent_span != nullptr &&
      (call.parent_span->Mask & (trace::kSampled | trace::kSpeculative)) != 0) {
    (*in)->LazyLog(std::make_shared<callLinkEntry>(callLink{call.method_name, call.id}), false);
  }
  if (rs::IsCode(call.status, rs::kInsufficientSecurity)) {
    auto [state, raised] = upgradeSecurity(call);
    if (raised) {
      log::Errorf(
          "Upgraded the security level of /%s.%s to %s (%d) in response to error %v.  Please "
          "rebuild this program with the latest protos.",
          call.service, call.method_name, SecStateString(state), static_cast<int>(state),
          call.status);
    }
  }
  if (call.deadline_timer != nullptr && !call.deadline_timer->Stop()) {
    // It fired: its cancel is complete once it closed the signal.
    if (call.deadline_done != nullptr) call.deadline_done->Wait();
  }
  std::optional<receiveData> out;
  ::qcm::MutexLock lock(&call.mu);
  call.elapsed = std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now() -
                                                         call.start);
  if (call.span_started) {
    runHooksLocked(call, kClientCallFinished, nullptr);
    call.span.Finish();
  }
  if (call.ctx != nullptr) call.ctx->finish(call.status);
  if (call.stop_watch_parent) call.stop_watch_parent();
  if (!receiveHooks(call).empty()) {
    if (call.shared_attachment == nullptr) {
      call.shared_attachment = std::make_shared<icp::SharedAttachment>();
    }
    out.emplace();
    out->info = callInfo(call);
    out->data = std::make_unique<icp::ReceiveCallData>(
        call.args, &call.req_ext, call.reply, &call.resp_ext, &out->info, call.tallix,
        call.status, call.shared_attachment.get());
  }
  call.clear();
  return out;
}

void callOptionsAfter(Call& call, const std::vector<CallOptionPtr>& opts) {
  for (const CallOptionPtr& o : opts) {
    if (o != nullptr) o->after(call);
  }
}

std::pair<nanoseconds, bool> delayResendForConnectionFailureStatus(Call& call, int n,
                                                                  nanoseconds backoff);

std::pair<nanoseconds, bool> delayResend(Call& call, int n) {
  if (n < 10) return {nanoseconds(0), false};
  const nanoseconds d = ::qcm::util::time::timeutil::Backoff(std::chrono::milliseconds(100),
                                                             std::chrono::seconds(1), n, 1.3, 0.4);
  call.client->traceLine(
      fmt::Sprintf("tight resend loop for %s: sleeping %s before resend number %d, last error: %v",
                   call.String(), absl::FormatDuration(absl::FromChrono(d)), n, call.status));
  return {d, true};
}

std::pair<nanoseconds, bool> delayResendForConnectionFailureStatus(Call& call, int n,
                                                                  nanoseconds backoff) {
  const nanoseconds d = std::chrono::duration_cast<std::chrono::seconds>(backoff);
  call.client->traceLine(
      fmt::Sprintf("tight resend loop for %s: sleeping %s before resend number %d, last error: %v",
                   call.String(), absl::FormatDuration(absl::FromChrono(d)), n, call.status));
  return {d, true};
}

}  // namespace

namespace internal {
std::pair<nanoseconds, bool> resendDelay(Call& call, int n, std::optional<nanoseconds> backoff) {
  if (backoff.has_value()) return delayResendForConnectionFailureStatus(call, n, *backoff);
  return delayResend(call, n);
}
}  // namespace internal

void Call::cancelRequest(Status st) {
  if (log::V(2)) log::Infof("%v: cancelRequest(%s)", String(), rs::CodeString(codeOf(st)));
  {
    ::qcm::MutexLock lock(&mu);
    if (!cancel_status.setFirst(st)) return;
  }
  pushEvent(*this, clientEventKind::kCancel, st);
  if (client == nullptr) {
    log::Errorf("%v: BUG: call.client is nil in cancelRequest", String());
    return;
  }
  client->wakeWaiters();
}

icp::Params interceptParams(Call& call, bool bidiStreaming) {
  std::string pkg;
  if (call.md != nullptr && !call.md->package_name.empty()) {
    pkg = call.md->package_name;
  } else if (call.sd != nullptr) {
    pkg = call.sd->package_name;
  }
  return icp::Params(call.id, std::move(pkg), call.service, call.method_name, bidiStreaming,
                     call.parent_ctx, call.client ? call.client->Addr() : std::string());
}

void sendAttempt(const std::shared_ptr<Call>& call, const icp::Params& p) {
  std::optional<Status> err = call->client->sendRPC(call, p);
  if (!err.has_value()) return;
  std::shared_ptr<netAddrConn> nc;
  {
    ::qcm::MutexLock lock(&call->mu);
    nc = call->nc;
  }
  pushEvent(*call, clientEventKind::kConnError, *err, std::move(nc));
}

namespace {

// The stream of a stream call, null for other calls.
std::shared_ptr<streamImpl> callStream(Call& call) {
  ::qcm::MutexLock lock(&call.mu);
  return call.bidi_stream;
}

// Sends the call's request again after its connection failed; false when
// the call is a stream that went beyond its request (or heard from the
// peer), which the failure ends instead.
bool resendAttempt(const std::shared_ptr<Call>& callp, const icp::Params& p) {
  std::shared_ptr<streamImpl> s = callStream(*callp);
  if (s == nullptr) {
    sendAttempt(callp, p);
    return true;
  }
  return s->resendIfFresh([&] { sendAttempt(callp, p); });
}

}  // namespace

void eventLoop(const std::shared_ptr<Call>& callp, const icp::Params& p) {
  Call& call = *callp;
  int resends = 0;
  for (;;) {
    std::unique_ptr<clientEvent> ev = call.event_queue->pop();
    std::shared_ptr<netAddrConn> current;
    {
      ::qcm::MutexLock lock(&call.mu);
      current = call.nc;
    }
    switch (ev->kind) {
      case clientEventKind::kResponse:
      case clientEventKind::kConnError: {
        if (ev->nc != current) {
          if (log::V(2)) log::Infof("%s: unexpected response from %s (want %s)", call.String(),
                          ev->nc ? ev->nc->String() : "<nil>",
                          current ? current->String() : "<nil>");
          msgfree(ev->read_req.msg);
          continue;
        }
        if (ev->kind == clientEventKind::kResponse) {
          if (call.handleResponse(*ev->nc, *ev)) continue;
          return;
        }
        call.client->handleCallError(callp, ev->status);
        int64_t in;
        {
          ::qcm::MutexLock lock(&call.mu);
          in = call.wire_in_bytes;
        }
        const std::shared_ptr<streamImpl> stream = callStream(call);
        if (call.fail_fast || in > 0 || rs::IsPersistentError(ev->status) ||
            call.client->isClosing() ||
            (stream != nullptr && !stream->mayResend())) {
          return;
        }
        ++resends;
        std::optional<nanoseconds> backoff;
        const auto* optIn = Flags().optInClientConnectionFailureStatus;
        if ((optIn == nullptr || optIn->value()) && ev->nc != nullptr) {
          if (auto cfs = ev->nc->connectionFailure()) {
            if (log::V(2)) log::Infof("Connection Failure Status received, backoff %v",
                            cfs->backoff().ShortDebugString());
            // A status without a back-off resends as a plain failure would.
            backoff = connectionFailureBackoff(*cfs);
          }
        }
        auto [delay, wait] = internal::resendDelay(call, resends, backoff);
        if (wait) {
          if (call.resend_timer == nullptr) {
            std::weak_ptr<Call> weak = callp;
            call.resend_timer = ::qcm::util::time::timer::Timer::AfterFunc(delay, [weak] {
              if (auto c = weak.lock()) pushEvent(*c, clientEventKind::kResend, OkStatus());
            });
          } else {
            call.resend_timer->Reset(delay);
          }
          continue;
        }
        if (!resendAttempt(callp, p)) return;
        continue;
      }
      case clientEventKind::kResend:
        if (!resendAttempt(callp, p)) return;
        continue;
      case clientEventKind::kCancel: {
        if (log::V(2)) log::Infof("%v: processCancelRequest(%s)", call.String(),
                        rs::CodeString(codeOf(ev->status)));
        MessagePtr buf;
        ::RPC_Request hdr;
        {
          ::qcm::MutexLock lock(&call.mu);
          buf = call.newMessage();
          hdr.set_type(::RPC_Request::CANCEL_REQUEST);
          hdr.set_id(call.id);
          if (call.span_started) fillTraceInfo(hdr, call.span);
          if (call.tallix != nullptr) {
            if (auto t = call.tallix->Proto()) *hdr.mutable_tallix_context() = *t;
          }
        }
        call.client->sendCancel(callp, std::move(buf), hdr);
        ::qcm::MutexLock lock(&call.mu);
        call.setStatusLocked(codeOf(ev->status), msgOf(ev->status)).IgnoreError();
        return;
      }
      default:
        log::Errorf("unexpected control message type %d", static_cast<int>(ev->kind));
        continue;
    }
  }
}

void invokeStream(const std::shared_ptr<Call>& callp, ClientCallDesc& desc, Status& errp) {
  Call& call = *callp;
  call.setMethod(desc.MethodName);
  MessageType streamProto = desc.Stream != nullptr ? &desc.Stream->prototype() : nullptr;
  const MethodDesc* md = desc.MethodDesc;
  if (md == nullptr) {
    const ServiceDesc* svc = call.svcd != nullptr ? call.svcd : LookupService(call.service);
    if (svc != nullptr) {
      for (const MethodDesc& m : svc->methods) {
        if (m.method_name == call.method_name) {
          md = &m;
          break;
        }
      }
    }
  }
  if (md == nullptr) {
    call.setStatus(rs::kClientError, "unknown method " + desc.MethodName).IgnoreError();
    errp = call.Err();
    return;
  }
  call.md = md;
  auto [timeout, useErr] = startUsing(callp, desc.Request, streamProto, desc.Reply, desc.CallOptions);
  const icp::Params params = interceptParams(call, false);
  Status startErr = interceptClientStart(call, params);

  // The finish step, on every way out from here.
  auto finish = [&] {
    if (call.resend_timer != nullptr) call.resend_timer->Stop();
    std::optional<receiveData> rd = finishUsing(call, desc.CallOptions);
    if (rd.has_value()) {
      if (legacyStreaming(md)) rd->info.legacy_stream_type = 1;
      Status err = interceptClientReceive(call, *rd->data, params);
      if (!err.ok()) errp = err;
    }
    callOptionsAfter(call, desc.CallOptions);
  };

  Status err = !startErr.ok() ? startErr : useErr;
  if (err.ok()) err = initReq(call, timeout);
  if (!err.ok()) {
    errp = err;
    finish();
    return;
  }
  watchParentDone(callp);
  call.client->startRPC(callp);
  if (!call.req.has_stream_header()) {
    StatusOr<::privacy::context::PrivacyContext> pc =
        ::qcm::privacy::context::propagation::GetForRequest(call.ctx ? context::Context(call.ctx)
                                                                      : call.parent_ctx);
    if (pc.ok()) {
      ::qcm::MutexLock lock(&call.mu);
      *call.req.mutable_privacy_context() = std::move(*pc);
    }
  }
  std::jthread sender;
  std::optional<Status> senderStatus;
  if (desc.Stream != nullptr && call.stream_queue != nullptr) {
    Status started = startTask(
        sender, rs::kUnreachable,
        [&, q = call.stream_queue.get(), done = call.deadline_done] {
          senderStatus = streamSender(call.parent_ctx, done, *desc.Stream, *q);
        });
    if (!started.ok()) {
      // Nothing would take the responses: the call ends unsent.
      call.client->stopRPC(callp);
      call.setStatus(codeOf(started), msgOf(started)).IgnoreError();
      errp = call.Err();
      finish();
      return;
    }
  }
  sendAttempt(callp, params);
  eventLoop(callp, params);
  call.client->stopRPC(callp);
  errp = call.Err();
  if (sender.joinable()) {
    call.stream_queue->push(nullptr);
    sender.join();
    if (senderStatus.has_value() && errp.ok()) {
      call.setStatus(codeOf(*senderStatus), msgOf(*senderStatus)).IgnoreError();
      errp = call.Err();
    }
  }
  finish();
}

std::optional<Status> streamSender(const context::Context& parent,
                                   const std::shared_ptr<Signal>& deadlineDone,
                                   ResponseStream& out, protoMessageQueue& in) {
  std::shared_ptr<Signal> parentDone = parent.Done();
  for (;;) {
    std::unique_ptr<google::protobuf::Message> m = in.pop();
    if (m == nullptr) return std::nullopt;
    const int fired = out.Put(std::move(m), {parentDone.get(), deadlineDone.get()});
    if (fired < 0) continue;
    if (fired == 1) return rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, "");
    const Status err = parent.Err();
    if (err.Is(context::Canceled())) {
      return rs::NewStatus(rs::RPCSpace(), rs::kCancelled, err.Text());
    }
    if (err.Is(context::DeadlineExceeded())) {
      return rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, err.Text());
    }
    return rs::NewStatus(rs::RPCSpace(), rs::kClientError,
                         fmt::Sprintf("unexpected Context.Err(): %v", err));
  }
}

std::chrono::nanoseconds secondsField(bool has, double seconds) {
  // A double of seconds fits nanoseconds in 64 bits up to about 292 years.
  constexpr double kMax = 9.2e9;
  if (!has || !std::isfinite(seconds) || seconds < -kMax || seconds > kMax) {
    return nanoseconds(0);
  }
  return nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// ---- Bidirectional streams' open path ----

Status streamCallStart(const std::shared_ptr<Call>& callp, const std::vector<CallOptionPtr>& opts,
                       icp::Params& params) {
  Call& call = *callp;
  auto [timeout, useErr] = startUsing(callp, nullptr, nullptr, nullptr, opts);
  params = interceptParams(call, true);
  Status startErr = interceptClientStart(call, params);
  Status err = !startErr.ok() ? startErr : useErr;
  if (err.ok()) err = initReq(call, timeout);
  if (!err.ok()) {
    streamCallFinish(callp, opts, params);
    return err;
  }
  watchParentDone(callp);
  call.client->startRPC(callp);
  return OkStatus();
}

void streamCallFinish(const std::shared_ptr<Call>& callp, const std::vector<CallOptionPtr>& opts,
                      const icp::Params& params) {
  Call& call = *callp;
  if (call.resend_timer != nullptr) call.resend_timer->Stop();
  std::optional<receiveData> rd = finishUsing(call, opts);
  if (rd.has_value()) interceptClientReceive(call, *rd->data, params).IgnoreError();
  callOptionsAfter(call, opts);
}

}  // namespace qcm::net::rpc
