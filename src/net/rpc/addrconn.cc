// The address connection: dialer, dial, reader loop, lame duck, draining
// and close.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/rpc/call.h"
#include "net/rpc/chanopts.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/eventqueue.h"
#include "net/rpc/handshake.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "net/rpc/testpoints/testpoints.h"
#include "net/rpc/wire/logcopy.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/gofmt/format.h"
#include "util/profile/profile.h"

namespace qcm::net::rpc {

namespace {

using std::chrono::nanoseconds;

std::string durationText(nanoseconds d) {
  return absl::FormatDuration(absl::FromChrono(d));
}

// When the package's connections started counting, for connection tags.
std::chrono::steady_clock::time_point packageStart() {
  // Set by the first call, which comes from the first connection tag made in dial, so that tag
  // shows an age close to zero.
  static const auto t = std::chrono::steady_clock::now();
  return t;
}

Status unreachable(const Status& err) {
  return rpcstatus::Default(err, rpcstatus::kUnreachable);
}

// The type names of RPC_Request TYPE, for logs.
std::string typeName(int t) {
  const auto* d = ::RPC_Request_TYPE_descriptor()->FindValueByNumber(t);
  return d != nullptr ? d->name() : fmt::Sprintf("%d", t);
}

// A missing flag counts as opted in; only a flag that is present and false turns this off.
bool optInCFS() {
  const auto* v = Flags().optInClientConnectionFailureStatus;
  return v == nullptr || v->value();
}

}  // namespace

// ---- netDial ----

StatusOr<int> netDial(const std::string& network, const std::string& address,
                      ::qcm::net::base::netqos::Class) {
  // A default stop_token never reports a stop and no deadline is given, so this form sets no bound
  // of its own on the connect. The service class is not used.
  return netDialUntil(network, address, {}, std::nullopt);
}

// Turns the network name and address into a socket address, connects, and returns a descriptor
// that the caller then owns. For "unix" the address is taken as a path without parsing; the three
// tcp names share one route. Errors from parsing and connecting go through unreachable().
StatusOr<int> netDialUntil(
    const std::string& network, const std::string& address,
    std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  sockAddr a;
  if (network == "unix") {
    a.isUnix = true;
    a.path = address;
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    StatusOr<sockAddr> p = parseSockAddr(address);
    // An address can parse well and still be a unix one, which does not fit a tcp network. That
    // case gets a message of its own; otherwise the parser's status is passed on.
    if (!p.ok() || p->isUnix) {
      return unreachable(p.ok() ? Status::New(fmt::Sprintf(
                                      "address %q: not a TCP address", address))
                                : p.status());
    }
    a = *p;
  } else {
    return rpcstatus::NewStatus(
        rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
        fmt::Sprintf("dial %s %s: unknown network", network, address));
  }
  StatusOr<int> fd = connectSocket(a, std::move(stop), deadline);
  if (!fd.ok()) return unreachable(fd.status());
  if (!a.isUnix) {
    // Turns off Nagle's algorithm so that small writes are sent without waiting for earlier ones
    // to be acknowledged. The result is ignored: a socket without the option still works.
    const int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// ---- netAddrConn ----

std::shared_ptr<netAddrConn> netAddrConn::newNetAddrConn(
    std::shared_ptr<ClientConn> cc, netAddr addr, nanoseconds delay,
    nanoseconds timeout, std::shared_ptr<rpcstats::ClientConnStatus> connStatus,
    bool startDialer) {
  std::shared_ptr<netAddrConn> nc(new netAddrConn());
  nc->protocol_ = cc->protocol();
  // Read before cc is moved into the object below, after which the parameter is empty.
  nc->security_ = cc->Security();
  nc->cc_ = std::move(cc);
  nc->connStatus_ = std::move(connStatus);
  nc->addr_ = std::move(addr);
  nc->delay_ = delay;
  nc->timeout_ = timeout;
  if (auto* prof = ::qcm::util::profile::Lookup("rpc.netAddrConn"))
    prof->Add(nc.get());
  if (startDialer) {
    // Held while dialer_ is assigned. The new task may fail at once and reach close(), which takes
    // this mutex before it touches dialer_. The task also captures a strong reference, so the
    // object lives at least until the dialer returns.
    std::lock_guard l(nc->tasksMu_);
    nc->dialerStart_ =
        startTask(nc->dialer_, rpcstatus::kUnreachable,
                  [self = nc](std::stop_token stop) { self->dialer(stop); });
    // No dialer will run to set the flag, so it is set here for anyone waiting on it.
    if (!nc->dialerStart_.ok()) nc->dialerEnded_.store(true);
  }
  return nc;
}

// The tasks hold strong references, so the last one may be dropped on the dialer, reader or a
// closer thread itself. A jthread joins in its destructor, and a thread cannot join itself, so the
// thread running this is detached first; the others are joined as usual.
netAddrConn::~netAddrConn() {
  std::lock_guard l(tasksMu_);
  for (std::jthread* t : {&dialer_, &reader_}) {
    if (t->joinable() && t->get_id() == std::this_thread::get_id()) t->detach();
  }
  for (auto& t : closers_) {
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
  }
}

std::string netAddrConn::String() const {
  if (cc_ == nullptr || addr_ == cc_->Addr())
    return "rpc.netAddrConn(" + addr_ + ")";
  return "rpc.netAddrConn(" + addr_ + ", " + cc_->Addr() + ")";
}

// Returns true with mu_ held exclusively, to be released with unlock(). Returns false with nothing
// held once the connection is closing, so the caller must not unlock then.
bool netAddrConn::lock() {
  mu_.lock();
  if (closing_) {
    mu_.unlock();
    return false;
  }
  return true;
}

// Releases the exclusive lock, and on the way notices that a draining connection has no calls
// left. Setting drained_ first keeps later unlocks from starting a second closer.
void netAddrConn::unlock() {
  if (draining_ && active.count() == 0 && !drained_) {
    drained_ = true;
    // Taken while mu_ is held, which fixes the order: mu_ first, then tasksMu_. Code holding
    // tasksMu_ must not wait for mu_.
    std::lock_guard l(tasksMu_);
    std::weak_ptr<netAddrConn> weak = weak_from_this();
    std::jthread closer;
    // close() needs mu_, which this thread still holds, so it runs in another task. The weak
    // pointer keeps a pending closer from prolonging the connection's life.
    if (startTask(closer, rpcstatus::kUnreachable, [weak] {
          if (auto self = weak.lock()) self->close(ErrClientClosing());
        }).ok()) {
      closers_.push_back(std::move(closer));
    } else {
      // Tried again at the next unlock; nothing waits on an idle drained
      // connection meanwhile, and the channel's close ends it anyway.
      drained_ = false;
    }
  }
  mu_.unlock();
}

// An empty result means the shared lock is held and rUnlock() must follow. A status means the
// connection is closing and nothing is held. close() sets closing_ and st_ under one exclusive
// hold, so the status seen here is the final one.
std::optional<Status> netAddrConn::rLock() {
  mu_.lock_shared();
  if (closing_) {
    Status st = st_;
    mu_.unlock_shared();
    return st;
  }
  return std::nullopt;
}

void netAddrConn::rUnlock() {
  // Copied while the shared lock still protects them. A shared lock cannot be upgraded, so the
  // drain check is made by taking the exclusive lock afresh; unlock() then tests the conditions
  // again, as they may have changed in between.
  const bool draining = draining_, drained = drained_;
  mu_.unlock_shared();
  if (draining && !drained && active.count() == 0 && lock()) unlock();
}

// Takes the call out of the map, then passes through rLock() and rUnlock() for their side effect:
// if this was the last call of a draining connection, rUnlock() gets it closed. The result is
// false when the id is gone or now belongs to another call.
bool netAddrConn::removeCall(Call* call) {
  const bool removed = active.remove(call->id, call);
  bool closing;
  {
    std::shared_lock l(mu_);
    closing = closing_;
  }
  if (!closing && !rLock().has_value()) rUnlock();
  return removed;
}

// Answers true only when the flag really changed; a closing connection answers false and its
// status is left alone. Setting the same value again still refreshes the shown status.
bool netAddrConn::duck(bool lameduck) {
  VLOG(2) << fmt::Sprintf("%v: lame duck = %t", String(), lameduck);
  if (!lock()) return false;
  const bool changed = lameduck_ != lameduck;
  lameduck_ = lameduck;
  unlock();
  if (connStatus_ != nullptr) connStatus_->SetLameduck(lameduck);
  return changed;
}

void netAddrConn::drain() {
  VLOG(2) << fmt::Sprintf("%v: draining", String());
  if (lock()) {
    // With no calls active, the unlock() below starts the closer at once; otherwise the last
    // removeCall() leads to it. The flag also makes close() rule out a redial.
    draining_ = true;
    unlock();
  }
  if (connStatus_ != nullptr) connStatus_->SetDraining(true);
}

std::shared_ptr<conn> netAddrConn::currentConn() {
  std::shared_lock l(mu_);
  return conn_;
}

Status netAddrConn::finalStatus() {
  std::shared_lock l(mu_);
  return st_;
}

bool netAddrConn::mayRedial() {
  std::shared_lock l(mu_);
  return mayRedial_;
}

bool netAddrConn::isDialed() {
  std::shared_lock l(mu_);
  return dialed_;
}

// Ends the connection once: the first caller gets past lock() and later ones return without
// effect, so the first status stands unless the health check has its own. State changes and the
// removal of the calls happen under mu_; the channel and the calls are told after it is released.
void netAddrConn::close(Status st) {
  if (!lock()) return;
  closing_ = true;
  // Wakes a dialer that is still sleeping out its redial delay.
  sleepCv_.notify_all();
  if (conn_ != nullptr) {
    // A failed health check is the better reason for the end than the status passed in, which may
    // just be the read error that followed. It is read before the connection is closed.
    Status hc = conn_->health().status();
    conn_->close();
    conn_ = nullptr;  // the reader keeps its own reference until it ends
    if (!hc.ok()) st = hc;
  }
  st_ = st;
  // Done under the exclusive lock, so a caller that adds its call while holding rLock() either
  // gets in before this and is told of the error, or finds closing_ set.
  std::vector<std::shared_ptr<Call>> calls = active.moveOut();
  // A status with code 0 counts as none.
  mayRedial_ = !draining_ && !st.ok() && rpcstatus::IsLocalizedError(st);
  const bool mayRedial = mayRedial_;
  // The plain mutex call, not unlock(): the map is now empty, so on a draining connection unlock()
  // could start a closer for one that is already closing.
  mu_.unlock();
  VLOG(2) << fmt::Sprintf("%v: closing with status: %v, mayRedial = %v",
                          String(), st, mayRedial);
  if (cc_ != nullptr) cc_->connClosed(this, st, mayRedial);
  // Each waiting call gets its own event with the final status; what happens to the call next is
  // up to whoever reads its queue.
  for (auto& call : calls) {
    if (call == nullptr || call->event_queue == nullptr) continue;
    auto ev = std::make_unique<clientEvent>();
    ev->kind = clientEventKind::kConnError;
    ev->nc = shared_from_this();
    ev->status = st;
    call->event_queue->push(std::move(ev));
  }
  if (connStatus_ != nullptr) {
    connStatus_->SetSockConnected(false);
    connStatus_->SetActiveCounter(nullptr);
  }
  if (auto* prof = ::qcm::util::profile::Lookup("rpc.netAddrConn"))
    prof->Remove(this);
  std::lock_guard l(tasksMu_);
  // Only asks for the stop and does not wait, because close() may be running on the dialer thread
  // itself.
  dialer_.request_stop();
}

// Waits until the dialer has ended. Called on the dialer thread it returns at once, since waiting
// there would deadlock.
void netAddrConn::joinDialer() {
  std::jthread dialer;
  {
    std::lock_guard l(tasksMu_);
    if (dialer_.get_id() == std::this_thread::get_id()) return;
    // Moved out so that the join happens without tasksMu_, which the dialer needs when it starts
    // the reader; joining under the lock could hang both.
    dialer = std::move(dialer_);
  }
  // Leaving the scope stops the dialer and waits for it.
}

// Runs once per connection: waits out the redial delay, dials, publishes the result, tells the
// channel, and starts health checks and the reader. A failure to dial or to start the reader goes
// to close().
void netAddrConn::dialer(std::stop_token stop) {
  // Sets the flag when the function is left by whichever return, including the early ones.
  struct markEnded {
    std::atomic<bool>& ended;
    ~markEnded() { ended.store(true); }
  } mark{dialerEnded_};
  if (delay_.count() > 0) {
    VLOG(2) << fmt::Sprintf(
        "%v: sleeping %s before redialing with timeout %s...", String(),
        durationText(delay_), durationText(timeout_));
    std::shared_lock l(mu_);
    // Returns when the delay is over, a stop is requested or closing_ is set. The check after it
    // separates the first case, which goes on to dial, from the other two.
    sleepCv_.wait_for(l, stop, delay_, [&] { return closing_; });
    if (closing_ || stop.stop_requested()) return;
  } else {
    VLOG(2) << fmt::Sprintf("%v: dialing without delay, with timeout %s",
                            String(), durationText(timeout_));
  }
  StatusOr<std::shared_ptr<conn>> c = dial(stop);
  if (!c.ok()) {
    VLOG(2) << fmt::Sprintf("%v: dial failed: %v", String(), c.status());
    close(c.status());
    return;
  }
  std::shared_ptr<conn> fc = *c;
  // The connection was closed while dialing. Since conn_ was not set at that time, close() could
  // not end the new connection, so it is ended here.
  if (!lock()) {
    fc->close();
    return;
  }
  dialed_ = true;
  conn_ = fc;
  // A prefix test, so "tcp4" and "tcp6" match too. The peer address may fail to parse as an IP,
  // and then the privacy setting is left as it was.
  if (protocol_.rfind("tcp", 0) == 0) {
    if (auto ip = ::qcm::net::base::ipaddress::ParseIP(fc->Addr())) {
      privacyBoosted_ = privacyBoostCheck() ? privacyBoostCheck()(*ip) : false;
    }
  }
  unlock();
  if (connStatus_ != nullptr) {
    connStatus_->SetSockConnected(true);
    connStatus_->SetReachable(true);
  }
  // Called after unlock(), so the channel may call back into this object without deadlocking on
  // mu_.
  if (cc_ != nullptr) cc_->up(this);
  // Weak, so that the health callback does not keep the connection alive. It closes just the
  // watcher; when close() runs, it puts the health status ahead of the error it was given.
  std::weak_ptr<conn> weakConn = fc;
  fc->health().Start(fc.get(), [weakConn] {
    if (auto c = weakConn.lock()) c->watcher()->Close().IgnoreError();
  });
  Status started;
  {
    // Held while reader_ is assigned, as for the dialer. The reader captures strong references to
    // this object and to fc, so both outlast a close() that clears conn_ during a read.
    std::lock_guard l(tasksMu_);
    started = startTask(reader_, rpcstatus::kUnreachable,
                        [self = shared_from_this(), fc] { self->reader(fc); });
  }
  if (!started.ok()) {
    // Nothing would read the connection's answers: it ends now, and its
    // calls fail over or end as on any connection error.
    VLOG(2) << fmt::Sprintf("%v: %v", String(), started);
    close(started);
    return;
  }
  VLOG(2) << fmt::Sprintf("%v: connection initialized", String());
}

// Connects, wraps the descriptor in a conn, and runs the handshake under a deadline. The connect
// and the handshake each get the time-out anew: with 20 s, a dial may take up to about 40 s.
StatusOr<std::shared_ptr<conn>> netAddrConn::dial(std::stop_token stop) {
  const ::qcm::net::base::netqos::Class qos = cc_->qos();
  // The default dial gives up on a stop (the connection's close) and after
  // the handshake's time-out, so that no close waits on a peer that drops
  // the connect, nor on a name lookup.
  const auto connectBy =
      std::chrono::steady_clock::now() +
      std::min<nanoseconds>(timeout_, std::chrono::hours(24));
  // A dial function supplied by the channel gets neither the stop token nor the deadline, so it
  // has to bound itself.
  StatusOr<int> fd = cc_->dialFunc()
                         ? cc_->dialFunc()(protocol_, addr_, qos)
                         : netDialUntil(protocol_, addr_, stop, connectBy);
  if (!fd.ok()) {
    runConnectErrorHook(addr_);
    return unreachable(fd.status());
  }
  const std::string laddr = localAddrText(*fd), raddr = remoteAddrText(*fd);
  auto rw = std::make_unique<connReadWriteWatcher>(*fd, laddr, raddr);
  // Kept because rw is moved into the connection below; valid as long as c lives.
  connReadWriteWatcher* w = rw.get();
  nanoseconds timeout = timeout_;
  testpoints::DialTestPoint& tp = testpoints::ClientDial();
  // A positive value in the test point replaces the time-out for this handshake, and the ordinary
  // one is stored back for the test to read. The connect above has already used timeout_.
  if (const nanoseconds o = tp.Timeout(); o.count() > 0) {
    tp.StoreTimeout(timeout);
    LOG(INFO) << fmt::Sprintf("client handshakeTimeout = %s", durationText(o));
    timeout = o;
  }
  // The handshake's deadline; a time-out beyond a day is held to a day.
  w->setDeadline(std::chrono::steady_clock::now() +
                 std::min<nanoseconds>(timeout, std::chrono::hours(24)));
  auto c = std::make_shared<conn>(false, std::make_unique<noAuth>(raddr),
                                  std::move(rw));
  conn::initOptions o;
  o.qos = static_cast<uint8_t>(qos);
  c->init(protocol_, laddr, raddr,
          fmt::Sprintf(
              "%s @%v", cc_->Addr(),
              durationText(std::chrono::steady_clock::now() - packageStart())),
          o);
  if (connStatus_ != nullptr) connStatus_->SetAddrs(laddr, raddr);
  // Runs at once when the stop came earlier; ends (waiting for a running
  // call) before `c` can go.
  std::stop_callback onStop(stop, [w] { w->Close().IgnoreError(); });
  Status hs = cc_->handshake() ? cc_->handshake()(*this, *c) : handshake(*c);
  if (!hs.ok()) {
    c->close();
    return hs;
  }
  // The deadline was for the handshake alone. Left in place, it would cut off ordinary reads and
  // writes later in the connection's life.
  w->clearDeadline();
  return c;
}

// Bundles the actions that channel options from the server may trigger. The callbacks hold the
// connection weakly and do nothing once it is gone. duck changes this connection alone, while
// channelDuck goes through the channel.
optionsTarget netAddrConn::optionsTargetFor() {
  optionsTarget t;
  t.name = String();
  t.addr = addr_;
  std::weak_ptr<netAddrConn> weak = weak_from_this();
  t.duck = [weak](bool ld) {
    auto self = weak.lock();
    return self != nullptr && self->duck(ld);
  };
  t.channelDuck = [weak](bool ld) {
    if (auto self = weak.lock(); self != nullptr && self->cc_ != nullptr) {
      self->cc_->duck(self.get(), ld);
    }
  };
  t.setConnectionFailureStatus =
      [weak](const ::RPC_ConnectionFailureStatus& st) {
        if (auto self = weak.lock(); self != nullptr && self->cc_ != nullptr) {
          self->cc_->setConnectionFailureStatus(self->addr_, true, st);
        }
      };
  t.setZQV = [weak](const std::string& name) {
    if (auto self = weak.lock();
        self != nullptr && self->connStatus_ != nullptr) {
      self->connStatus_->SetZQV(name);
    }
  };
  return t;
}

// The steps are strictly ordered: the HTTP exchange settles the wire and security versions, these
// select the security to set up, the security handshake runs, and only then are channel options
// exchanged, under the negotiated protection.
Status netAddrConn::handshake(conn& c) {
  const std::string security =
      security_.empty() ? "" : securityProtocolFor(security_);
  if (Status s = sendHTTPRequest(c, security); !s.ok()) return unreachable(s);
  StatusOr<switchResult> v =
      readHTTPResponse(c, c.watcher()->buffered(), security);
  if (!v.ok()) return unreachable(v.status());
  VLOG(2) << fmt::Sprintf(
      "%v: using wire protocol %s (1.%d)", String(),
      ::RPC_WireProtocolVersion::VERSION_IsValid(v->wireVersion)
          ? ::RPC_WireProtocolVersion::VERSION_Name(
                static_cast<::RPC_WireProtocolVersion::VERSION>(v->wireVersion))
          : std::to_string(v->wireVersion),
      v->wireVersion);
  VLOG(2) << fmt::Sprintf("%v: using security version %d", String(),
                          v->securityVersion);
  c.setProtocol(v->wireVersion);
  c.setEffectiveQOS(0);
  if (!security.empty()) {
    authIO io;
    io.c = &c;
    io.target = cc_->Addr();
    StatusOr<std::unique_ptr<AuthInfo>> auth =
        initSecurity(security, v->securityVersion, io);
    if (!auth.ok()) return unreachable(auth.status());
    // A null result leaves in place the noAuth that dial gave the connection, so authInfo() below
    // still has an object to work with.
    if (*auth != nullptr) c.setAuthInfo(std::move(*auth));
  }
  // The agent lookup needs the process started, so it is asked only when a
  // gate is set; a dial to the agent leaves the gate for the next dial.
  if (testpoints::DialTestPoint::Gate gate = testpoints::ClientDial().Chan()) {
    if (::qcm::tech::env::client::envaddr::IsBrascotAddress(addr_)) {
      testpoints::ClientDial().SetChan(gate);
    } else {
      LOG(INFO)
          << "rpc: dial test point: waiting before the security handshake";
      // The deadline set in dial is a fixed point in time, so the time spent waiting here counts
      // against it.
      gate->Receive();
      LOG(INFO) << "rpc: dial test point: security handshake released";
    }
  }
  authIO io;
  io.c = &c;
  io.target = cc_->Addr();
  if (Status s = c.authInfo()->ClientHandshake(io); !s.ok()) {
    VLOG(2) << fmt::Sprintf("%v: ClientHandshake(%q) = %v", String(),
                            cc_->Addr(), s);
    // Tells the channel first, then returns this error as it is instead of through unreachable(),
    // so that callers can still recognize it with SameAs.
    if (s.SameAs(ErrConnectionFailureStatus())) {
      VLOG(2) << "Received ConnectionFailureStatus during the auth handshake.";
      if (auto cfs = c.connectionFailureStatus())
        cc_->setConnectionFailureStatus(addr_, true, *cfs);
      return ErrConnectionFailureStatus();
    }
    return unreachable(s);
  }
  cc_->setNextProtocol(c.authInfo()->NextProtocol());
  const double fdd = std::chrono::duration<double>(cc_->requestedFDD()).count();
  // A requested value of zero or less is replaced by 20, so 5 is sent as 5 and 0 as 20. The cast
  // yields null when the balancer does not take channel options.
  RETURN_IF_ERROR(sendClientOptions(
      &c, fdd > 0 ? fdd : 20,
      dynamic_cast<ClientChannelOptionSetter*>(cc_->balancer())));
  // A server at version 5 or above must send its options before the connection is used; at version
  // 4 the handshake ends here.
  if (v->wireVersion > 4)
    RETURN_IF_ERROR(awaitServerOptions(c, optionsTargetFor()));
  return OkStatus();
}

// Reads until an error or a connection failure status ends the connection. Responses and stream
// messages are passed on to their call's queue still unfinished, so this loop does not read them
// to the end; control messages are finished and handled here.
void netAddrConn::reader(std::shared_ptr<conn> c) {
  for (;;) {
    readRPCReq req = c->startReadRPC(std::make_unique<::RPC_Response>());
    if (!req.err.ok()) {
      VLOG(2) << fmt::Sprintf("%v: readRPC failed: %v", String(), req.err);
      msgfree(req.msg);
      // The header of an oversized message is known, so its call can be failed by itself. With
      // other errors every waiting call gets the connection error from close().
      if (req.err.SameAs(ErrMessageTooLong())) {
        failOversized(req);
      } else {
        close(unreachable(req.err));
      }
      break;
    }
    auto* hdr = static_cast<::RPC_Response*>(req.hdr.get());
    if (::qcm::base::log::V(2)) {
      LOG(INFO) << fmt::Sprintf(
          "%v: received %s %s", String(), typeName(hdr->type()),
          wire::LoggableResponse(*hdr).ShortDebugString());
    }
    // Copied because req, which owns the header, is moved away below while the type is still
    // needed.
    const int type = hdr->type();
    if (type == ::RPC_Request::REQUEST ||
        type == ::RPC_Request::STREAM_MESSAGE) {
      if (!hdr->has_id()) {
        LOG(ERROR) << "RPC Client payload has no id field";
        msgfree(req.msg);
        continue;
      }
      std::shared_ptr<Call> call = active.lookup(hdr->id());
      // The call may have been removed while its answer was on the way. That is no fault of the
      // connection, so the message is dropped and reading goes on.
      if (call == nullptr || call->event_queue == nullptr) {
        VLOG(2) << fmt::Sprintf("%v: response for canceled call", String());
        msgfree(req.msg);
        continue;
      }
      auto ev = std::make_unique<clientEvent>();
      ev->kind = clientEventKind::kResponse;
      ev->read_req = std::move(req);
      ev->nc = shared_from_this();
      call->event_queue->push(std::move(ev));
      continue;
    }
    StatusOr<MessagePtr> m = c->finishReadRPC(std::move(req));
    if (!m.ok()) {
      close(unreachable(m.status()));
      break;
    }
    MessagePtr msg = std::move(*m);
    // When opted out, the message falls through to handleControl, which has no case for it and
    // logs it as unrecognized.
    if (type == ::RPC_Request::CONNECTION_FAILURE_STATUS && optInCFS()) {
      runClientConnectionFailureStatusHook();
      ::RPC_ConnectionFailureStatus cfs;
      if (!cfs.ParseFromArray(msg->pay.data(),
                              static_cast<int>(msg->pay.size()))) {
        LOG(ERROR) << "cannot unmarshal connection failure status: "
                   << "rpc: cannot parse RPC_ConnectionFailureStatus";
      }
      {
        // Locks mu_ directly rather than through lock(), so the status is stored even if the
        // connection is already closing.
        std::unique_lock l(mu_);
        connectionFailureStatus_ = cfs;
        isConnectionFailureStatus_ = true;
      }
      // The next redial of this address waits the server's back-off.
      if (cc_ != nullptr) cc_->setConnectionFailureStatus(addr_, true, cfs);
      msgfree(msg);
      // Comes after the channel has recorded the status, because close() reports the loss to the
      // channel and a redial may follow from that.
      close(rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                                 cfs.reason().message()));
      break;
    }
    handleControl(*c, type, *msg);
    msgfree(msg);
  }
  // Each way out of the loop passes here, so the address is marked unreachable however the reading
  // ended.
  VLOG(2) << fmt::Sprintf("%v: reader done", String());
  if (connStatus_ != nullptr) connStatus_->SetReachable(false);
}

// Ends the connection over a message that is too long, but treats the call it belonged to apart
// from the others, so that this call sees the size error rather than a connection error.
void netAddrConn::failOversized(const readRPCReq& req) {
  const auto* hdr = static_cast<const ::RPC_Response*>(req.hdr.get());
  std::shared_ptr<Call> call;
  // Without an id, or when the call is already gone, there is no call to single out and only the
  // connection is closed.
  if (hdr != nullptr && hdr->has_id()) call = active.lookup(hdr->id());
  if (call != nullptr) {
    {
      // The server answered: the call is not sent again.
      ::qcm::MutexLock l(&call->mu);
      call->wire_in_bytes += req.n;
    }
    // Out of the map, the connection's error does not reach it.
    active.remove(hdr->id(), call.get());
  }
  // Closed before the call ends, so that the caller's next call takes
  // another connection rather than one about to close (which would send it
  // twice).
  close(unreachable(req.err));
  // This call gets the size error unchanged, while the remaining calls got it through
  // unreachable() in close().
  if (call != nullptr) call->cancelRequest(req.err);
}

void netAddrConn::handleControl(conn& c, int type, message& m) {
  switch (type) {
    case ::RPC_Request::HEALTH_CHECK:
    case ::RPC_Request::HEALTH_CHECK_RESPONSE:
      // The read itself refreshed the last-read time.
      return;
    case ::RPC_Request::CHANNEL_OPTIONS: {
      const AuthInfo* auth = c.authInfo();
      // Options are refused when three things hold together: the wire protocol is recent enough to
      // protect them, an authentication protocol is in use, and the message is not signed. If one
      // of these fails, unsigned options are accepted.
      if (c.wireProtocol() >=
              ::RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS &&
          auth != nullptr && !auth->Protocol().empty() && !m.is_signed) {
        LOG(ERROR) << "secure channel options from server unprotected";
        return;
      }
      // Options that cannot be handled are logged and the connection stays up.
      if (Status st =
              handleServerOptions(c, optionsTargetFor(), m.pay, m.encrypted);
          !st.ok()) {
        LOG(ERROR) << fmt::Sprintf("%v: %v", String(), st);
      }
      return;
    }
    case ::RPC_Request::HEALTH_CHECK_REQUEST:
      // Answered from the reader task itself, so a peer gets its reply only while the loop is
      // running.
      c.sendHealthCheck(::RPC_Request::HEALTH_CHECK_RESPONSE);
      return;
    // Unknown types are skipped, so a server that sends a newer kind of message does not lose the
    // connection.
    default:
      LOG(WARNING) << fmt::Sprintf("%v: ignoring unrecognized response type %s",
                                   String(), typeName(type));
  }
}

}  // namespace qcm::net::rpc
