/*
 * Moves a channel's address records through dialing, up, lame duck and down. netAddrConn creates a
 * connection with a delay taken from earlier attempts; the connection reports back through up,
 * duck and connClosed, which change the record, let balance inform the balancer and refresh the
 * health. Calls use get, which waits for a usable address before asking the balancer, and owe a
 * put for each success. A lost connection schedules netAddrConn again on a background task. mu_
 * guards records and counters, redialMu_ tasks and dialers; when both are needed, mu_ comes first.
 */
#include "net/rpc/clientconn.h"

#include <algorithm>
#include <cmath>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/profile/profile.h"
#include "util/time/timer/timer.h"
#include "util/time/timeutil/timeutil.h"

namespace qcm::net::rpc {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A dial that was due this long ago before its connection died restarts the
// address's retry count.
constexpr auto kRetryReset = 310s;
// The longest back-off a server may ask for.
constexpr auto kMaxServerBackoff = std::chrono::hours(1);
// How much later the work of a background task the system refused runs.
constexpr auto kRefusedTaskDelay = 1s;

std::string durationText(nanoseconds d) {
  return absl::FormatDuration(absl::FromChrono(d));
}

std::string ptrText(const void* p) {
  return fmt::Sprintf("%p", reinterpret_cast<uintptr_t>(p));
}

void profileAdd(const char* name, const void* p) {
  if (auto* prof = ::qcm::util::profile::Lookup(name)) prof->Add(p);
}
void profileRemove(const char* name, const void* p) {
  if (auto* prof = ::qcm::util::profile::Lookup(name)) prof->Remove(p);
}

}  // namespace

// netAddrConn passes the count from before the new attempt, so a fresh or reset record (0) dials
// at once.
nanoseconds redialDelay(int retries) {
  if (retries <= 0) return nanoseconds(0);
  return ::qcm::util::time::timeutil::Backoff(100ms, 20s, retries, 1.3, 0.4);
}

nanoseconds handshakeTimeout(int retries) {
  return ::qcm::util::time::timeutil::Backoff(180s, 300s, retries, 1.3, 0.4);
}

std::optional<nanoseconds> connectionFailureBackoff(
    const ::RPC_ConnectionFailureStatus& st) {
  // No back-off and a zero one differ: nullopt makes the caller use the exponential delay, zero
  // makes it redial at once.
  if (!st.has_backoff()) return std::nullopt;
  const int64_t secs = st.backoff().seconds();
  if (secs <= 0) return nanoseconds(0);
  // The inner cap keeps the conversion to nanoseconds from overflowing: 2^32 s is about 4.3e18 ns,
  // and an int64 holds about 9.2e18. The outer one then applies the hour, so 7200 s becomes 3600
  // s.
  return std::min<nanoseconds>(
      std::chrono::seconds(std::min<int64_t>(secs, 1LL << 32)),
      kMaxServerBackoff);
}

LameduckObserver& lameduckObserver() {
  static ::qcm::util::nodestructor::NoDestructor<LameduckObserver> o;
  return *o;
}

// ---- ClientConn ----

std::shared_ptr<ClientConn> ClientConn::New(ClientConnOptions o) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // shared_from_this or weak_from_this is used.
  std::shared_ptr<ClientConn> cc(new ClientConn());
  cc->protocol_ = o.protocol;
  cc->addr_ = o.target;
  cc->security_ = o.security;
  cc->balancer_ = std::move(o.balancer);
  cc->watcher_ = std::move(o.watcher);
  cc->qos_ = o.qos;
  cc->requestedFDD_ = o.requestedFDD;
  cc->timeout_ = o.timeout;
  cc->ignoreLameduck_ = o.ignoreLameduck;
  cc->alwaysSendCreds_ = o.alwaysSendCreds;
  cc->dialFunc_ = std::move(o.dialFunc);
  cc->handshake_ = std::move(o.handshake);
  cc->stats_ = o.stats != nullptr ? o.stats : &rpcstats::DefaultManager();
  cc->now_ = std::move(o.now);
  cc->startDialers_ = o.startDialers;
  {
    std::lock_guard l(cc->mu_);
    // Publishes an initial health: with no address up yet, it is ErrNoConnections.
    cc->setHealth();
  }
  profileAdd("rpc.ClientConn", cc.get());
  return cc;
}

