#include "net/rpc/serve.h"

#include <cmath>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "net/rpc/authinfo.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/config.h"
#include "net/rpc/conn.h"
#include "net/rpc/dup-client.pb.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/server.h"
#include "net/rpc/starttask.h"
#include "net/rpc/stream.h"
#include "net/rpc/testpoints/testpoints.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "rezadudiz/tracing/trace/span.h"
#include "util/gofmt/format.h"
#include "util/task/status/coded_status.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;

using Clock = std::chrono::system_clock;

std::atomic<uint64_t> g_conn_serial{0};

// The security state a call arrived with.
SecState arrivedState(const Call& c) {
  if (c.encrypted) return SecState::kPrivacyAndIntegrity;
  if (c.is_signed) return SecState::kIntegrity;
  return SecState::kNone;
}

// The refusal of a call below `need`, carrying the level the client must
// raise its method to.
Status insufficientSecurity(std::string_view method, SecState need) {
  Status s = rs::NewStatus(rs::RPCSpace(), rs::kInsufficientSecurity,
                           fmt::Sprintf("method %s requires security level %s",
                                        method, SecStateString(need)));
  ::rpc::NeedsBetterSecurityLevel ext;
  ext.set_needed_security_level(
      static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(
          static_cast<int>(need)));
  st::SetExtension(&s, ::rpc::NeedsBetterSecurityLevel::message_set_extension,
                   ext)
      .IgnoreError();
  return s;
}

// Starts the server call's span as the server half of the client's: the
// request names the trace, the client's span (the call id) and that span's
// parent. A request that carries no trace starts one here.
void startServerSpan(Call& c) {
  namespace trace = ::qcm::rezadudiz::tracing::trace;
  const ::rezadudiz::tracing::RPCTracedRequest& ti = c.req.traced_info();
  trace::Span client;
  client.TraceID = c.req.global_id();
  client.ID = ti.parent_span_id();
  client.Mask = static_cast<trace::Mask>(c.req.trace_mask());
  client.InitiatorID = ti.initiator_id();
  const double inverse = ti.inverse_sampling_probability();
  client.SamplingProbability =
      std::isfinite(inverse) && inverse >= 1 ? 1 / inverse : 0;
  c.span.ID = c.id;
  c.span.Start(&client, trace::kServerHalf,
               "Recv." + c.service + "." + c.method_name);
  c.span_started = true;
}

// Stops the call's deadline timer; when its function has already started,
// waits until it has returned. That function holds the call while it
// cancels it, and the last hold of a call must not be let go on the timer
// task: with it may go the connection, whose end waits for its writer.
void stopDeadline(Call& c) {
  std::unique_ptr<::qcm::util::time::timer::Timer> t =
      std::move(c.deadline_timer);
  if (t == nullptr || t->Stop()) return;
  testpoints::ServerCall().DeadlineWait();
  c.deadline_returned->Wait();
}

// The outcome of a suppressed request made first on this connection that
// is not run here after all; the cache does not keep it, so the request's
// copies run themselves.
Status notRunHere() {
  return rs::NewStatus(rs::RPCSpace(), rs::kUnreachable,
                       "the request was not run on its connection");
}

// Makes a first execution's outcome known to its duplicates (dupAnswer):
// the call's status and its response encoded as the writer sends it, one
// buffer they all share. Answers that buffer, of which the call's own
// response is then built too, or null when there is none to share: the
// call failed, or its response cannot be encoded (the writer then answers
// the call with that failure, and the duplicates, given it as a server
// error, run themselves).
std::shared_ptr<const std::string> shareAnswer(Call& c, dupEntry& e) {
  Status st;
  {
    ::qcm::MutexLock l(&c.mu);
    st = c.status;
  }
  std::shared_ptr<const std::string> pay;
  if (st.ok() && c.pay_value != nullptr) {
    // As the writer encodes it: a message missing required fields is
    // refused rather than left to the library's check.
    auto bytes = std::make_shared<std::string>();
    if (c.pay_value->IsInitialized() &&
        c.pay_value->SerializeToString(bytes.get())) {
      pay = std::move(bytes);
    } else {
      st = rs::Default(Status::New("rpc: could not encode payload"),
                       rs::kServerError);
    }
  }
  dupAnswer(&e, std::move(st), pay);
  return pay;
}

// Whether a response of `c` refers to a shared payload rather than copying
// it into its packet: every response but an encrypted one
// (packRequest::packed).
bool sharesPayloads(const Call& c) {
  return wireSecurityLevelOf(c.is_signed, c.encrypted, c.privacy_boosted) < 2;
}

}  // namespace

void ServeMux::Register(const ServiceDesc* desc, std::any service) {
  services_[desc->service_name] = entry{desc, std::move(service)};
}

