#include "net/rpc/stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/conn.h"
#include "net/rpc/framing.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/wire/logcopy.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/propagation/propagation.h"
#include "privacy/context/wrapper/wrapper.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {

namespace log = ::qcm::base::log;
namespace st = ::qcm::util::task::status;
namespace htmltemplate = ::qcm::webutil::htmltemplate;

namespace {

using Clock = std::chrono::steady_clock;

bool boolFlag(::qcm::base::flag::BoolValue* v, bool def) {
  return v == nullptr ? def : v->value();
}
bool graceMode() { return boolFlag(Flags().enableGraceMode, true); }
bool safeClientConfig() {
  return boolFlag(Flags().serverAllowsSafeClientFlowControlTokenConfig, true);
}

// MESSAGE, unset and unknown units all count messages.
bool countsMessages(rpctypes::TokenUnit u) {
  return u != rpctypes::TokenUnit::kByte &&
         u != rpctypes::TokenUnit::kByteGrace;
}

Status rpcStatus(int64_t code, std::string msg) {
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), code, std::move(msg));
}

// The shared statuses an aborting context error becomes.
const Status& cancelledStatus() {
  static ::qcm::util::nodestructor::NoDestructor<Status> s(rpcStatus(6, ""));
  return *s;
}
const Status& deadlineStatus() {
  static ::qcm::util::nodestructor::NoDestructor<Status> s(rpcStatus(4, ""));
  return *s;
}

// The error form of a recorded abort status (none for code 0).
Status asError(const Status& s) { return st::Err(s); }

