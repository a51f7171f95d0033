// The client channel (ClientConn) and its address connections
// (netAddrConn).
//
// A channel keeps one record per backend address with at most one address
// connection each, tells a pluggable balancer which addresses are usable
// (up, down, lame duck), hands each call an address chosen by the balancer
// (waiting while none is usable) and publishes its health.
//
// An address connection owns one framed connection: its dialer task waits
// out the redial delay, opens the socket, runs the handshake within a
// time-out, starts the health checker and the reader task; `close` ends it
// with a status that decides whether the channel may redial.
//
// Lock order: an address connection's `mu` is never held while the
// channel's `mu` is taken, and the channel calls address-connection
// operations outside its own mutex (but for creation, which takes no lock).
// Tasks: one dialer per address connection, one reader per open framed
// connection, short redial and drain-close tasks; all are jthreads owned by
// their object (a task that ends its own object's life is detached). A
// close stops the dialer, whether it connects, looks a name up or runs the
// handshake, and the channel's Close waits for the dialers of all its
// connections, so no dial outlives the channel (a name lookup it gave up
// on finishes on a task of its own that holds nothing of the channel).
#ifndef QCM_NET_RPC_CLIENTCONN_H_
#define QCM_NET_RPC_CLIENTCONN_H_

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/base/netqos/netqos.h"
#include "net/rpc/activemap.h"
#include "net/rpc/chanopts.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rwwatcher.h"
#include "net/util/health/health.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class Call;
class CallOption;
class ClientConn;
using CallOptionPtr = std::shared_ptr<CallOption>;
namespace interceptor::intercept {
class Params;
struct Interceptor;
}  // namespace interceptor::intercept

using netAddr = std::string;

// Opens a stream socket to `address` on `network`; answers the descriptor.
using NetDialFunc = std::function<StatusOr<int>(
    const std::string& network, const std::string& address,
    ::qcm::net::base::netqos::Class qos)>;

// The default dial function: "tcp" (and "tcp4", "tcp6") through
// getaddrinfo with TCP_NODELAY, or "unix" for a socket path. The QoS class
// is ignored.
StatusOr<int> netDial(const std::string& network, const std::string& address,
                      ::qcm::net::base::netqos::Class qos);
// netDial that gives up once `stop` is requested or `deadline` passes,
// within a few tens of milliseconds, whether it is connecting or looking a
// name up (a lookup it gives up on finishes on its own task); the dialer's
// dial.
StatusOr<int> netDialUntil(
    const std::string& network, const std::string& address,
    std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// A replacement for the handshake on a fresh framed connection (the switch
// request and response, security and the options exchange), for tests. It
// runs under the dial's time-out and must call c.setProtocol.
class netAddrConn;
using DialHandshakeFunc = std::function<Status(netAddrConn& nc, conn& c)>;

// ---- Balancers ----

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual Status Close() = 0;
  virtual void Down(const netAddr& addr) = 0;
  virtual StatusOr<netAddr> Get(Call* call) = 0;
  virtual std::string Name() = 0;
  virtual void Put(const netAddr& addr, Call* call) = 0;
  virtual void Up(const netAddr& addr) = 0;
};

// A balancer whose Get, Put and Close may run concurrently.
class ConcurrencySafeBalancer : public Balancer {
 public:
  virtual void ConcurrencySafe() {}
};

// Optional: a balancer that is told of lame duck instead of Down/Up.
class Lameducker {
 public:
  virtual ~Lameducker() = default;
  virtual void EnterLameduck(const netAddr& addr) = 0;
  virtual void ExitLameduck(const netAddr& addr) = 0;
};

// A source of address updates; the channel closes it at Close.
class AddrWatcher {
 public:
  virtual ~AddrWatcher() = default;
  virtual Status Close() = 0;
};

// ---- Redial back-off ----

// The redial delay after `retries` attempts (0: none), and the handshake
// time-out of the attempt after those.
std::chrono::nanoseconds redialDelay(int retries);
std::chrono::nanoseconds handshakeTimeout(int retries);
// The whole seconds of a server's back-off: none below zero, at most one
// hour; nullopt when the status carries none.
std::optional<std::chrono::nanoseconds> connectionFailureBackoff(
    const ::RPC_ConnectionFailureStatus& st);

// ---- Address connection ----