const ServeMux::entry* ServeMux::Lookup(std::string_view name) const {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

std::optional<Clock::time_point> requestDeadline(double seconds,
                                                 Clock::time_point now) {
  // 9.2e9 s is about the most a signed 64-bit count of nanoseconds holds.
  if (!std::isfinite(seconds) || !(seconds > 0) || seconds >= 9.2e9)
    return std::nullopt;
  const auto d = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  if (now.time_since_epoch() > Clock::duration::max() - d) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

serverConn::serverConn(std::shared_ptr<conn> c, const ServeMux* mux,
                       serveOptions o)
    : conn_(std::move(c)),
      mux_(mux),
      opts_(std::move(o)),
      serial_(++g_conn_serial) {}

serverConn::~serverConn() {
  close(rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "connection closed"));
  dropEarlyDup();
}

size_t serverConn::active() const {
  std::lock_guard l(poolMu_);
  return running_;
}

void serverConn::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->done.load() ? tasks_.erase(it) : std::next(it);  // erasing joins
  }
}

void serverConn::close(Status why) {
  // The connection is over: a peer that stopped reading must not keep the
  // calls, or the writer, waiting for a write it never takes.
  conn_->shutdownWrites();
  std::vector<std::shared_ptr<Call>> running;
  std::list<task> tasks;
  {
    ::qcm::MutexLock l(&mu_);
    closed_ = true;
    for (auto& [id, c] : calls_) running.push_back(c);
  }
  for (auto& c : running) c->cancelServerCall(why);
  {
    std::lock_guard l(poolMu_);
    poolClosed_ = true;
  }
  poolCv_.notify_all();
  {
    ::qcm::MutexLock l(&mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  // The calls ended on their tasks, their deadline functions included
  // (stopDeadline). What the writer holds goes out now, so that the borrowed
  // socket writer is not used once this returns.
  conn_->closeWriter();
}

std::vector<std::shared_ptr<Call>> serverConn::callsWithID(uint64_t id) {
  std::vector<std::shared_ptr<Call>> hit;
  ::qcm::MutexLock l(&mu_);
  auto [b, e] = calls_.equal_range(id);
  for (auto it = b; it != e; ++it) hit.push_back(it->second);
  return hit;
}

bool serverConn::handle(::RPC_Request& hdr, MessagePtr& m) {
  switch (hdr.type()) {
    case ::RPC_Request::REQUEST:
      break;
    case ::RPC_Request::CANCEL_REQUEST: {
      if (opts_.onCancel) opts_.onCancel(hdr.id());
      for (auto& c : callsWithID(hdr.id())) {
        c->cancelServerCall(rs::NewStatus(rs::RPCSpace(), rs::kCancelled,
                                          "cancelled by the client"));
      }
      msgfree(m);
      return true;
    }
    case ::RPC_Request::STREAM_MESSAGE: {
      // The call is held too: its stream refers to it.
      std::shared_ptr<Call> call;
      std::shared_ptr<streamImpl> stream;
      {
        ::qcm::MutexLock l(&mu_);
        auto [b, e] = calls_.equal_range(hdr.id());
        for (auto it = b; it != e && stream == nullptr; ++it) {
          call = it->second;
          stream = call->bidi_stream;
        }
      }
      if (stream == nullptr) {
        log::V(3).Infof("stream message for no open stream (id %d)", hdr.id());
        msgfree(m);
        return true;
      }
      stream->recvIncoming(hdr.has_stream_header() ? &hdr.stream_header() : nullptr, std::move(m));
      return true;
    }
    default:
      return false;
  }
  dupCache::found early = takeEarlyDup(hdr);
  return start(newCall(hdr, *m), m, std::move(early));
}

Status serverConn::finishUnpack(::RPC_Request& hdr, message& m) {
  dropEarlyDup();  // its packet was not handed on
  const std::shared_ptr<decompressAccount>& account = conn_->budgetAccount();
  RETURN_IF_ERROR(finishUnpackRPC(conn_->authInfo(), m, hdr, account,
                                  /*decode=*/false));
  // The header is whole (and checked) now: the entry is made before the
  // payload is decoded, so that a copy arriving meanwhile, here or on
  // another connection, waits for this request instead of being refused
  // while this one's decode holds the budget, or running beside it.
  if (suppressed(hdr)) {
    dupKey key = dupKeyOf(hdr);
    dupCache::found f = dups().lookup(key);
    readerDup_ = earlyDup{std::move(key), std::move(f)};
  }
  Status s;
  if (!readerDup_.has_value() || readerDup_->found.first) {
    s = decodeHeldPayload(m, account);
  }
  if (!s.ok() && !payloadRefused(s)) dropEarlyDup();  // the connection ends
  if (hdr.type() == ::RPC_Request::REQUEST) {
    testpoints::ServerCall().RequestUnpacked();
  }
  return s;
}

dupCache::found serverConn::takeEarlyDup(const ::RPC_Request& hdr) {
  if (!readerDup_.has_value()) return {};
  earlyDup e = std::move(*readerDup_);
  readerDup_.reset();
  if (suppressed(hdr) && e.key == dupKeyOf(hdr)) return std::move(e.found);
  abandonDup(e.found, notRunHere());
  return {};
}

void serverConn::dropEarlyDup() {
  if (!readerDup_.has_value()) return;
  abandonDup(readerDup_->found, notRunHere());
  readerDup_.reset();
}

void serverConn::abandonDup(dupCache::found& f, const Status& why) {
  if (f.entry != nullptr && f.first) {
    dupFinishRequest(f.entry.get(), why, nullptr);
  }
  f = {};
}

bool serverConn::start(std::shared_ptr<Call> c, MessagePtr& m,
                       dupCache::found early) {
  const target tg = resolve(c);
  c->atomic_started.store(1);
  if (c->md == nullptr && !tg.isStream) {
    abandonDup(early, notRunHere());
    // Nothing here answers to the path: its refusal is made on this task,
    // without a task of its own, so that made-up paths cost no more than
    // their answers.
    bool closed = false;
    {
      ::qcm::MutexLock l(&mu_);
      closed = closed_;
    }
    if (closed) {
      stopDeadline(*c);
      msgfree(m);
      return true;
    }
    serveCall(c, tg, std::move(m), {});
    return true;
  }
  // A stream's messages, its first one included, reach it in arrival order
  // from this reader; they wait until the stream's handler has started.
  std::shared_ptr<streamImpl> stream;
  MessagePtr first;
  bool closed = false;
  bool over = false;
  std::optional<job> noTask;
  Status noTaskWhy;
  {
    ::qcm::MutexLock l(&mu_);
    reapLocked();
    closed = closed_;
    over = calls_.size() >= opts_.maxCalls;
    if (!closed && !over) {
      calls_.emplace(c->id, c);
      if (tg.isStream) {
        stream = openServerStream(c);
        first = std::move(m);
      }
      job j{c, tg, std::move(m), {}};
      // Found before the next packet is read, so that a resend right behind
      // the request finds it running.
      if (!tg.isStream && c->req.suppress_dups()) {
        j.dup = early.entry != nullptr ? std::move(early)
                                       : dups().lookup(dupKeyOf(c->req));
      }
      Status s = stream != nullptr ? stream->senderStart() : OkStatus();
      if (s.ok()) s = dispatch(j);
      if (!s.ok()) {
        noTask = std::move(j);
        noTaskWhy = std::move(s);
      }
    }
  }
  abandonDup(early, notRunHere());
  if (noTask.has_value()) {
    // No task could be started for the call: it fails now, and a stream
    // with it.
    if (stream != nullptr) {
      msgfree(first);
      stream->abortWithoutNotice(noTaskWhy);
    }
    refuseJob(*noTask, noTaskWhy);
    return true;
  }
  if (stream != nullptr) {
    {
      ::qcm::MutexLock l(&c->mu);
      c->request_len = first->hd.PayLen;
      c->wire_in_bytes = first->hd.WireLen;
      startServerSpan(*c);
      runHooksLocked(*c, kServerRequestReceived, &first->hd);
    }
    const ::RPC_Request& req = c->req;
    stream->recvIncoming(req.has_stream_header() ? &req.stream_header() : nullptr,
                         std::move(first));
    return true;
  }
  if (!closed && !over) return true;
  msgfree(m);
  if (closed) {
    stopDeadline(*c);
    return true;
  }
  refuseAtOnce(*c, rs::NewStatus(rs::RPCSpace(), rs::kEarlyRejected,
                                 fmt::Sprintf("more than %d calls running on "
                                              "this connection",
                                              opts_.maxCalls)));
  return true;
}

bool serverConn::refuse(::RPC_Request& hdr, MessagePtr& m, const Status& why) {
  if (!payloadRefused(why)) return false;
  switch (hdr.type()) {
    case ::RPC_Request::REQUEST:
      break;
    case ::RPC_Request::STREAM_MESSAGE: {
      for (auto& c : callsWithID(hdr.id())) c->cancelServerCall(why);
      msgfree(m);
      return true;
    }
    default:
      return false;
  }
  dupCache::found early = takeEarlyDup(hdr);
  std::shared_ptr<Call> c = newCall(hdr, *m);
  // A resend needs no payload to get the answer of the first execution:
  // its own is decoded only if it must run after all.
  if (c->req.suppress_dups() && m->zformat != kFormatNone &&
      (early.entry != nullptr ? !early.first
                              : dups().contains(dupKeyOf(c->req)))) {
    return start(std::move(c), m, std::move(early));
  }
  abandonDup(early, why);
  resolve(c, /*watchDeadline=*/false);  // it ends below
  c->atomic_started.store(1);
  msgfree(m);
  refuseAtOnce(*c, why);
  return true;
}

std::shared_ptr<Call> serverConn::newCall(::RPC_Request& hdr,
                                          const message& m) {
  auto c = std::make_shared<Call>();
  c->start = Clock::now();
  c->conn = conn_;
  c->id = hdr.id();
  c->req.Swap(&hdr);
  c->encrypted = m.encrypted;
  c->is_signed = m.is_signed;
  c->wire_security_level = m.wire_security_level;
  c->privacy_boosted = m.privacy_boosted;
  c->remote_addr = conn_->remoteAddr();
  if (conn_->authInfo() != nullptr)
    c->remote_peer = conn_->authInfo()->RemotePeer();
  c->effective_qos =
      static_cast<::qcm::net::base::netqos::Class>(conn_->effectiveQOS());
  if (c->req.has_request_extensions()) {
    c->req_ext = c->req.request_extensions();
    // The client value is the dispatch's, not the handler's.
    c->req_ext.ClearExtension(
        ::rpc::DupSuppressionClient::message_set_extension);
  }
  c->scheduling_hash = c->req.scheduling_hash();
  return c;
}

void serverConn::refuseJob(job& j, const Status& why) {
  abandonDup(j.dup, why);
  msgfree(j.m);
  forget(j.c);
  refuseAtOnce(*j.c, why);
  j = job{};
}

void serverConn::forget(const std::shared_ptr<Call>& c) {
  ::qcm::MutexLock l(&mu_);
  auto [b, e] = calls_.equal_range(c->id);
  for (auto it = b; it != e; ++it) {
    if (it->second == c) {
      calls_.erase(it);
      return;
    }
  }
}

void serverConn::refuseAtOnce(Call& c, Status why) {
  stopDeadline(c);
  {
    ::qcm::MutexLock l(&c.mu);
    c.status = why;
  }
  auto [out, err] = c.sendResponse(nullptr, std::nullopt, {}, true, nullptr);
  msgfree(out);
  c.ctx->finish(why);
}

Status serverConn::dispatch(job& j) {
  {
    std::lock_guard l(poolMu_);
    ++running_;
    if (serving_ && !j.tg.isStream) {
      // Under serve, handle runs on the reading task: it runs the call. A
      // stream's handler runs elsewhere, since the reading task hands the
      // stream its messages (the first one right away) once the handler
      // has started.
      readerJob_ = std::move(j);
      return OkStatus();
    }
    // Idle tasks not yet claimed by a queued job.
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(j));
      poolCv_.notify_one();
      return OkStatus();
    }
  }
  Status started = startTask(j, false);
  if (!started.ok()) {
    std::lock_guard l(poolMu_);
    --running_;
  }
  return started;
}