// The text form of the stream for trace records.
class streamText final : public ::qcm::stats::request::dolmarz::Stringer {
 public:
  explicit streamText(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

constexpr std::string_view kFlowTemplate =
    "<i>RPC: [Stream Flow] Available Tokens:{{AvailableTokens}}</i>";

const StatusOr<std::shared_ptr<const htmltemplate::Template>>& flowTemplate() {
  static ::qcm::util::nodestructor::NoDestructor<
      StatusOr<std::shared_ptr<const htmltemplate::Template>>>
      t(htmltemplate::Template::Parse("flow", kFlowTemplate));
  return *t;
}

std::atomic<int64_t> g_max_queued{kDefaultMaxQueuedBytes};
std::atomic<int64_t> g_max_conn_queued{kDefaultMaxConnQueuedBytes};

// queuedCost of an outgoing message of `size` encoded bytes, before its
// buffer is taken: the buffer is the one msgalloc gives.
int64_t sentCost(size_t size) {
  return static_cast<int64_t>(BufferCapacityFor(size) + sizeof(message)) +
         kQueuedEntryOverhead;
}

// Messages up to this size are encoded before the send waits for credit
// and room.
constexpr size_t kEncodeAtOnce = 64 << 10;

// `pm` of `size` encoded bytes in a packet buffer of its own; null when it
// cannot be encoded.
MessagePtr encodeMessage(const google::protobuf::Message& pm, size_t size) {
  MessagePtr m = msgalloc(size);
  if (!pm.SerializeToArray(m->buf.data(), static_cast<int>(size))) {
    msgfree(m);
    return nullptr;
  }
  m->buf.resize(size);
  m->pay = m->buf.view();
  return m;
}

// What an outgoing message of queuedCost `cost` counts on its connection:
// while the transport writes it, the packet built of it is as large again.
int64_t writtenCost(int64_t cost) { return 2 * cost; }

}  // namespace

int64_t maxQueuedBytes() {
  return g_max_queued.load(std::memory_order_relaxed);
}
void setMaxQueuedBytes(int64_t n) {
  g_max_queued.store(std::max<int64_t>(n, 0), std::memory_order_relaxed);
}
int64_t maxConnQueuedBytes() {
  return g_max_conn_queued.load(std::memory_order_relaxed);
}
void setMaxConnQueuedBytes(int64_t n) {
  g_max_conn_queued.store(std::max<int64_t>(n, 0), std::memory_order_relaxed);
}

queuedMessage receivedPayload(MessagePtr& mp, bool compact) {
  message& m = *mp;
  queuedMessage q;
  q.size = static_cast<int64_t>(m.pay.size());
  q.pay = m.pay;
  if (m.zformat != kFormatNone && !m.zbuf.absent()) {
    // Decoded again when the application takes it; until then the bytes
    // that arrived are all it holds.
    q.pay = m.zpay;
    q.format = m.zformat;
    q.stated = m.zstated;
    buffree(m.zbuf);
    m.pay = m.zpay = {};
  }
  if (q.pay.empty()) {
    q.pay = {};
    return q;
  }
  const Buffer& b = m.buf;
  const bool inBuf = !b.absent() && q.pay.data() >= b.data() &&
                     q.pay.data() + q.pay.size() <= b.data() + b.cap;
  if (inBuf && b.cap - q.pay.size() <= b.cap / 8) {
    q.bytes = std::move(m.buf);
    m.buf = Buffer{};
    return q;
  }
  if (!compact && q.format == kFormatNone) {
    q.whole = std::move(mp);
    return q;
  }
  q.bytes = Buffer::New(q.pay.size(), q.pay.size());
  std::memcpy(q.bytes.data(), q.pay.data(), q.pay.size());
  q.pay = q.bytes.view();
  return q;
}

void freeQueued(queuedMessage& q) {
  msgfree(q.whole);
  buffree(q.bytes);
}

int64_t queuedCost(const queuedMessage& q) {
  if (q.whole != nullptr) return queuedCost(*q.whole);
  return static_cast<int64_t>(q.bytes.cap) + kQueuedEntryOverhead;
}

int64_t queuedCost(const message& m) {
  return static_cast<int64_t>(m.buf.cap + m.zbuf.cap + sizeof(message)) +
         kQueuedEntryOverhead;
}

const Status& ErrNotEnoughTokens() {
  static ::qcm::util::nodestructor::NoDestructor<Status> s(
      Status::New("not enough tokens"));
  return *s;
}

const Status& ErrStreamClosed() {
  static ::qcm::util::nodestructor::NoDestructor<Status> s(
      Status::New("stream closed"));
  return *s;
}

int64_t saturatingAdd(int64_t total, int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (n > 0 && total > kMax - n) return kMax;
  return total + n;
}

streamImpl::streamImpl(Call* call, bool isServer, MessageType streamType,
                       rpctypes::TokenUnit unit, int64_t initialClientTokens,
                       int64_t initialServerTokens, streamTransport out)
    : isServer_(isServer),
      call_(call),
      tokenUnit_(unit),
      streamType_(streamType),
      out_(std::move(out)),
      initialClientTokens_(initialClientTokens),
      initialServerTokens_(initialServerTokens) {
  // The server takes both sides' set-up from the client's first message; the
  // client knows its own from the description.
  if (!isServer_) {
    useTokens_ = initialClientTokens_ >= 0;
    peerUseTokens_ = initialServerTokens_ >= 0;
    tokens_ = std::max<int64_t>(initialClientTokens_, 0);
    peerCredit_ = initialServerTokens_;
  } else if (call_ != nullptr && call_->conn != nullptr) {
    connQueues_ = call_->conn->streamQueues();
    account_ = call_->conn->budgetAccount();
  }
  // A server refuses the stream's call as it refuses calls it has no task
  // for; a client's stream fails as its connection would.
  senderStart_ =
      startTask(senderThread_,
                isServer_ ? rpcstatus::kEarlyRejected : rpcstatus::kUnreachable,
                [this] { sender(); });
  if (!senderStart_.ok()) {
    std::lock_guard<std::mutex> l(mu_);
    abortStatus_ = senderStart_;
    sendClosed_ = recvClosed_ = true;
    senderDone_ = true;
  }
}

streamImpl::~streamImpl() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!senderDone_) {
      sendClosed_ = recvClosed_ = true;
      // Ends the sender before anything still queued.
      dropSends();
      sendCmd(command{});
    }
    tokenCond_.notify_all();
    recvCond_.notify_all();
  }
  if (senderThread_.joinable()) {
    if (senderThread_.get_id() == std::this_thread::get_id()) {
      senderThread_.detach();
    } else {
      senderThread_.join();
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  dropSends();
  dropReceived();
}

std::shared_ptr<streamImpl> streamImpl::initFromStreamDesc(
    Call& call, const StreamDesc& sd, bool isServer, streamTransport out) {
  rpctypes::TokenUnit unit = rpctypes::TokenUnit::kMessage;
  if (sd.token_unit == "BYTE") unit = rpctypes::TokenUnit::kByte;
  if (sd.token_unit == "BYTEGRACE") unit = rpctypes::TokenUnit::kByteGrace;
  MessageType recvType =
      isServer ? sd.client_message_type : sd.server_message_type;
  auto s = std::make_shared<streamImpl>(
      &call, isServer, recvType, unit, sd.client_initial_tokens,
      sd.server_initial_tokens, std::move(out));
  ::qcm::MutexLock l(&call.mu);
  call.bidi_stream = s;
  call.bidi_streaming = true;
  return s;
}

// ---- Sender task.

void streamImpl::sendCmd(command c) {
  send_.append(std::move(c));
  sendCond_.notify_all();
}

bool streamImpl::sendRoom(int64_t cost) const {
  return sendQueued_ == 0 || sendQueued_ + cost <= maxQueuedBytes();
}

void streamImpl::sendTaken(int64_t cost) {
  const int64_t before = sendQueued_;
  sendQueued_ -= cost;
  // Blocked senders are woken when half the queue has drained and when it is
  // empty (where a sender always has room), not for every message taken.
  const int64_t half = maxQueuedBytes() / 2;
  if (sendWaiters_ > 0 &&
      (sendQueued_ == 0 || (before > half && sendQueued_ <= half))) {
    tokenCond_.notify_all();
  }
}

bool streamImpl::takeConnSend(int64_t cost) {
  return !connSends() || cost == 0 ||
         connQueues_->takeSend(writtenCost(cost), maxConnQueuedBytes());
}

void streamImpl::releaseConnSend(int64_t cost) {
  if (connSends() && cost > 0) connQueues_->releaseSend(writtenCost(cost));
}

void streamImpl::wakeConnSenders() {
  if (connSends()) connQueues_->wakeSenders();
}

void streamImpl::dropSends() {
  for (command& c : send_.takeAll()) {
    if (c.kind == cmdKind::kSend) {
      sendTaken(c.n);
      releaseConnSend(c.n);
    }
    msgfree(c.msg);
  }
}

bool streamImpl::chargeRecv(int64_t cost) {
  const int64_t held = recvBytes_.load(std::memory_order_relaxed);
  if (!recv_.empty() && held + cost > maxQueuedBytes()) return false;
  if (connQueues_ != nullptr) {
    const int64_t conn =
        connQueues_->recv.fetch_add(cost, std::memory_order_relaxed);
    if (conn > 0 && conn + cost > maxConnQueuedBytes()) {
      connQueues_->recv.fetch_sub(cost, std::memory_order_relaxed);
      return false;
    }
  }
  recvBytes_.store(held + cost, std::memory_order_relaxed);
  return true;
}

void streamImpl::unchargeRecv(int64_t cost) {
  recvBytes_.store(recvBytes_.load(std::memory_order_relaxed) - cost,
                   std::memory_order_relaxed);
  if (connQueues_ != nullptr)
    connQueues_->recv.fetch_sub(cost, std::memory_order_relaxed);
}

void streamImpl::dropReceived() {
  for (queuedMessage& q : recv_.takeAll()) {
    unchargeRecv(queuedCost(q));
    freeQueued(q);
  }
}

void streamImpl::chargeQueuesTo(std::shared_ptr<streamQueueTotals> q,
                                std::shared_ptr<decompressAccount> account) {
  std::lock_guard<std::mutex> l(mu_);
  // A client stream charges the totals with its receive queue alone, so
  // while that is empty (as it is until the peer answers, and so at every
  // resend) nothing charged to the old totals is left behind.
  if (!isServer_ && recv_.empty()) {
    connQueues_ = std::move(q);
    account_ = std::move(account);
  }
}

int64_t streamImpl::grantThreshold() const {
  const int64_t window = peerWindow();
  int64_t threshold = quotaUpdateThreshold_ > 0
                          ? quotaUpdateThreshold_
                          : std::max<int64_t>(1, window / 2);
  if (window > 0) threshold = std::min(threshold, window);
  return threshold;
}

void streamImpl::queueGrant(command c) {
  // Below the threshold the sender would only add the credit up, so it is
  // left asleep: every message taken would otherwise wake it. Whatever wakes
  // it next takes the queued grants first, in order.
  bool wake = false;
  if (c.n > 0) {
    grantOwed_ = saturatingAdd(grantOwed_, c.n);
    wake = c.flush || grantOwed_ >= grantThreshold();
  }
  send_.append(std::move(c));
  if (wake) sendCond_.notify_all();
}

namespace {
// Stream packets the sender hands the transport before it waits for them.
constexpr int kMaxUnflushed = 64;
// A queue's storage grown past this many entries is let go once the queue
// empties, so that a burst does not stay allocated for the stream's life.
constexpr size_t kKeptSlots = 4096;
}  // namespace

void streamImpl::sender() {
  int unflushed = 0;
  for (;;) {
    command c;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (send_.empty() && unflushed > 0) {
        // Nothing more queued: what was sent goes out now.
        l.unlock();
        flushSent().IgnoreError();  // aborts the stream itself
        unflushed = 0;
        continue;
      }
      sendCond_.wait(l, [this] { return !send_.empty(); });
      c = send_.take();
      if (send_.empty() && send_.capacity() > kKeptSlots) send_.takeAll();
      if (c.kind == cmdKind::kSend) sendTaken(c.n);
    }
    if (c.kind == cmdKind::kEnd) break;
    const bool aborted = c.kind == cmdKind::kAbort;
    const int64_t sent = c.kind == cmdKind::kSend ? c.n : 0;
    processCmd(c);
    // The connection counts the packet until the transport has written it.
    if (out_.flush) {
      unflushedConnSend_ += sent;
    } else {
      releaseConnSend(sent);
    }
    // An abort is the stream's last word.
    if (aborted) break;
    if (++unflushed >= kMaxUnflushed) {
      flushSent().IgnoreError();
      unflushed = 0;
    }
  }
  flushSent().IgnoreError();
  std::lock_guard<std::mutex> l(mu_);
  senderDone_ = true;
  senderCond_.notify_all();
}