class netAddrConn final : public rpcstats::ActiveCounter,
                          public std::enable_shared_from_this<netAddrConn> {
 public:
  // Builds the record and, when `startDialer`, starts its dialer task. A
  // dialer the system refuses (a process or task limit) leaves the record
  // to be closed with that refusal (dialerStart) once the caller let go of
  // the channel's lock.
  static std::shared_ptr<netAddrConn> newNetAddrConn(
      std::shared_ptr<ClientConn> cc, netAddr addr,
      std::chrono::nanoseconds delay, std::chrono::nanoseconds timeout,
      std::shared_ptr<rpcstats::ClientConnStatus> connStatus,
      bool startDialer = true);
  ~netAddrConn() override;

  // Takes `mu` for writing; false (and released) when closing.
  bool lock();
  // Starts the close of a drained idle connection, then releases `mu`.
  void unlock();
  // Takes `mu` for reading; the final status (released) when closing.
  std::optional<Status> rLock();
  void rUnlock();
  // Removes `call` from the active calls (only that very call); a draining
  // connection closes after its last one.
  bool removeCall(Call* call);
  int64_t ActiveCount() override { return active.count(); }
  std::string String() const;
  // Stores the server's lame-duck mode; answers whether it changed.
  bool duck(bool lameduck);
  // No new calls; closes when the last call ends (at once when idle).
  void drain();
  // Ends the connection with `st` (once), stopping a dial in progress.
  void close(Status st);
  // Stops the dialer and waits for it to end (not when called from it).
  void joinDialer();
  // The dialer has ended, or is about to (its thread only exits).
  bool dialerEnded() const { return dialerEnded_.load(); }
  // Why the dialer task could not start (RPC code 5, "rpc: cannot start a
  // task: ..."); OK when it started or was not asked for. Set before the
  // record is handed out.
  const Status& dialerStart() const { return dialerStart_; }

  // The framed connection while open (caller holds rLock), and the final
  // status once closed.
  std::shared_ptr<conn> currentConn();
  Status finalStatus();
  bool mayRedial();  // the redial permission of the close
  bool isDialed();

  const netAddr& addr() const { return addr_; }
  std::chrono::nanoseconds delay() const { return delay_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  ClientConn* channel() const { return cc_.get(); }

  ActiveMap active;

  // ---- Calls (callsend.cc) ----
  // One send attempt of `call` on this connection; a status when it failed.
  std::optional<Status> sendRPC(const std::shared_ptr<Call>& call,
                                const interceptor::intercept::Params& p);
  // The network the connection dials ("tcp", "unix", ...).
  const std::string& protocol() const { return protocol_; }
  // The connection-failure status the server sent, when it sent one.
  std::optional<::RPC_ConnectionFailureStatus> connectionFailure() {
    std::shared_lock l(mu_);
    if (!isConnectionFailureStatus_) return std::nullopt;
    return connectionFailureStatus_;
  }

  // The reader task's loop on `c`, run by the caller until the stream ends
  // or fails (for fuzzing the reader without a dial).
  void runReader(std::shared_ptr<conn> c) { reader(std::move(c)); }

 private:
  netAddrConn() = default;
  void dialer(std::stop_token stop);
  // A stop request ends the default dial's connect or name lookup, and
  // shuts the dial's socket down, so that a handshake waiting on the peer
  // fails at once. A channel's own dial function is not stopped.
  StatusOr<std::shared_ptr<conn>> dial(std::stop_token stop);
  void reader(std::shared_ptr<conn> c);
  // Closes the connection after a response refused for its stated length,
  // then ends the call it answers (when its header named one) with that
  // refusal, without a resend: a call made once the refused one returned
  // never goes out on this connection.
  void failOversized(const readRPCReq& req);
  void handleControl(conn& c, int type, message& m);
  // The switch, security handshake and options exchange on a fresh
  // connection (the default when the channel has no handshake function).
  Status handshake(conn& c);
  // Where the server's options take effect: this connection, its channel
  // and its statistics.
  optionsTarget optionsTargetFor();

  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus_;
  std::string protocol_;
  netAddr addr_;
  std::chrono::nanoseconds delay_{0};
  std::chrono::nanoseconds timeout_{0};
  std::string security_;
  bool isConnectionFailureStatus_ = false;
  ::RPC_ConnectionFailureStatus connectionFailureStatus_;

  std::shared_mutex mu_;
  bool draining_ = false;
  bool drained_ = false;
  bool closing_ = false;
  bool dialed_ = false;
  bool lameduck_ = false;
  std::shared_ptr<conn> conn_;
  bool privacyBoosted_ = false;
  Status st_;
  bool mayRedial_ = false;

  std::mutex tasksMu_;  // guards the tasks below
  std::jthread dialer_;
  std::jthread reader_;
  std::vector<std::jthread> closers_;
  std::condition_variable_any sleepCv_;  // wakes a sleeping dialer
  std::atomic<bool> dialerEnded_{false};
  Status dialerStart_;
};

// ---- Client channel ----

// The channel's record of one address.
struct netAddrInfo {
  std::shared_ptr<netAddrConn> nc;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus;
  ::RPC_ConnectionFailureStatus connectionFailureStatus;
  bool isConnectionFailureStatus = false;
  int retries = 0;
  std::chrono::steady_clock::time_point startTime{};
  bool mayRedial = false;
  bool addrUp = false;
  bool lameduck = false;
  bool balancerUp = false;
  bool enteredLameduck = false;
};

struct ClientConnOptions {
  std::string protocol = "tcp";
  std::string target;    // the channel's address
  std::string security;  // empty: none
  std::shared_ptr<ConcurrencySafeBalancer> balancer;
  std::unique_ptr<AddrWatcher> watcher;  // may be null
  ::qcm::net::base::netqos::Class qos{};
  std::chrono::nanoseconds requestedFDD{0};
  std::chrono::nanoseconds timeout{0};
  bool ignoreLameduck = false;
  // Calls on the channel send the caller's credentials even where they
  // would otherwise be left out.
  bool alwaysSendCreds = false;
  NetDialFunc dialFunc;                // empty: netDial
  DialHandshakeFunc handshake;         // empty: none (tests)
  rpcstats::Manager* stats = nullptr;  // null: the process manager
  // False leaves new address connections undialed (their dialer is not
  // started), for tests that drive the state machine by hand.
  bool startDialers = true;
  // Clock of the redial bookkeeping (null: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ClientConn final : public std::enable_shared_from_this<ClientConn> {
 public:
  static std::shared_ptr<ClientConn> New(ClientConnOptions o);
  ~ClientConn();

  const std::string& Addr() const { return addr_; }
  const std::string& Security() const { return security_; }
  std::string NextProtocol();
  ::qcm::net::util::health::Watcher& HealthWatcher() { return h_; }
  std::string String() const;

  // Adds an address record (the static address list of the constructor).
  void addAddr(const netAddr& addr);
  // The address connection of `addr`, created with its back-off when the
  // record has none; not ok when closing.
  std::pair<std::shared_ptr<::qcm::net::rpc::netAddrConn>, bool> netAddrConn(
      const netAddr& addr);
  StatusOr<netAddr> get(Call* call);
  void put(const netAddr& addr, Call* call);
  void up(::qcm::net::rpc::netAddrConn* nc);
  void duck(::qcm::net::rpc::netAddrConn* nc, bool lameduck);
  void setConnectionFailureStatus(const netAddr& addr, bool received,
                                  const ::RPC_ConnectionFailureStatus& st);
  // Called by a closing address connection (takes the channel's mutex).
  void connClosed(::qcm::net::rpc::netAddrConn* nc, const Status& st,
                  bool mayRedial);
  Status Close();

  // Snapshots for tests and pages.
  struct counts {
    int64_t nup = 0, balancerUp = 0, ngets = 0, nputs = 0;
  };
  counts Counts();
  std::optional<netAddrInfo> Info(const netAddr& addr);
  // Redial and close tasks not yet joined.
  size_t BackgroundTasks();
  std::vector<std::string> TraceLines();
  void setAddrUpdaterRunning(bool running);

  // Used by the address connection.
  const std::string& protocol() const { return protocol_; }
  ::qcm::net::base::netqos::Class qos() const { return qos_; }
  std::chrono::nanoseconds requestedFDD() const { return requestedFDD_; }
  bool alwaysSendCreds() const { return alwaysSendCreds_; }
  const NetDialFunc& dialFunc() const { return dialFunc_; }
  const DialHandshakeFunc& handshake() const { return handshake_; }
  ConcurrencySafeBalancer* balancer() const { return balancer_.get(); }
  void setNextProtocol(std::string p);
  std::chrono::steady_clock::time_point now() const;

  // ---- Calls (callsend.cc) ----
  // Starts the call's span, raises hook event 0 and enters the call into
  // the channel's active map.
  void startRPC(const std::shared_ptr<Call>& call);
  // Takes the call off its connection and out of the active map.
  void stopRPC(const std::shared_ptr<Call>& call);
  // One send attempt: a backend, then its connection's sendRPC.
  std::optional<Status> sendRPC(const std::shared_ptr<Call>& call,
                                const interceptor::intercept::Params& p);
  std::optional<Status> pickBackend(const std::shared_ptr<Call>& call);
  // Sets the call's status, detaches it, and closes its connection after
  // an UNREACHABLE or ERROR status.
  void handleCallError(const std::shared_ptr<Call>& call, const Status& st);
  // Asks the server to cancel the call (detached write), then detaches it.
  void sendCancel(const std::shared_ptr<Call>& call, MessagePtr buf,
                  ::RPC_Request& hdr);
  // Takes and releases the mutex, then wakes every waiter for a backend.
  void wakeWaiters();
  // Calls in the active map.
  size_t activeCalls();
  bool isClosing() const { return closing_.load() != 0; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // Set before the first call.
  void setDefaultCallOptions(std::vector<CallOptionPtr> opts) {
    defaultCallOpts_ = std::move(opts);
  }
  const std::vector<CallOptionPtr>& defaultCallOptions() const {
    return defaultCallOpts_;
  }
  void setInterceptor(std::shared_ptr<interceptor::intercept::Interceptor> i) {
    interceptor_ = std::move(i);
  }
  interceptor::intercept::Interceptor* interceptor() const {
    return interceptor_.get();
  }
  // A key that may exempt the channel's calls from outbound checks.
  void setOutboundACLKey(std::any key) { outboundACLKey_ = std::move(key); }
  const std::any& outboundACLKey() const { return outboundACLKey_; }
  // Appends a line to the channel's trace log.
  void traceLine(std::string line) {
    std::lock_guard l(mu_);
    trace(std::move(line));
  }

 private:
  ClientConn() = default;
  bool lock();
  void unlock();
  void balance(const netAddr& addr, netAddrInfo& r);
  void disconnect(const netAddr& addr, netAddrInfo& r, bool mayRedial);
  void setHealth();
  std::optional<Status> wait(std::unique_lock<std::mutex>& l, Call* call);
  void trace(std::string line);
  void startRedial(const netAddr& addr);
  // Runs `fn` on a task of its own, first joining the ones that ended;
  // when the system refuses the task, on the timer task a second later.
  // redialMu_ must be held.
  void startTaskLocked(std::function<void()> fn);
  // Joins the dialers that have ended and forgets their connections.
  void reapDialers();

  ::qcm::net::util::health::Health h_;
  std::string protocol_;
  std::string addr_;
  std::string security_;
  std::string nextProtocol_;
  std::unique_ptr<AddrWatcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int32_t> closing_{0};
  bool addrUpdaterRunning_ = false;
  std::shared_ptr<ConcurrencySafeBalancer> balancer_;
  int64_t nup_ = 0;
  int64_t balancerUp_ = 0;
  int64_t ngets_ = 0;
  int64_t nputs_ = 0;
  std::map<netAddr, netAddrInfo> infos_;
  std::map<netAddr, std::shared_ptr<::qcm::net::rpc::netAddrConn>> draining_;
  std::vector<std::string> trace_;
  ::qcm::net::base::netqos::Class qos_{};
  std::chrono::nanoseconds requestedFDD_{0};
  std::chrono::nanoseconds timeout_{0};
  bool ignoreLameduck_ = false;
  bool alwaysSendCreds_ = false;  // set at construction, read-only after
  NetDialFunc dialFunc_;
  DialHandshakeFunc handshake_;
  rpcstats::Manager* stats_ = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now_;
  bool startDialers_ = true;
  std::mutex redialMu_;
  // A redial or a close that runs on a task of its own; `done` is set once
  // its work (and what it captured) is gone, so the next start joins it at
  // once instead of keeping every ended task's stack.
  struct backgroundTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<backgroundTask> redials_;  // guarded by redialMu_
  // Connections whose dialer may still run (guarded by redialMu_): Close
  // waits for them.
  std::vector<std::shared_ptr<::qcm::net::rpc::netAddrConn>> dialing_;
  std::map<uint64_t, std::shared_ptr<Call>> active_;  // guarded by mu_
  std::vector<CallOptionPtr> defaultCallOpts_;
  std::shared_ptr<interceptor::intercept::Interceptor> interceptor_;
  std::any outboundACLKey_;
};

// Called with every lame-duck change of every channel (none by default).
using LameduckObserver = std::function<void(ClientConn*, const netAddr&, bool)>;
LameduckObserver& lameduckObserver();

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CLIENTCONN_H_