Status serverConn::startTask(job& j, bool reads) {
  reapLocked();
  task& t = tasks_.emplace_back();
  // The job waits in the task's record until the task takes it, so that it
  // stays the caller's when the task cannot start.
  t.first = std::move(j);
  Status started = ::qcm::net::rpc::startTask(
      t.thread, rs::kEarlyRejected,
      [this, tp = &t, reads] { work(std::move(tp->first), tp, reads); });
  if (!started.ok()) {
    j = std::move(t.first);
    tasks_.pop_back();
  }
  return started;
}

void serverConn::serve(const std::function<bool()>& readOne) {
  readOne_ = &readOne;
  serving_ = true;
  Status started;
  {
    ::qcm::MutexLock l(&mu_);
    job none;
    started = startTask(none, true);
  }
  std::unique_lock l(poolMu_);
  if (!started.ok()) {
    // Nothing reads the connection: it ends here, and its owner closes it.
    log::V(2).Infof("%v: cannot serve: %v", conn_->String(), started.Text());
    readingDone_ = true;
  }
  readingDoneCv_.wait(l, [&] { return readingDone_; });
}

bool serverConn::read(job& j) {
  for (;;) {
    const bool more = (*readOne_)();
    const bool got = readerJob_.has_value();
    if (got) {
      j = std::move(*readerJob_);
      readerJob_.reset();
    }
    if (!more) {
      dropEarlyDup();
      {
        std::lock_guard l(poolMu_);
        readingDone_ = true;
      }
      readingDoneCv_.notify_all();
      return false;
    }
    if (got) return true;
  }
}