Status streamImpl::flushOut() {
  if (!out_.flush) return Status();
  Status err = out_.flush();
  releaseConnSend(std::exchange(unflushedConnSend_, 0));
  return err;
}

Status streamImpl::flushSent() {
  Status err = flushOut();
  if (!err.ok()) {
    if (log::V(3))
      log::Infof("%v: sending a stream packet failed: %v", String(), err);
    Abort(err);  // a second abort changes nothing
  }
  return err;
}

int64_t streamImpl::peerWindow() const {
  return isServer_ ? initialClientTokens_ : initialServerTokens_;
}

void streamImpl::processCmd(command& c) {
  ::rpc::StreamHeader h;
  Status err;
  switch (c.kind) {
    case cmdKind::kSend: {
      // The packet is charged on its own: the message it is built of stays
      // held, and charged, until the send returns.
      decompressCharge packet = c.charge.sibling();
      err = sendOutgoing(h, std::move(c.msg),
                         c.charge.bytes() > 0 ? &packet : nullptr);
      break;
    }
    case cmdKind::kCloseSend: {
      h.set_end_of_data(true);
      if (c.msg == nullptr) h.set_pure_control_message(true);
      err = sendOutgoing(h, std::move(c.msg));
      // The closer learns whether the packet was written.
      if (err.ok()) err = flushOut();
      std::lock_guard<std::mutex> l(mu_);
      c.close->done = true;
      c.close->err = err;
      c.close->cond.notify_all();
      break;
    }
    case cmdKind::kAbort:
      h.set_end_of_stream(true);
      h.set_pure_control_message(true);
      st::ToProto(c.st, h.mutable_status());
      err = sendOutgoing(h, nullptr);
      if (err.ok()) err = flushOut();
      break;
    case cmdKind::kAddRecvQuota: {
      if (c.n <= 0) return;  // credit cannot be taken back on the wire
      pendingGrant_ = saturatingAdd(pendingGrant_, c.n);
      int64_t threshold;
      {
        std::lock_guard<std::mutex> l(mu_);
        threshold = grantThreshold();
      }
      if (pendingGrant_ < threshold && !c.flush) return;
      h.set_pure_control_message(true);
      err = sendOutgoing(h, nullptr);
      break;
    }
    case cmdKind::kSetThreshold: {
      std::lock_guard<std::mutex> l(mu_);
      quotaUpdateThreshold_ = c.n;
      return;
    }
    case cmdKind::kEnd:
      return;
  }
  if (!err.ok()) {
    if (log::V(3))
      log::Infof("%v: sending a stream packet failed: %v", String(), err);
    // A packet the peer never got ends the stream here too (a second abort
    // changes nothing).
    if (c.kind != cmdKind::kAbort) Abort(err);
  }
}