ClientConn::~ClientConn() {
  // A channel dropped without Close leaves the live-object profile too, or
  // a later channel at the same address would be taken for it.
  profileRemove("rpc.ClientConn", this);
  // The tasks are moved out so that their jthreads are joined, at the end of this destructor,
  // without redialMu_ held.
  std::vector<backgroundTask> tasks;
  {
    std::lock_guard l(redialMu_);
    tasks.swap(redials_);
  }
  for (auto& t : tasks) {
    // A redial task may hold the last reference to the channel, and then this destructor runs on
    // that task's own thread. A thread cannot join itself, so it is detached; the others are
    // joined.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
}

std::string ClientConn::String() const {
  return "rpc.ClientConn(" + addr_ + ")";
}

std::string ClientConn::NextProtocol() {
  std::lock_guard l(mu_);
  return nextProtocol_;
}

void ClientConn::setNextProtocol(std::string p) {
  std::lock_guard l(mu_);
  nextProtocol_ = std::move(p);
}

std::chrono::steady_clock::time_point ClientConn::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// On false the mutex is already released, so the caller must return without calling unlock. Close
// sets closing_ under the same mutex, hence no caller that got true overlaps that change.
bool ClientConn::lock() {
  mu_.lock();
  if (closing_.load() != 0) {
    mu_.unlock();
    return false;
  }
  return true;
}

// Wakes the waiters in wait and Close after each change, since both recheck their conditions from
// the shared counters.
void ClientConn::unlock() {
  mu_.unlock();
  cv_.notify_all();
}

// The caller holds mu_.
void ClientConn::trace(std::string line) { trace_.push_back(std::move(line)); }

std::vector<std::string> ClientConn::TraceLines() {
  std::lock_guard l(mu_);
  return trace_;
}

ClientConn::counts ClientConn::Counts() {
  std::lock_guard l(mu_);
  return {nup_, balancerUp_, ngets_, nputs_};
}

std::optional<netAddrInfo> ClientConn::Info(const netAddr& addr) {
  std::lock_guard l(mu_);
  auto it = infos_.find(addr);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

void ClientConn::setAddrUpdaterRunning(bool running) {
  {
    // Takes mu_ directly rather than through lock, because the updater must still be able to
    // report its end while Close is waiting for exactly that.
    std::lock_guard l(mu_);
    addrUpdaterRunning_ = running;
  }
  cv_.notify_all();
}

void ClientConn::addAddr(const netAddr& addr) {
  if (!lock()) return;
  // An address already present keeps its record, with its connection and retry count.
  infos_.try_emplace(addr);
  unlock();
}

std::pair<std::shared_ptr<netAddrConn>, bool> ClientConn::netAddrConn(
    const netAddr& addr) {
  if (!lock()) return {nullptr, false};
  netAddrInfo& r = infos_[addr];
  // A record that has a connection gives that one back, so a redial racing with another request
  // does not dial twice.
  if (r.nc != nullptr) {
    auto nc = r.nc;
    unlock();
    return {nc, true};
  }
  nanoseconds delay(0);
  // With a zero count the dial is immediate, and a stored failure status is left unread.
  if (r.retries != 0) {
    const auto* optIn = Flags().optInClientConnectionFailureStatus;
    std::optional<nanoseconds> server;
    if ((optIn == nullptr || optIn->value()) && r.isConnectionFailureStatus) {
      server = connectionFailureBackoff(r.connectionFailureStatus);
      VLOG(2) << fmt::Sprintf("ConnectionFailureStatus received, backoff %v",
                              r.connectionFailureStatus.ShortDebugString());
      // A server's back-off serves one redial. If the next attempt fails without a new status, the
      // exponential delay applies again.
      r.isConnectionFailureStatus = false;
    }
    // A status without a back-off falls back to the exponential one.
    delay = server.has_value() ? *server : redialDelay(r.retries);
  }
  // Counted before the time-out is computed, so the first attempt uses handshakeTimeout(1)
  // although its delay came from a count of 0.
  r.retries++;
  const nanoseconds timeout = handshakeTimeout(r.retries);
  auto status = stats_->NewClientConnStatus(addr);
  // The qualified name is needed: inside this class, netAddrConn means the method.
  auto nc = ::qcm::net::rpc::netAddrConn::newNetAddrConn(
      shared_from_this(), addr, delay, timeout, status, startDialers_);
  if (startDialers_) {
    std::lock_guard l(redialMu_);
    // Entered while mu_ is still held, so a Close that gets mu_ afterwards finds this dialer in
    // dialing_ and waits for it.
    dialing_.push_back(nc);
  }
  status->SetActiveCounter(nc);
  if (r.connStatus != nullptr) stats_->RemoveClientConnStatus(r.connStatus);
  r.nc = nc;
  r.connStatus = status;
  r.mayRedial = true;
  // The moment the dial is due, not the present one, so that waiting out the delay does not count
  // towards kRetryReset.
  r.startTime =
      now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  trace(fmt::Sprintf(
      "nc=%s will dial %s in %s with timeout %s (attempt number %v)",
      ptrText(nc.get()), addr, durationText(delay), durationText(timeout),
      r.retries));
  unlock();
  // A dialer the system refused ends its connection, as a failed dial
  // would: the channel redials after its back-off.
  if (!nc->dialerStart().ok()) nc->close(nc->dialerStart());
  reapDialers();
  return {nc, true};
}

void ClientConn::reapDialers() {
  std::vector<std::shared_ptr<::qcm::net::rpc::netAddrConn>> ended;
  {
    std::lock_guard l(redialMu_);
    // Running dialers are gathered at the front and stay; the ended ones behind them are moved out
    // and joined below without redialMu_.
    auto it = std::partition(dialing_.begin(), dialing_.end(),
                             [](const auto& nc) { return !nc->dialerEnded(); });
    ended.assign(std::make_move_iterator(it),
                 std::make_move_iterator(dialing_.end()));
    dialing_.erase(it, dialing_.end());
  }
  for (auto& nc : ended) nc->joinDialer();
}

// Returns nullopt once an address is usable, otherwise the reason to give up. Every wake-up
// repeats all checks, so spurious ones do no harm. Closing comes first, then cancellation, which
// wins even when an address is usable; a cancelled call notices only after cv_ is notified.
std::optional<Status> ClientConn::wait(std::unique_lock<std::mutex>& l,
                                       Call* call) {
  for (;;) {
    if (closing_.load() != 0) return ErrClientClosing();
    if (call != nullptr) {
      Status c = call->cancel_status.get();
      if (!c.ok()) return c;
    }
    if (balancerUp_ > 0) return std::nullopt;
    // Without a call, waiting makes sense while some record may redial or the updater may still
    // bring addresses. With a call, fail_fast decides: such a call gives up at once, another waits
    // until an address is usable, it is cancelled or the channel closes.
    if (call == nullptr) {
      const bool anyRedial =
          std::any_of(infos_.begin(), infos_.end(),
                      [](const auto& kv) { return kv.second.mayRedial; });
      if (!anyRedial && !addrUpdaterRunning_) return ErrNoConnections();
    } else if (call->fail_fast) {
      return ErrNoConnections();
    }
    cv_.wait(l);
  }
}

StatusOr<netAddr> ClientConn::get(Call* call) {
  std::optional<Status> st;
  {
    std::unique_lock l(mu_);
    st = wait(l, call);
    // Counted under mu_ before the balancer is asked, so Close cannot close the balancer during
    // the Get below.
    if (!st.has_value()) ngets_++;
  }
  cv_.notify_all();
  if (st.has_value()) return *st;
  VLOG(2) << fmt::Sprintf("%v: balancer.Get(%s)...", String(), ptrText(call));
  // Called without mu_, so connections can still report changes meanwhile.
  StatusOr<netAddr> a = balancer_->Get(call);
  VLOG(2) << fmt::Sprintf("%v: balancer.Get(%s) = %s, %v", String(),
                          ptrText(call), a.ok() ? *a : std::string(),
                          a.ok() ? Status() : a.status());
  if (!a.ok()) {
    {
      std::lock_guard l(mu_);
      // A failed Get gets no put, so its count is taken back: three gets with one failure leave
      // ngets_ at 2, and two puts settle it.
      ngets_--;
    }
    cv_.notify_all();
    return rpcstatus::Default(a.status(), rpcstatus::kError);
  }
  return a;
}

void ClientConn::put(const netAddr& addr, Call* call) {
  // The balancer is told before nputs_ rises; the other order would let Close shut the balancer
  // while this Put still runs.
  balancer_->Put(addr, call);
  {
    std::lock_guard l(mu_);
    nputs_++;
  }
  cv_.notify_all();
  VLOG(2) << fmt::Sprintf("%v: balancer.Put(%s, %s)", String(), addr,
                          ptrText(call));
}

// Compares what the balancer should see with what it was last told (balancerUp) and reports a
// difference, so repeated calls are harmless. The caller holds mu_, and balancerUp_ counts the
// records whose balancerUp is set.
void ClientConn::balance(const netAddr& addr, netAddrInfo& r) {
  const bool wanted = r.addrUp && (!r.lameduck || ignoreLameduck_);
  auto* ld = dynamic_cast<Lameducker*>(balancer_.get());
  if (wanted && !r.balancerUp) {
    r.balancerUp = true;
    balancerUp_++;
    // enteredLameduck outlives a connection: an address whose connection died in lame duck is
    // announced with ExitLameduck, not Up, when it is up again.
    if (ld != nullptr && !r.lameduck && r.enteredLameduck && !ignoreLameduck_) {
      r.enteredLameduck = false;
      ld->ExitLameduck(addr);
    } else {
      balancer_->Up(addr);
    }
  } else if (!wanted && r.balancerUp) {
    r.balancerUp = false;
    balancerUp_--;
    if (ld != nullptr && r.lameduck && !r.enteredLameduck && !ignoreLameduck_) {
      r.enteredLameduck = true;
      ld->EnterLameduck(addr);
    } else {
      balancer_->Down(addr);
    }
  }
}

// Reads both counters, so callers update nup_ and balancerUp_ first. With two addresses up and
// both in lame duck, nup_ is 2 and balancerUp_ is 0, which gives ErrLameDuck.
void ClientConn::setHealth() {
  if (nup_ == 0) {
    h_.SetHealth(ErrNoConnections());
  } else if (balancerUp_ == 0 && !ignoreLameduck_) {
    h_.SetHealth(ErrLameDuck());
  } else {
    h_.SetHealth(Status());
  }
}

void ClientConn::up(::qcm::net::rpc::netAddrConn* nc) {
  if (!lock()) return;
  auto it = infos_.find(nc->addr());
  // A report counts only from the record's present connection; a late one from a connection
  // already replaced must not mark its successor up.
  if (it != infos_.end() && it->second.nc.get() == nc && !it->second.addrUp) {
    netAddrInfo& r = it->second;
    r.addrUp = true;
    balance(it->first, r);
    nup_++;
    setHealth();
    trace(fmt::Sprintf("nc=%s %v is up (%d up, %d avail)", ptrText(nc),
                       it->first, nup_, balancerUp_));
  }
  unlock();
}

void ClientConn::duck(::qcm::net::rpc::netAddrConn* nc, bool lameduck) {
  if (!lock()) return;
  auto it = infos_.find(nc->addr());
  if (it != infos_.end() && it->second.nc.get() == nc &&
      it->second.lameduck != lameduck) {
    netAddrInfo& r = it->second;
    // This may come before up. The mode is then just stored, and up raises nup_ without announcing
    // the address to the balancer.
    r.lameduck = lameduck;
    balance(it->first, r);
    trace(fmt::Sprintf(
        lameduck ? "nc=%s %s in lame-duck mode (%d up, %d avail)"
                 : "nc=%s %s no longer in lame-duck mode (%d up, %d avail)",
        ptrText(nc), it->first, nup_, balancerUp_));
    // The observer runs with mu_ held, so it must not call channel methods that take it.
    if (lameduckObserver()) lameduckObserver()(this, it->first, lameduck);
    setHealth();
  }
  unlock();
}

void ClientConn::disconnect(const netAddr& addr, netAddrInfo& r,
                            bool mayRedial) {
  if (r.nc == nullptr) {
    LOG(ERROR) << "rpc.netAddrInfo: BUG: no connection set";
    return;
  }
  auto old = std::move(r.nc);
  r.nc = nullptr;
  // Cleared before balance runs, so a dying connection is reported as Down and not as
  // EnterLameduck.
  r.lameduck = false;
  r.mayRedial = mayRedial;
  // With 3 retries, a connection due 400 s ago restarts at 0 and redials at once; one due 30 s ago
  // keeps the 3 and waits.
  if (now() - r.startTime > kRetryReset || !mayRedial) r.retries = 0;
  if (r.addrUp) {
    r.addrUp = false;
    balance(addr, r);
    nup_--;
    trace(fmt::Sprintf("nc=%s %v is down (%d up, %d avail)", ptrText(old.get()),
                       addr, nup_, balancerUp_));
    setHealth();
  }
  // The redial needs mu_, which the caller holds, so it runs on another task.
  if (mayRedial) startRedial(addr);
}

void ClientConn::startRedial(const netAddr& addr) {
  std::lock_guard l(redialMu_);
  // A weak reference, so that a pending redial does not keep a dropped channel alive.
  std::weak_ptr<ClientConn> weak = weak_from_this();
  startTaskLocked([weak, addr] {
    if (auto cc = weak.lock()) cc->netAddrConn(addr);
  });
}

void ClientConn::startTaskLocked(std::function<void()> fn) {
  std::erase_if(redials_, [](backgroundTask& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    t.thread.join();  // its work is over: the thread is only exiting
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared, so that the work is still at hand for the timer when startTask refuses the thread.
  auto once = std::make_shared<std::function<void()>>(std::move(fn));
  std::jthread t;
  if (startTask(t, rpcstatus::kUnreachable, [once, done] {
        {
          // The local copy destroys the captures before done is set, so a join under redialMu_
          // waits for no remaining work. That destruction may end the channel itself; done is
          // shared and survives it.
          auto run = std::move(*once);
          run();
        }
        done->store(true, std::memory_order_release);
      }).ok()) {
    redials_.push_back({done, std::move(t)});
    return;
  }
  // The system refused the task (a process or task limit): the timer task
  // runs the work a little later instead, so that a redial or a close is
  // delayed, never lost. The work is short: it starts a dialer, or closes.
  ::qcm::util::time::timer::Timer::AfterFunc(kRefusedTaskDelay,
                                             [once] { (*once)(); });
}

size_t ClientConn::BackgroundTasks() {
  std::lock_guard l(redialMu_);
  return redials_.size();
}

void ClientConn::setConnectionFailureStatus(
    const netAddr& addr, bool received,
    const ::RPC_ConnectionFailureStatus& st) {
  // Must happen before the redial computes its delay, or the status waits for a later one. An
  // unknown address is ignored.
  std::lock_guard l(mu_);
  auto it = infos_.find(addr);
  if (it == infos_.end()) return;
  it->second.isConnectionFailureStatus = received;
  it->second.connectionFailureStatus = st;
}

void ClientConn::connClosed(::qcm::net::rpc::netAddrConn* nc, const Status& st,
                            bool mayRedial) {
  // Once Close has begun this does nothing, as Close clears the records itself.
  if (!lock()) return;
  trace(fmt::Sprintf("nc=%s %v: closing with status: %v", ptrText(nc),
                     nc->String(), st));
  auto it = infos_.find(nc->addr());
  if (it != infos_.end() && it->second.nc.get() == nc)
    disconnect(it->first, it->second, mayRedial);
  auto d = draining_.find(nc->addr());
  if (d != draining_.end() && d->second.get() == nc) draining_.erase(d);
  unlock();
}

Status ClientConn::Close() {
  VLOG(2) << fmt::Sprintf("%v: Close", String());
  // A second Close returns OK at once, without waiting for the first to finish.
  if (!lock()) return Status();
  closing_.store(1);
  unlock();
  if (watcher_ != nullptr) watcher_->Close().IgnoreError();
  std::vector<std::shared_ptr<::qcm::net::rpc::netAddrConn>> live, draining;
  std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> statuses;
  {
    std::unique_lock l(mu_);
    // The updater must have stopped before the records are cleared, or it could still be working
    // on them.
    cv_.wait(l, [&] { return !addrUpdaterRunning_; });
    for (auto& [addr, r] : infos_) {
      if (r.nc != nullptr) {
        // Kept here first, since disconnect empties r.nc. Passing false also prevents a redial.
        live.push_back(r.nc);
        disconnect(addr, r, false);
      }
      if (r.connStatus != nullptr) {
        statuses.push_back(std::move(r.connStatus));
        r.connStatus = nullptr;
      }
    }
    for (auto& [addr, nc] : draining_) draining.push_back(nc);
    infos_.clear();
    draining_.clear();
  }
  cv_.notify_all();
  // Connections are closed without mu_, as they call back into the channel.
  for (auto& nc : draining) nc->close(ErrClientClosing());
  for (auto& nc : live) {
    nc->drain();
    nc->close(ErrClientClosing());
  }
  // Every connection is closed, which stopped its dial; none may still run
  // when Close returns.
  std::vector<std::shared_ptr<::qcm::net::rpc::netAddrConn>> dials;
  {
    std::lock_guard l(redialMu_);
    // No dialer can join the list any more: netAddrConn refuses once closing_ is set, and those
    // before it registered under mu_.
    dials.swap(dialing_);
  }
  for (auto& nc : dials) nc->joinDialer();
  for (auto& s : statuses) stats_->RemoveClientConnStatus(s);
  Status err;
  {
    std::unique_lock l(mu_);
    // Waits until each successful get has its put: with 5 gets and 4 puts, Close blocks until the
    // fifth. Only then may the balancer go.
    while (nup_ > 0 || nputs_ < ngets_) {
      cv_.wait(l);
      VLOG(2) << fmt::Sprintf("%v: shutting down: up=%d, gets=%d, puts=%d",
                              String(), nup_, ngets_, nputs_);
    }
    VLOG(2) << fmt::Sprintf("%v: balancer.Close", String());
    // Runs with mu_ held, so the balancer's Close must not call back into channel methods that
    // take it.
    if (balancer_ != nullptr) err = balancer_->Close();
    profileRemove("rpc.ClientConn", this);
    if (!err.ok()) trace(fmt::Sprintf("balancer.Close() = %v", err));
  }
  cv_.notify_all();
  return err;
}

}  // namespace qcm::net::rpc