Status serverConn::passReading() {
  {
    std::lock_guard l(poolMu_);
    // Idle tasks not yet claimed by a queued job.
    if (idle_ > jobs_.size()) {
      readerFree_ = true;
      poolCv_.notify_one();
      return OkStatus();
    }
  }
  ::qcm::MutexLock l(&mu_);
  job none;
  return startTask(none, true);
}

void serverConn::work(job j, task* t, bool reads) {
  for (;;) {
    while (reads) {
      reads = false;
      if (!read(j)) break;
      // The call read needs this task while another reads on; without one,
      // the call fails and this task reads on, so that no request waits
      // unread for a task that may not come.
      if (Status passed = passReading(); !passed.ok()) {
        refuseJob(j, passed);
        reads = true;
        std::lock_guard l(poolMu_);
        --running_;
      }
    }
    if (j.c != nullptr) {
      run(std::move(j));
      j = job{};
      std::lock_guard l(poolMu_);
      --running_;
    }
    std::unique_lock l(poolMu_);
    ++idle_;
    poolCv_.wait_for(l, opts_.idleTask, [&] {
      return !jobs_.empty() || readerFree_ || poolClosed_;
    });
    --idle_;
    if (!jobs_.empty()) {
      j = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (readerFree_) {
      readerFree_ = false;
      reads = true;
    } else {
      break;
    }
  }
  t->done.store(true);
}

void serverConn::run(job j) {
  std::shared_ptr<Call> c = std::move(j.c);
  serveCall(c, j.tg, std::move(j.m), std::move(j.dup));
  forget(c);
}

serverConn::target serverConn::resolve(const std::shared_ptr<Call>& sp,
                                       bool watchDeadline) {
  Call& c = *sp;
  target tg;
  const std::string path = c.req.method();
  auto [svcName, methodName] = ParseMethod(path);
  tg.svc = mux_->Lookup(svcName);
  if (tg.svc != nullptr) {
    for (const MethodDesc& d : tg.svc->desc->methods) {
      if (d.method_name == methodName) {
        c.md = &d;
        break;
      }
    }
    for (const StreamDesc& d : tg.svc->desc->streams) {
      if (c.md == nullptr && c.sd == nullptr && d.stream_name == methodName) {
        tg.isStream = true;
        c.sd = &d;
      }
    }
    c.svcd = tg.svc->desc;
  }
  if (c.md != nullptr || c.sd != nullptr) {
    c.setMethod(path);
  } else {
    // A path nothing here answers to goes by one shared name in the
    // statistics, the request log and the span, so that a client cannot
    // grow their tables with made-up paths.
    const std::string unknown(kUnknownMethodName);
    c.setMethod("/" + (tg.svc != nullptr ? svcName : unknown) + "." + unknown);
  }
  c.streaming = c.req.streaming() || legacyStreaming(c.md);
  c.response_format = c.req.desired_format();

  // The call's context: done when the call is cancelled or its deadline
  // passes; writes of the call stop at the deadline too.
  const std::optional<Clock::time_point> deadline =
      c.req.has_deadline() ? requestDeadline(c.req.deadline(), c.start)
                           : std::nullopt;
  c.parent_ctx = conn_->ctx();
  c.ctx = newCallContext(sp, c.parent_ctx, deadline);
  if (deadline.has_value() && watchDeadline) {
    c.deadline_done = std::make_shared<Signal>();
    c.deadline_returned = std::make_shared<Signal>();
    std::weak_ptr<Call> w = sp;
    c.deadline_timer = ::qcm::util::time::timer::Timer::AfterFunc(
        *deadline - Clock::now(), [w, returned = c.deadline_returned] {
          if (std::shared_ptr<Call> call = w.lock()) {
            call->deadline_done->Close();
            call->cancelServerCall(rs::NewStatus(
                rs::RPCSpace(), rs::kDeadlineExceeded, "deadline exceeded"));
          }
          // Once the call is let go: the task that ends the call waits for
          // this, and so holds the call until then.
          returned->Close();
        });
  }
  return tg;
}

dupCache& serverConn::dups() const {
  return opts_.dups != nullptr ? *opts_.dups : processDupCache();
}

dupKey serverConn::dupKeyOf(const ::RPC_Request& req) const {
  std::string peer;
  if (AuthInfo* auth = conn_->authInfo(); auth != nullptr) {
    if (std::string user = auth->RemotePeer().user; !user.empty()) {
      peer = "user:" + user;
    }
  }
  if (std::string_view id = dupClientIDOf(req); !id.empty()) {
    peer += "/client:";
    peer += id;
  } else if (peer.empty()) {
    peer = fmt::Sprintf("conn:%d", serial_);
  }
  return dupKey{std::move(peer), req.method(), req.id()};
}

bool serverConn::suppressed(const ::RPC_Request& req) const {
  if (req.type() != ::RPC_Request::REQUEST || !req.suppress_dups()) {
    return false;
  }
  auto [svcName, methodName] = ParseMethod(req.method());
  const ServeMux::entry* svc = mux_->Lookup(svcName);
  if (svc == nullptr) return false;
  for (const MethodDesc& d : svc->desc->methods) {
    if (d.method_name == methodName) return true;
  }
  return false;
}

bool serverConn::takeDupTurn(Signal& ended, std::shared_ptr<Signal>& mine) {
  mine = std::make_shared<Signal>();
  std::shared_ptr<Signal> before;
  {
    ::qcm::MutexLock l(&mu_);
    before = std::exchange(dupTurn_, mine);
  }
  if (before == nullptr || before->Closed()) return true;
  testpoints::ServerCall().DuplicateWaits();
  if (Signal::WaitAny({before.get(), &ended}) == 0) return true;
  // The duplicate after this one waits for the one before.
  if (!before->Register([mine] { mine->Close(); }).has_value()) mine->Close();
  return false;
}

void serverConn::serveCall(const std::shared_ptr<Call>& sp, const target& tg,
                           MessagePtr m, dupCache::found dup) {
  if (tg.isStream) {
    serveStream(sp, tg);
    return;
  }
  Call& c = *sp;
  const std::string path = c.req.method();
  const ServeMux::entry* svc = tg.svc;
  const MethodDesc* md = c.md;
  {
    ::qcm::MutexLock l(&c.mu);
    c.request_len = m->hd.PayLen;
    c.wire_in_bytes = m->hd.WireLen;
    startServerSpan(c);
    runHooksLocked(c, kServerRequestReceived, &m->hd);
  }

  // The privacy context that came with the request lives in the context
  // the handler gets, and answers the response's.
  if (::qcm::privacy::context::wrapper::DdtRpcPropagation()) {
    c.user_ctx = ::qcm::privacy::context::privacycontext::MergeFromRequest(
        context::Context(c.ctx), c.req.has_privacy_context()
                                     ? c.req.mutable_privacy_context()
                                     : nullptr);
  }

  // The decode of a request that arrived compressed was its admission (for
  // a duplicate that runs after all, its decode below is), and its charge
  // ends with the decoded bytes. What the call holds because of it
  // afterwards is charged without refusal, so that later admissions see it
  // while a call once admitted is answered as its handler decides: the
  // encoded request while it is parsed (the decoded bytes are still held
  // then), the parsed request until the handler returns, then the response
  // and the packet it is built in. A request that arrived uncompressed was
  // bounded by its wire length and charges nothing.
  Status refused;
  std::unique_ptr<google::protobuf::Message> request;
  const bool inflated = m->zformat != kFormatNone;
  decompressCharge charge;
  if (inflated) charge = decompressCharge(conn_->budgetAccount());
  if (md == nullptr) {
    refused = rs::NewStatus(rs::RPCSpace(), rs::kNoSuchMethod,
                            fmt::Sprintf("no such method: %s", path));
  } else {
    refused = admit(c, *md, md->security_label);
  }

  // Duplicates of a request that asked for suppression get the first
  // execution's answer; the first execution carries the entry (found by
  // the reading task, see start). A duplicate needs none of its payload
  // while it waits: it holds nothing decoded, and is decoded and parsed
  // only when the first execution's outcome was not kept and it runs
  // itself. A duplicate waits no longer than its own call lasts: its
  // cancellation, deadline or connection close ends the wait (not the first
  // execution), and it is answered as any call ended that way.
  std::optional<dupCache::outcome> answer;
  if (refused.ok() && dup.entry != nullptr && !dup.first) {
    dropDecodedPayload(*m);
    const std::shared_ptr<Signal> ended = c.ctx->Done();
    for (;;) {
      answer = dupWait(*dup.entry, *ended);
      if (answer.has_value()) break;
      if (ended->Closed()) {
        refused = c.cancel_status.get();
        if (refused.ok()) refused = ErrCancelled();
        break;
      }
      dup = dups().lookup(dupKeyOf(c.req));
      if (dup.first) break;
    }
  }

  if (refused.ok() && !answer.has_value() && m->zbuf.absent() && inflated) {
    refused = decodeHeldPayload(*m, conn_->budgetAccount());
    ::qcm::MutexLock l(&c.mu);
    c.request_len = m->hd.PayLen;
  }
  if (refused.ok() && !answer.has_value()) {
    if (inflated) charge.force(static_cast<int64_t>(m->pay.size()));
    request.reset(md->argument_type->New());
    if (!request->ParseFromArray(m->pay.data(),
                                 static_cast<int>(m->pay.size()))) {
      refused =
          rs::NewStatus(rs::RPCSpace(), rs::kClientError,
                        fmt::Sprintf("cannot parse the request of %s", path));
    } else if (inflated) {
      charge.force(static_cast<int64_t>(request->SpaceUsedLong()));
    }
    if (refused.ok() && md->handler == nullptr) {
      refused = rs::NewStatus(rs::RPCSpace(), rs::kNoSuchMethod,
                              fmt::Sprintf("no handler for %s", path));
    }
  }
  msgfree(m);
  if (!refused.ok()) request.reset();
  // A first execution refused before its handler still finishes its entry.
  dupEntry* const entry = dup.first ? dup.entry.get() : nullptr;
  std::optional<std::string_view> payload;
  if (!refused.ok()) {
    ::qcm::MutexLock l(&c.mu);
    c.status = refused;
  } else if (answer.has_value()) {
    ::qcm::MutexLock l(&c.mu);
    c.status = answer->Error;
    payload = answer->Pay != nullptr ? std::string_view(*answer->Pay)
                                     : std::string_view();
  } else {
    c.pay_value.reset(md->result_type->New());
    // Intermediate responses of a legacy stream are charged from it too.
    if (inflated) c.resp_charge = &charge;
    Status hs = md->handler(svc->service, &c, *request);
    c.resp_charge = nullptr;
    ::qcm::MutexLock l(&c.mu);
    c.status = hs;
  }
  // The request is let go before the response is built: a call holds the
  // request and the response, or the response and its packet, never all
  // three.
  request.reset();
  // What the call holds from now on, its response and the packet built of
  // it, is its charge before its duplicates hear of it: those that must run
  // themselves are decoded then.
  if (inflated && !answer.has_value()) {
    size_t response = 0;
    {
      ::qcm::MutexLock l(&c.mu);
      if (c.status.ok() && c.pay_value != nullptr) {
        response = c.pay_value->ByteSizeLong();
      }
    }
    charge.force(2 * static_cast<int64_t>(response));
  }
  // The first execution's duplicates get its answer now, whatever becomes
  // of its own response; that response is built of the same bytes.
  std::shared_ptr<const std::string> shared;
  if (entry != nullptr) {
    // Charged as this call's own bytes are, while packets hold it: the
    // answer outlives this call in the writers of its copies.
    if (inflated) dupChargeAnswer(*entry, conn_->budgetAccount());
    shared = shareAnswer(c, *entry);
    if (shared != nullptr) payload = *shared;
  }
  // Duplicates answered on one connection build and write their responses
  // one at a time, so that however many wait they hold one answer (which
  // they share) and one packet built of it.
  std::shared_ptr<Signal> turn;
  if (answer.has_value() && !takeDupTurn(*c.ctx->Done(), turn)) {
    Status ended = c.cancel_status.get();
    if (ended.ok()) ended = ErrCancelled();
    ::qcm::MutexLock l(&c.mu);
    c.status = std::move(ended);
    payload.reset();
    answer.reset();
    turn.reset();
  }
  {
    ::qcm::MutexLock l(&c.mu);
    if (!c.status.ok() || payload.has_value()) c.pay_value.reset();
    c.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now() - c.start);
  }
  // The first execution and its copies send the shared answer as it goes
  // on the wire, compressed once per format; their packets refer to it
  // (signed ones too: the signature covers the pieces in wire order), so
  // that however many copies on however many connections are answered,
  // they hold one answer between them.
  packedPayload packed;
  if (const std::shared_ptr<const std::string>& buf =
          answer.has_value() ? answer->Pay : shared;
      payload.has_value() && buf != nullptr && dup.entry != nullptr) {
    packed = dupPacked(*dup.entry, buf, conn_->sentFormat(c.response_format),
                       sharesPayloads(c));
  }
  // An encrypted packet holds its own ciphertext, built of its own copy of
  // the answer as sent (both held while it is built): a copy is admitted to
  // those like a decode, and one the budget cannot take is refused with the
  // budget's status, so that what encrypted copies hold stays within the
  // budget however many come. The packet stays charged until it is written
  // or its connection ends, whatever the copy's deadline.
  bool charged = inflated;
  if (answer.has_value() && !sharesPayloads(c)) {
    if (!inflated) charge = decompressCharge(conn_->budgetAccount());
    charged = true;
    const size_t sent =
        packed.bytes != nullptr ? packed.bytes->size() : payload->size();
    if (Status held = charge.add(2 * static_cast<int64_t>(sent));
        !held.ok()) {
      ::qcm::MutexLock l(&c.mu);
      c.status = std::move(held);
      payload.reset();
      packed = {};
      answer.reset();
    }
  }
  if (entry != nullptr) testpoints::ServerCall().AnswerWrite();
  if (answer.has_value()) testpoints::ServerCall().DuplicateAnswers(*payload);
  auto [out, err] =
      c.sendResponse(entry, payload, c.elapsed, true, nullptr,
                     std::move(packed), charged ? &charge : nullptr);
  if (turn != nullptr) turn->Close();  // written, or failed
  if (!err.ok() && !isErrClosing(err)) {
    log::V(3).Infof("%v: sending the response failed: %v", c.String(),
                    err.Text());
  }
  {
    ::qcm::MutexLock l(&c.mu);
    runHooksLocked(c, kServerCallFinished, out != nullptr ? &out->hd : nullptr);
    c.span.Finish();
  }
  msgfree(out);
  finishCall(c);
}