Status streamImpl::sendOutgoing(::rpc::StreamHeader& h, MessagePtr payload,
                                decompressCharge* charge) {
  if (!isServer_ && numSend_ == 1) {
    // Past the request: a failed connection can no longer be made good by
    // sending the request again.
    std::lock_guard<std::mutex> r(resendMu_);
    std::lock_guard<std::mutex> l(mu_);
    canRetry_ = false;
  }
  h.set_sequence(numSend_++);
  if (pendingGrant_ > 0) {
    h.set_tokens(pendingGrant_);
    pendingGrant_ = 0;
    // Counted before the peer can use it.
    std::lock_guard<std::mutex> l(mu_);
    peerCredit_ = saturatingAdd(peerCredit_, h.tokens());
    grantOwed_ = std::max<int64_t>(0, grantOwed_ - h.tokens());
  }
  if (!isServer_ && h.sequence() == 0) {
    std::lock_guard<std::mutex> l(mu_);
    h.set_initial_client_tokens(initialClientTokens_);
    h.set_initial_server_tokens(initialServerTokens_);
    if (tokenUnit_ == rpctypes::TokenUnit::kMessage ||
        tokenUnit_ == rpctypes::TokenUnit::kByte ||
        tokenUnit_ == rpctypes::TokenUnit::kByteGrace) {
      h.set_token_unit(static_cast<::rpc::StreamHeader::TokenUnit>(tokenUnit_));
    }
    h.set_message_based_tokens(countsMessages(tokenUnit_));
  }
  if (!out_.send) return Status::New("stream has no transport");
  return out_.send(h, std::move(payload), charge);
}

bool streamImpl::mayResend() const {
  std::lock_guard<std::mutex> l(mu_);
  return canRetry_;
}

bool streamImpl::resendIfFresh(const std::function<void()>& resend) {
  std::lock_guard<std::mutex> r(resendMu_);
  if (!mayResend()) return false;
  resend();
  return true;
}

void streamImpl::waitSenderDone() {
  std::unique_lock<std::mutex> l(mu_);
  senderCond_.wait(l, [this] { return senderDone_; });
}

Status streamImpl::finalStatus() const {
  std::lock_guard<std::mutex> l(mu_);
  return abortStatus_.value_or(Status());
}

// ---- Operations.

std::string streamImpl::String() const {
  return ::qcm::fmt::Sprintf("rpc.streamImpl(%s)",
                             call_ != nullptr ? call_->String() : "nil");
}

htmltemplate::SafeHtml streamImpl::HTML() const {
  flowData d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d.AvailableTokens = tokens_;
  }
  const auto& t = flowTemplate();
  Status err = t.status();
  if (err.ok()) {
    ctemplate::TemplateDictionary dict("flow");
    dict.SetValue("AvailableTokens", std::to_string(d.AvailableTokens));
    std::string out;
    err = (*t)->Execute(dict, out);
    if (err.ok()) return htmltemplate::SafeHtml{std::move(out)};
  }
  log::Errorf("error rendering streamImpl HTML: %v", err);
  return htmltemplate::SafeHtml{
      htmltemplate::HTMLEscapeString("error in net/rpc.streamImpl.HTML")};
}

bool streamImpl::IsQuotaBytes() const { return !countsMessages(tokenUnit_); }

rpctypes::TokenUnit streamImpl::TokenUnit() const { return tokenUnit_; }

rpctypes::PeerInfo streamImpl::Peer() const {
  std::lock_guard<std::mutex> l(mu_);
  return rpctypes::PeerInfo{&peer_, raddr_, peerInited_};
}

rpctypes::SendQuotaInfo streamImpl::SendQuota() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!useTokens_) return {0, false};
  return {tokens_, true};
}

void streamImpl::AddRecvQuota(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (!peerUseTokens_ || bothClosed()) return;
  command c;
  c.kind = cmdKind::kAddRecvQuota;
  c.n = n;
  queueGrant(std::move(c));
}

void streamImpl::SetRecvQuotaUpdateThreshold(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (bothClosed()) return;
  command c;
  c.kind = cmdKind::kSetThreshold;
  c.n = n;
  sendCmd(std::move(c));
}

void streamImpl::initPeer(const std::string& raddr,
                          const rpctypes::Peer& peer) {
  std::lock_guard<std::mutex> l(mu_);
  if (peerInited_)
    log::Errorf("BUG: %s: peer already inited for stream", call_->String());
  peer_ = peer;
  raddr_ = raddr;
  peerInited_ = true;
}

Status streamImpl::abortStatus(const Status& error) {
  if (error.ok()) log::Fatalf("Abort called with nil error");
  if (auto [s, found] = st::FromError(error); found) return s;
  if (error.Is(::qcm::context::Canceled())) return cancelledStatus();
  if (error.Is(::qcm::context::DeadlineExceeded())) return deadlineStatus();
  return rpcstatus::NewStatus(rpcstatus::ZeroAppSpace(), 1,
                              ::qcm::fmt::Sprintf("stream aborted: %v", error));
}

void streamImpl::Abort(const Status& error) { abortImpl(error, true); }

void streamImpl::abortWithoutNotice(const Status& error) {
  abortImpl(error, false);
}

void streamImpl::abortImpl(const Status& error, bool tellPeer) {
  if (log::V(3)) log::Infof("%v.Abort(%v)", String(), error);
  Status s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (bothClosed()) {
      if (log::V(3))
        log::Infof("%v.Abort(%v) -> stream already done", String(), error);
      return;
    }
    s = abortStatus(error);
    abortStatus_ = s;
    command c;
    if (tellPeer) {
      c.kind = cmdKind::kAbort;
      c.st = s;
    }
    sendCmd(std::move(c));
    sendClosed_ = recvClosed_ = true;
    recvCond_.notify_all();
    tokenCond_.notify_all();
    wakeConnSenders();
  }
  if (tellPeer && isServer_ && out_.cancel) out_.cancel(s);
}

void streamImpl::addElapsed(std::atomic<int64_t>& total,
                            Clock::time_point start) {
  total.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
          .count());
}

// ---- Receive path.

Status streamImpl::adoptSetup(const ::rpc::StreamHeader* h) {
  const int64_t t = h != nullptr ? h->initial_client_tokens() : -1;
  const int64_t u = h != nullptr ? h->initial_server_tokens() : -1;
  rpctypes::TokenUnit clientUnit = rpctypes::TokenUnit::kByte;
  if (h != nullptr) {
    const int tu = h->token_unit();
    if (tu >= 1 && tu <= 3) {
      clientUnit = static_cast<rpctypes::TokenUnit>(tu);
    } else {
      clientUnit = h->message_based_tokens() ? rpctypes::TokenUnit::kMessage
                                             : rpctypes::TokenUnit::kByte;
    }
  }
  const std::string ours = rpctypes::TokenUnitString(tokenUnit_);
  const std::string theirs = rpctypes::TokenUnitString(clientUnit);
  if (log::V(3)) {
    log::Infof(
        "current client/server/token quota config %d/%d/%s; new %d/%d/%s",
        initialClientTokens_, initialServerTokens_, ours, t, u, theirs);
  }
  peerUseTokens_ = t >= 0;
  useTokens_ = u >= 0;
  peerCredit_ = t;
  const bool flowControlled = t >= 0 || u >= 0;
  if (safeClientConfig()) {
    initialClientTokens_ = t;
    initialServerTokens_ = u;
    tokens_ = u;
    if (flowControlled &&
        countsMessages(clientUnit) != countsMessages(tokenUnit_)) {
      return rpcStatus(
          13, ::qcm::fmt::Sprintf(
                  "client token unit: %s semantics doesn't match server's: %s",
                  theirs, ours));
    }
  } else {
    if (initialClientTokens_ >= 0 && t > initialClientTokens_) {
      return rpcStatus(
          13,
          ::qcm::fmt::Sprintf(
              "client requests %d initial tokens but server permits at most %d",
              t, initialClientTokens_));
    }
    initialClientTokens_ = t;
    initialServerTokens_ = u;
    tokens_ = u;
    if (flowControlled && clientUnit != tokenUnit_) {
      return rpcStatus(
          13, ::qcm::fmt::Sprintf(
                  "client token unit: %s doesn't match server's: %s", theirs,
                  ours));
    }
  }
  tokenCond_.notify_all();
  return Status();
}

bool streamImpl::recvIncoming(const ::rpc::StreamHeader* h, MessagePtr m) {
  static const ::rpc::StreamHeader kNoHeader;
  const ::rpc::StreamHeader& hd = h != nullptr ? *h : kNoHeader;
  if (log::V(3)) {
    log::Infof("%v.recvIncoming(%v, 0x%x)", String(),
               h != nullptr ? wire::LoggableStreamHeader(*h).ShortDebugString()
                            : "<nil>",
               reinterpret_cast<uintptr_t>(m.get()));
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    while (isServer_ && !serverReady_) {
      if (log::V(3)) log::Infof("%v.recvIncoming wait for server", String());
      serverCond_.wait(l);
    }
    if (abortStatus_.has_value()) {
      if (log::V(3)) {
        log::Infof("%v skipping incoming packet after abort: %v", String(),
                   *abortStatus_);
      }
      msgfree(m);
      return true;
    }
    canRetry_ = false;
  }
  if (m == nullptr) m = msgalloc(0);

  if (m->wire_security_level != call_->wire_security_level) {
    Status s = rpcStatus(
        1,
        ::qcm::fmt::Sprintf(
            "unexpected security level for stream message: "
            "call.wireSecurityLevel/msg.wireSecurityLevel = %s/%s",
            ::security_pelra_l2::SecurityLevel_Name(call_->wire_security_level),
            ::security_pelra_l2::SecurityLevel_Name(m->wire_security_level)));
    log::Errorf("%v", s);
    if (log::V(3))
      log::Errorf("call = %s, msg = %s", call_->String(), m->String());
    msgfree(m);
    Abort(s);
    return true;
  }
  const int64_t seq = hd.sequence();
  if (seq != numRecv_) {
    Status s =
        rpcStatus(1, ::qcm::fmt::Sprintf("stream out of order: want %d got %d",
                                         numRecv_, seq));
    log::Errorf("%v", s);
    msgfree(m);
    Abort(s);
    return true;
  }
  ++numRecv_;
  if (hd.end_of_stream()) {
    Status s = hd.has_status() ? st::FromProto(hd.status()) : Status();
    if (s.ok()) s = rpcStatus(1, "EndOfStream received with status OK");
    Abort(s);
  }

  // First message on the server: the privacy context and the flow-control
  // set-up.
  const bool serverFirst = isServer_ && seq == 0;
  if (serverFirst && hd.has_privacy_context() &&
      ::qcm::privacy::context::wrapper::DdtRpcPropagation() &&
      ::qcm::privacy::context::wrapper::DdtRpcStreamPropagation()) {
    ::privacy::context::PrivacyContext pc = hd.privacy_context();
    ::qcm::MutexLock cl(&call_->mu);
    call_->user_ctx = ::qcm::privacy::context::privacycontext::MergeFromRequest(
        Context(call_), &pc);
  }
  // Hooks raise before the stream's lock, which nests inside the call's.
  if (isServer_) {
    runHooks(*call_, kStreamMessageReceived, &m->hd);
  } else {
    runHooksLocked(*call_, kStreamMessageReceived, &m->hd);
    if ((hd.end_of_data() || hd.end_of_stream()) && hd.has_privacy_context()) {
      runHooksLocked(*call_, kClientResponseReceived, &m->hd);
      ::qcm::privacy::context::propagation::MergeFromStreamResponse(
          Context(call_), &hd.privacy_context());
    }
  }
  // What the queue keeps of the message, taken before the lock since it
  // may be a copy. The record and its buffers go back at once.
  queuedMessage q;
  if (!hd.pure_control_message()) {
    const bool compact =
        recvBytes_.load(std::memory_order_relaxed) >= kKeepBuffersBelow ||
        (connQueues_ != nullptr &&
         connQueues_->recv.load(std::memory_order_relaxed) >=
             kKeepBuffersBelow * 16);
    q = receivedPayload(m, compact);
  }
  msgfree(m);  // unless taken whole

  bool flowControlled = false;
  bool done = false;
  // The receiver is woken once the lock is released, so that it does not
  // wake only to wait for the lock.
  bool wakeReceiver = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (serverFirst) {
      Status refused = adoptSetup(h);
      if (!refused.ok()) {
        l.unlock();
        Abort(refused);
        return true;
      }
      flowControlled = peerUseTokens_ || useTokens_;
    }
    if (hd.tokens() > 0) {
      tokens_ = saturatingAdd(tokens_, hd.tokens());
      tokenCond_.notify_all();
    }
    if (peerUseTokens_ && !hd.pure_control_message() &&
        !abortStatus_.has_value()) {
      // In byte units the peer may overshoot by one message (grace mode).
      const bool bytes = IsQuotaBytes();
      const int64_t cost = bytes ? q.size : 1;
      if (bytes ? peerCredit_ <= 0 && cost > 0 : peerCredit_ < cost) {
        Status s =
            rpcStatus(1, ::qcm::fmt::Sprintf("stream flow control violated: "
                                             "peer sent %d tokens with %d left",
                                             cost, peerCredit_));
        log::Errorf("%v", s);
        l.unlock();
        Abort(s);
        return true;
      }
      peerCredit_ -= cost;
    }
    // Data after the peer's end of data (or after a server handler
    // finished) has no reader: it is dropped.
    if (!hd.pure_control_message() &&
        !(recvClosed_ && !abortStatus_.has_value())) {
      // Counted whatever the tokens say: an empty message costs none in
      // byte units, yet holds its entry.
      const int64_t cost = queuedCost(q);
      if (!chargeRecv(cost)) {
        log::Errorf(
            "%v: receive queue full (%d messages of %d bytes not taken, %d "
            "bytes on the connection): refusing one of %d bytes",
            String(), recv_.size(), recvBytes_.load(),
            connQueues_ != nullptr
                ? connQueues_->recv.load(std::memory_order_relaxed)
                : recvBytes_.load(),
            cost);
        l.unlock();
        Abort(ErrNotEnoughTokens());
        return true;
      }
      if (log::V(3)) log::Infof("s.recv.pushBack(%d bytes)", q.size);
      recv_.append(std::move(q));
      wakeReceiver = true;
    }
    if (!recvClosed_ && hd.end_of_data()) {
      recvClosed_ = true;
      wakeReceiver = true;
    }
    if (recvClosed_ && sendClosed_ && !abortStatus_.has_value())
      sendCmd(command{});
    done = recvClosed_;
  }
  if (wakeReceiver) recvCond_.notify_all();
  if (flowControlled && call_->trace != nullptr) {
    call_->LazyLog(std::make_shared<streamText>(String()), false);
  }
  freeQueued(q);  // unless queued
  return done;
}