void serverConn::finishCall(Call& c) {
  stopDeadline(c);
  Status final;
  {
    ::qcm::MutexLock l(&c.mu);
    final = c.status;
  }
  c.ctx->finish(final);
  c.InternalFreeCallBuffer();
}

Status serverConn::admit(Call& c, const RpcDesc& d, const std::string& label) {
  const std::string path = c.req.method();
  SecState need = d.serverRequiredSecState();
  if (need == SecState::kUnset) need = SecState::kStrongPrivacyAndIntegrity;
  if (arrivedState(c) < need) return insufficientSecurity(path, need);
  if (AuthInfo* auth = conn_->authInfo(); auth != nullptr) {
    CallDesc cd{d.name(), label, static_cast<int>(need)};
    StatusOr<CheckCallResult> r = auth->CheckCall(&c, path, cd, false);
    if (!r.ok()) return rs::Default(r.status(), rs::kLabelACLRejected);
    // Under the call's lock: a stream's messages may already raise hooks
    // that read the peer on the connection's reader.
    ::qcm::MutexLock l(&c.mu);
    c.remote_peer.security_tags = r->SecurityTags;
  }
  return Status();
}

std::shared_ptr<streamImpl> serverConn::openServerStream(const std::shared_ptr<Call>& sp) {
  std::weak_ptr<Call> weak = sp;
  streamTransport out;
  out.send = [weak](const ::rpc::StreamHeader& h, MessagePtr payload,
                    decompressCharge* charge) -> Status {
    std::shared_ptr<Call> c = weak.lock();
    if (c == nullptr) {
      msgfree(payload);
      return rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "stream call is gone");
    }
    std::optional<std::string_view> bytes;
    if (payload != nullptr) bytes = payload->pay;
    auto [sent, err] =
        c->sendResponse(nullptr, bytes,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Clock::now() - c->start),
                        h.end_of_data() || h.end_of_stream(), &h, {}, charge);
    msgfree(sent);
    msgfree(payload);
    return err;
  };
  out.cancel = [weak](const Status& st) {
    if (std::shared_ptr<Call> c = weak.lock()) c->cancelServerCall(st);
  };
  return streamImpl::initFromStreamDesc(*sp, *sp->sd, true, std::move(out));
}