Status streamImpl::RecvProto(google::protobuf::Message* target) {
  if (log::V(3)) log::Infof("%v.RecvProto %s", String(), target->GetTypeName());
  const auto start = Clock::now();
  struct addOnExit {
    streamImpl* s;
    Clock::time_point start;
    ~addOnExit() { s->addElapsed(s->call_->elapsed_on_recv, start); }
  } onExit{this, start};

  queuedMessage q;
  bool last = false;
  std::shared_ptr<decompressAccount> account;
  {
    std::unique_lock<std::mutex> l(mu_);
    // What the previous call decoded is the application's business now.
    held_.release();
    while (recv_.empty()) {
      if (abortStatus_.has_value()) {
        if (log::V(3))
          log::Infof("%v.RecvProto -> return %v", String(), *abortStatus_);
        return asError(*abortStatus_);
      }
      if (recvClosed_) {
        if (log::V(3)) log::Infof("%v.RecvProto -> end of stream", String());
        return ErrEOF();
      }
      if (log::V(3)) log::Infof("%v.RecvProto waiting", String());
      recvCond_.wait(l);
    }
    last = recv_.size() == 1 && recvClosed_;
    q = recv_.take();
    if (recv_.empty() && recv_.capacity() > kKeptSlots) recv_.takeAll();
    unchargeRecv(queuedCost(q));
    if (q.format != kFormatNone) account = account_;
    if (peerUseTokens_ && !bothClosed()) {
      command c;
      c.kind = cmdKind::kAddRecvQuota;
      c.n = IsQuotaBytes() ? q.size : 1;
      // In BYTE units the peer may wait for credit for a message bigger than
      // what half its window gives back; once the application has taken
      // everything, the credit goes out at once.
      c.flush = tokenUnit_ == rpctypes::TokenUnit::kByte && recv_.empty();
      queueGrant(std::move(c));
    }
  }
  struct freeOnExit {
    queuedMessage& q;
    ~freeOnExit() { freeQueued(q); }
  } freeQ{q};
  Status err;
  google::protobuf::Message* into = target;
  std::unique_ptr<google::protobuf::Message> part;
  const google::protobuf::FieldDescriptor* field = nullptr;
  if (streamType_ != nullptr &&
      target->GetDescriptor() != streamType_->GetDescriptor()) {
    if (Status e = mixedResultMessage(*target); !e.ok()) {
      if (log::V(3))
        log::Infof("%v.RecvProto -> incompatible legacy stream", String());
      Abort(e);
      return e;
    }
    const StreamDesc* sd = call_->sd;
    MessageType type =
        last && sd != nullptr && sd->legacy_result_type != nullptr
            ? sd->legacy_result_type
            : streamType_;
    part.reset(type->New());
    into = part.get();
    field = target->GetDescriptor()->FindFieldByName(last ? "result_message"
                                                          : "stream_message");
  }
  // A compressed message is decoded now, admitted through the connection's
  // account like any decode: the queue held only what arrived.
  std::string decoded;
  decompressCharge charge(account);
  std::string_view pay = q.pay;
  if (q.format != kFormatNone) {
    err = decompressPayload(q.format, q.pay, maxDecompressedSize(), decoded,
                            &charge, q.stated);
    buffree(q.bytes);
    if (!err.ok()) {
      if (log::V(3)) log::Infof("%v.RecvProto -> %v", String(), err);
      Abort(err);
      return err;
    }
    pay = decoded;
  }
  if (!into->ParseFromArray(pay.data(), static_cast<int>(pay.size()))) {
    err = Status::New(::qcm::fmt::Sprintf(
        "cannot decode stream message of type %s", into->GetTypeName()));
  } else if (part != nullptr) {
    const google::protobuf::Reflection* r = target->GetReflection();
    if (field == nullptr || field->message_type() != part->GetDescriptor()) {
      err = Status::New(
          ::qcm::fmt::Sprintf("legacy stream field of %s does not hold %s",
                              target->GetTypeName(), part->GetTypeName()));
    } else {
      r->SetAllocatedMessage(target, part.release(), field);
    }
  }
  if (!err.ok()) {
    if (log::V(3)) log::Infof("%v.RecvProto -> unmarshal error", String());
    Abort(err);
    return err;
  }
  if (q.format != kFormatNone) {
    // What the decode was admitted for stays charged in what it became,
    // while the handler holds it, without a refusal: it is held already.
    decompressCharge parsed = charge.sibling();
    parsed.force(static_cast<int64_t>(target->SpaceUsedLong()));
    std::lock_guard<std::mutex> l(mu_);
    held_ = std::move(parsed);
  }
  if (last) {
    std::lock_guard<std::mutex> l(mu_);
    if (clientInterceptorWaitFinalMsg_) {
      legacyClientRecvFinalMsg_.reset(target->New());
      legacyClientRecvFinalMsg_->CopyFrom(*target);
    }
  }
  if (log::V(3)) log::Infof("%v.RecvProto -> return data", String());
  return Status();
}

// ---- Send path.

Status streamImpl::SendProto(const google::protobuf::Message& m) {
  return sendProto(m, true, nullptr);
}

Status streamImpl::NonBlockingSendProto(const google::protobuf::Message& m) {
  return sendProto(m, false, nullptr);
}

Status streamImpl::sendProto(const google::protobuf::Message& pm, bool blocking,
                             MessagePtr* dest) {
  if (log::V(3)) log::Infof("%v.sendProto %s", String(), pm.GetTypeName());
  const auto start = Clock::now();
  struct addOnExit {
    streamImpl* s;
    Clock::time_point start;
    ~addOnExit() { s->addElapsed(s->call_->elapsed_on_send, start); }
  } onExit{this, start};

  const size_t size = pm.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    Status e = Status::New(
        ::qcm::fmt::Sprintf("stream message of %d bytes is too large", size));
    Abort(e);
    return e;
  }
  // What the message will hold in the outgoing queue; the last message of a
  // half-close travels in its command instead.
  const int64_t queued = dest == nullptr ? sentCost(size) : 0;
  // A large message is encoded only once its credit and room are taken, so
  // that a sender waiting for them holds no encoded copy meanwhile.
  MessagePtr m;
  struct freeOnExit {
    MessagePtr& m;
    ~freeOnExit() { msgfree(m); }
  } freeM{m};
  if (size <= kEncodeAtOnce) {
    m = encodeMessage(pm, size);
    if (m == nullptr) return encodeFailed(pm);
  }

  std::unique_lock<std::mutex> l(mu_);
  // What a handler sends while it holds a message decoded from a compressed
  // payload is made of it, most likely: it stays charged with that message
  // until it is written, so that the decodes admitted meanwhile see it.
  decompressCharge charge;
  if (held_.bytes() > 0) {
    charge = held_.sibling();
    charge.force(static_cast<int64_t>(size));
  }
  int64_t cost = 0;
  if (useTokens_)
    cost = countsMessages(tokenUnit_) ? 1 : static_cast<int64_t>(size);
  const bool grace =
      graceMode() && tokenUnit_ == rpctypes::TokenUnit::kByteGrace;
  // A side that is not flow-controlled (limit -1) has no limit to pass.
  if (useTokens_ && !countsMessages(tokenUnit_)) {
    const int64_t limit =
        isServer_ ? initialServerTokens_ : initialClientTokens_;
    if (!grace && blocking && limit < cost) {
      if (log::V(3)) {
        log::Infof(
            "%v.sendProto need %d tokens, which is more than limit %d return "
            "error",
            String(), cost, limit);
      }
      l.unlock();
      Abort(ErrNotEnoughTokens());
      return ErrNotEnoughTokens();
    }
  }
  for (;;) {
    // Read before the stream's state is, so that a change of the
    // connection's total after it wakes a wait below.
    const uint64_t connChanges = connSends() ? connQueues_->sendChanges() : 0;
    if (abortStatus_.has_value()) {
      if (log::V(3))
        log::Infof("%v.sendProto -> abort %v", String(), *abortStatus_);
      return asError(*abortStatus_);
    }
    if (sendClosed_) {
      if (log::V(3)) log::Infof("%v.sendProto -> stream closed", String());
      return ErrStreamClosed();
    }
    const bool credit =
        !useTokens_ || tokens_ >= cost || (grace && tokens_ > 0);
    const bool room = queued == 0 || sendRoom(queued);
    if (credit && room && takeConnSend(queued)) break;
    if (!blocking) {
      if (log::V(3) && !credit) {
        log::Infof("%v.sendProto need %d tokens, have %d return error. ",
                   String(), cost, tokens_);
      } else if (log::V(3)) {
        log::Infof("%v.sendProto outgoing queue full (%d bytes) return error",
                   String(), sendQueued_);
      }
      return ErrNotEnoughTokens();
    }
    if (!credit) {
      if (log::V(3)) {
        log::Infof(
            "%v.sendProto need %d tokens, have %d, waiting for more tokens",
            String(), cost, tokens_);
      }
      tokenCond_.wait(l);
      continue;
    }
    if (!room) {
      if (log::V(3)) {
        log::Infof("%v.sendProto outgoing queue full (%d bytes), waiting",
                   String(), sendQueued_);
      }
      ++sendWaiters_;
      tokenCond_.wait(l);
      --sendWaiters_;
      continue;
    }
    if (log::V(3)) {
      log::Infof(
          "%v.sendProto connection's outgoing messages full (%d bytes), "
          "waiting",
          String(), connQueues_->sent());
    }
    l.unlock();
    connQueues_->waitSendChange(connChanges);
    l.lock();
  }
  tokens_ -= cost;
  tokenCond_.notify_all();
  sendQueued_ += queued;
  if (m == nullptr) {
    l.unlock();
    m = encodeMessage(pm, size);
    l.lock();
    // Not encoded, or the stream ended meanwhile: what was taken goes back.
    if (m == nullptr || abortStatus_.has_value() || sendClosed_) {
      sendTaken(queued);
      const Status ended =
          abortStatus_.has_value() ? asError(*abortStatus_) : ErrStreamClosed();
      l.unlock();
      releaseConnSend(queued);
      if (m == nullptr) return encodeFailed(pm);
      return ended;
    }
  }
  if (log::V(3)) log::Infof("%v.sendProto -> ok", String());
  if (dest != nullptr) {
    *dest = std::move(m);
  } else {
    command c;
    c.kind = cmdKind::kSend;
    c.msg = std::move(m);
    c.n = queued;
    c.charge = std::move(charge);
    sendCmd(std::move(c));
  }
  return Status();
}