void serverConn::serveStream(const std::shared_ptr<Call>& sp, const target& tg) {
  Call& c = *sp;
  streamImpl& stream = *c.bidi_stream;
  const StreamDesc& sd = *c.sd;
  Status refused = sd.handler == nullptr
                      ? rs::NewStatus(rs::RPCSpace(), rs::kNoSuchMethod,
                                      fmt::Sprintf("no handler for %s", c.req.method()))
                      : admit(c, sd, sd.security_label);
  if (!refused.ok()) {
    // Refused like a method: one error response, which ends the client's
    // stream too.
    {
      ::qcm::MutexLock l(&c.mu);
      c.status = refused;
    }
    auto [out, err] = c.sendResponse(
        nullptr, std::nullopt,
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start), true, nullptr);
    msgfree(out);
    stream.abortWithoutNotice(refused);
    stream.serverReady();
  } else {
    // A cancel that came before the stream existed ends it now.
    if (Status cancelled = c.cancel_status.get(); !cancelled.ok()) stream.Abort(cancelled);
    const std::any& service = tg.svc->service;
    const context::Context ctx = Context(&c);
    stream.serverHandler(
        [&](rpctypes::Stream* s) { return sd.handler(ctx, service, s); });
  }
  stream.waitSenderDone();
  {
    ::qcm::MutexLock l(&c.mu);
    if (c.status.ok()) c.status = stream.finalStatus();
    c.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start);
    runHooksLocked(c, kServerCallFinished, nullptr);
    c.span.Finish();
  }
  finishCall(c);
}

}  // namespace qcm::net::rpc