Status streamImpl::encodeFailed(const google::protobuf::Message& pm) {
  Status e = Status::New(::qcm::fmt::Sprintf(
      "cannot encode stream message of type %s", pm.GetTypeName()));
  if (log::V(3)) log::Infof("%v.sendProto -> marshal error %v", String(), e);
  Abort(e);
  return e;
}

Status streamImpl::sendAndHalfClose(const google::protobuf::Message* pm) {
  auto close = std::make_shared<closeSendState>();
  MessagePtr last;
  if (pm != nullptr) {
    if (Status e = sendProto(*pm, true, &last); !e.ok()) return e;
  }
  std::unique_lock<std::mutex> l(mu_);
  if (abortStatus_.has_value()) {
    msgfree(last);
    return asError(*abortStatus_);
  }
  if (sendClosed_) {
    msgfree(last);
    return ErrStreamClosed();
  }
  sendClosed_ = true;
  tokenCond_.notify_all();
  wakeConnSenders();
  command c;
  c.kind = cmdKind::kCloseSend;
  c.msg = std::move(last);
  c.close = close;
  sendCmd(std::move(c));
  while (!abortStatus_.has_value()) {
    if (close->done) {
      if (recvClosed_) {
        if (log::V(3))
          log::Infof("%v.CloseSend shutting down stream", String());
        sendCmd(command{});
      }
      if (log::V(3))
        log::Infof("%v.CloseSend -> done %v", String(), close->err);
      return close->err;
    }
    if (log::V(3)) log::Infof("%v.CloseSend waiting", String());
    close->cond.wait(l);
  }
  if (log::V(3))
    log::Infof("%v.CloseSend -> abort %v", String(), *abortStatus_);
  return asError(*abortStatus_);
}

Status streamImpl::CloseSend() {
  if (log::V(3)) log::Infof("%v.CloseSend", String());
  const auto start = Clock::now();
  Status s = sendAndHalfClose(nullptr);
  addElapsed(call_->elapsed_on_close_send, start);
  return s;
}

// ---- Server side.

void streamImpl::serverReady() {
  std::lock_guard<std::mutex> l(mu_);
  serverReady_ = true;
  serverCond_.notify_all();
}

void streamImpl::serverHandler(
    const std::function<Status(rpctypes::Stream*)>& handler) {
  serverReady();
  serverDone(handler(this));
}

void streamImpl::serverDone(const Status& status) {
  {
    // The handler holds nothing it received any more.
    std::lock_guard<std::mutex> l(mu_);
    held_.release();
  }
  if (!status.ok()) {
    Abort(status);
    return;
  }
  Status closed = sendAndHalfClose(nullptr);
  if (!closed.ok() && log::V(3))
    log::Infof("%v: closing after the handler: %v", String(), closed);
  std::lock_guard<std::mutex> l(mu_);
  if (abortStatus_.has_value() || recvClosed_) return;
  recvClosed_ = true;
  dropReceived();
  recvCond_.notify_all();
  if (sendClosed_) sendCmd(command{});
}

// ---- Client side: a response header as a stream header.

::rpc::StreamHeader streamingResponse(Call& call, const ::RPC_Response* r) {
  ::rpc::StreamHeader h;
  if (r != nullptr && r->has_stream_header()) {
    h = r->stream_header();
  } else {
    if (r != nullptr && r->has_seqno()) {
      call.seqno = r->seqno();
      h.set_sequence(call.seqno);
    }
    if (r == nullptr || r->final_response()) {
      h.set_end_of_data(true);
      bool pure = false;
      if (const StreamDesc* sd = call.sd;
          sd != nullptr && sd->legacy_stream_type == nullptr) {
        auto desc = [](MessageType t) {
          return t != nullptr ? t->GetDescriptor() : nullptr;
        };
        pure = desc(sd->legacy_result_type) != desc(sd->server_message_type);
      }
      h.set_pure_control_message(pure);
    }
  }
  if (r != nullptr && r->has_error_detail() && !h.has_status()) {
    st::ToProto(unmarshalStatus(*r), h.mutable_status());
    h.set_pure_control_message(true);
    h.set_end_of_stream(true);
  }
  return h;
}

}  // namespace qcm::net::rpc
