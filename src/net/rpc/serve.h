// The server's request dispatch on one server-side connection: a request
// becomes a server Call run by one of the connection's call tasks, which
// admits it (the method's required security state and the connection's
// AuthInfo check), answers duplicates from the duplicate cache, runs the
// method's handler and sends the response through Call::sendResponse. A
// request for a path no method or stream answers to is refused on the
// reader itself, and one whose payload was refused for its size is answered
// with that refusal. A cancel request ends the call with that id through
// Call::cancelServerCall.
//
// The connection's reader (the caller's code, run through serve or by the
// caller's own task) reads the packets, unpacks them with
// serverConn::finishUnpack and hands the call-related ones to
// serverConn::handle (or refuse); it keeps the connection-level ones
// (options, health checks) for itself.
//
// Duplicates: a request that asked for duplicate suppression finds or makes
// its duplicate cache entry once its header is read, before its payload is
// decoded, so that every later copy waits for the first execution. A copy
// is never decoded while it waits; it is answered with the first
// execution's answer (one buffer that every copy shares) as soon as that
// execution's handler returned. The first execution and its copies send that
// answer as it goes on the wire, compressed once per payload format
// (dupPacked): each response packet refers to it rather than holding a copy
// (a signed one is signed over its pieces), unless the call's security
// encrypts the payload in the packet. An encrypted copy's packet is charged
// to the decompression budget until it is written or its connection ends,
// and a copy the budget cannot take is answered with the budget's refusal
// (RPC code 10). The shared answer of a first execution whose request
// arrived compressed is charged once while any packet refers to it. Copies
// answered on one connection build and write their responses one at a
// time.
//
// Charges: what a call holds because its request arrived compressed is
// charged to its connection's budget account (see framing_codec.h); its
// response packets, intermediate ones included, carry their charge into
// the connection's writer, so a packet left unread after its call ended
// (at its deadline, say) stays charged until written or the connection
// ends.
//
// Handlers: a method's `handler` gets the service value registered with the
// mux and the server `Call*` as its call argument. It fills the call's
// `pay_value` (a fresh message of the method's result type) and returns
// the call's status; a legacy-streaming handler sends its intermediate
// responses with Call::SendStreamResponse, and the dispatch sends the final
// one. Handlers find their context with Context(call) (done when the call
// is cancelled or its deadline passes) and their InboundCall with Inbound.
//
// Call tasks: a task that finished its call waits a while for the next one,
// so a connection with a steady flow of calls starts no task per call; a
// call that finds no idle task starts one (at most maxCalls run at once).
// When the system refuses a task (a process or task limit), what needed it
// fails and the connection goes on: a call is answered with RPC code 10
// "rpc: cannot start a task: ..." (a stream's call, the stream included),
// and a connection whose reading task cannot start ends (serve returns).
//
// Reading (serve): the call tasks also take turns reading the connection.
// The task that reads a request runs that call itself and leaves the
// reading to an idle task, so a request and its response cross no hand-off
// between tasks; one task reads at a time, so packets are handled in
// arrival order as with a single reader.
//
// Thread-safety: handle and refuse are called by the task that reads the
// connection (under serve, one call task at a time); close may be called
// from any task once. The mux is filled before serving and read-only
// afterwards.
#ifndef QCM_NET_RPC_SERVE_H_
#define QCM_NET_RPC_SERVE_H_

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/rpc/desc.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/message.h"
#include "net/rpc/rpc.pb.h"
#include "util/sync/mutex.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class Call;
class conn;
class streamImpl;
class RpcDesc;

// A server's services by name, each with the value its handlers get.
class ServeMux {
 public:
  struct entry {
    const ServiceDesc* desc = nullptr;
    std::any service;
  };
  // Serves `desc` (which must outlive the mux) under its service name.
  void Register(const ServiceDesc* desc, std::any service);
  const entry* Lookup(std::string_view name) const;

 private:
  std::map<std::string, entry, std::less<>> services_;
};

// The deadline a request's `deadline` field (seconds) gives a call that
// arrived at `now`: none for a value that is not a positive finite number
// of seconds a 64-bit nanosecond count can hold.
std::optional<std::chrono::system_clock::time_point> requestDeadline(
    double seconds, std::chrono::system_clock::time_point now);

// The service and method name that calls to a path no registered method
// or stream answers to go by (their refusal still names the path).
inline constexpr std::string_view kUnknownMethodName = "(unknown)";

struct serveOptions {
  // Called on the reader task with the id of every cancel request.
  std::function<void(uint64_t)> onCancel;
  // The duplicate cache; the process's when null.
  dupCache* dups = nullptr;
  // Calls running at once on the connection; a request beyond it is
  // refused with RPC code 10 (EARLY_REJECTED) without a task.
  size_t maxCalls = 1024;
  // How long a call task with nothing to do waits for the next call.
  std::chrono::nanoseconds idleTask = std::chrono::seconds(10);
};

class serverConn {
 public:
  serverConn(std::shared_ptr<conn> c, const ServeMux* mux, serveOptions o = {});
  serverConn(const serverConn&) = delete;
  serverConn& operator=(const serverConn&) = delete;
  // close(), then waits for every call task.
  ~serverConn();

  // Reads the connection until `readOne` answers false, then returns (the
  // calls may still run; close ends them). `readOne` reads one packet and
  // hands it to handle or refuse, or handles it itself; it runs on the call
  // tasks, one at a time, and must stay valid until serve returns.
  void serve(const std::function<bool()>& readOne);

  // Removes the security wrapping, delegation token and compression of the
  // packet `m` whose header startReadRPC decoded into `hdr`, as
  // finishUnpackRPC does. A REQUEST that asked for duplicate suppression
  // finds or makes its duplicate cache entry first, before its payload is
  // decoded; a copy of a request whose entry exists is not decoded at all
  // (its payload stays as it arrived). Errors: finishUnpackRPC's, the
  // decode's refusals (payloadRefused) included. The packet goes next to
  // handle or refuse.
  Status finishUnpack(::RPC_Request& hdr, message& m);

  // Takes one packet of the connection: a REQUEST starts its call on a call
  // task, or under serve on the reading task itself (one for a path nothing
  // answers to is refused on the reading task, its hooks included), a
  // CANCEL_REQUEST cancels the running calls with its id, a STREAM_MESSAGE
  // goes to its stream. Answers false, leaving the packet unused, for every
  // other type.
  bool handle(::RPC_Request& hdr, MessagePtr& m);

  // Takes one packet whose payload finishUnpack (or finishUnpackRPC)
  // refused for its size (`why`, see payloadRefused); the packet was read
  // whole, so only its call fails: a REQUEST is answered with `why` without
  // running, a STREAM_MESSAGE ends its call with `why`. A REQUEST that asked
  // for duplicate suppression and whose id the duplicate cache knows from
  // another request (its first execution runs, or its answer is kept) is
  // taken as handle takes it instead, its payload held as it arrived: it
  // needs none to get the first execution's answer. Answers false, leaving
  // the packet unused, for any other packet or error (which end the
  // connection).
  bool refuse(::RPC_Request& hdr, MessagePtr& m, const Status& why);

  // Ends the connection (its reader has ended it, or its owner does): its
  // writes fail at once from here on, the one under way included, whatever
  // the peer reads (conn::shutdownWrites); every running call is cancelled
  // with `why`; their tasks are waited for (and so their deadline
  // functions), and then the connection's writer list is ended
  // (conn::closeWriter). Once it returns, no call, task or deadline function
  // of this serverConn runs or holds the connection, and its borrowed
  // reader and writer are not used by them, so the owner may close the
  // socket. Later requests are refused.
  void close(Status why);

  // Calls handed to the call tasks and not yet finished.
  size_t active() const;

 private:
  struct task;
  // Where a request goes.
  struct target {
    const ServeMux::entry* svc = nullptr;
    bool isStream = false;  // it names a stream of the service
  };
  // One call for a call task.
  struct job {
    std::shared_ptr<Call> c;
    target tg;
    MessagePtr m;
    // The duplicate cache's entry of a request that asked for suppression.
    dupCache::found dup;
  };
  struct task {
    // Until the task takes it; declared first, so that it outlives the
    // task's thread, which is joined before it goes.
    job first;
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  // Hands `j` to the reading task (under serve) or to an idle call task,
  // or starts a task for it. When no task could be started, `j` is left
  // with the caller and the answer says why (RPC code 10).
  Status dispatch(job& j) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts a call task for `j` (reading first when `reads`); `j` stays the
  // caller's when it cannot start (startTask's status).
  Status startTask(job& j, bool reads) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Answers the call of `j`, which no task runs, with `why` at once, and
  // lets its duplicate cache entry and its packet go.
  void refuseJob(job& j, const Status& why);
  // Removes `c` from the open calls.
  void forget(const std::shared_ptr<Call>& c);
  // A call task: reads when it holds the reading, runs its calls, and ends
  // once it has waited opts_.idleTask for work in vain or the connection
  // closed.
  void work(job j, task* t, bool reads);
  // handle's part once the request's call is made: resolves and starts it
  // (see handle). A request that asked for duplicate suppression takes the
  // entry finishUnpack found (`early`), or finds its entry in the cache
  // here, on the reading task; an entry it made and does not run is
  // abandoned.
  bool start(std::shared_ptr<Call> c, MessagePtr& m, dupCache::found early);
  // The entry finishUnpack found for the request `hdr`, taken from the
  // reader's hands; none when it found none for that request.
  dupCache::found takeEarlyDup(const ::RPC_Request& hdr);
  // Removes an entry whose request this connection made first and will not
  // run (with `why`, an outcome the cache does not keep), waking its
  // duplicates to run themselves.
  static void abandonDup(dupCache::found& f, const Status& why);
  // Abandons the entry finishUnpack found, if no packet took it.
  void dropEarlyDup();
  // Waits until the duplicate answered before it on this connection has
  // been written, or until `ended` closes (false; the turn then passes on
  // once it comes). The turn is this duplicate's until `mine` closes.
  bool takeDupTurn(Signal& ended, std::shared_ptr<Signal>& mine);
  // Reads until a packet gives this task a call (stored in `j`) or reading
  // ends; true when it got one and the reading goes on.
  bool read(job& j);
  // Leaves the reading to an idle task, or to a new one; an error when no
  // task could be started.
  Status passReading();
  // Finds the call's description and sets up its method, context and
  // deadline (on the reader task, before anything else can see the call);
  // with watchDeadline, a timer ends the call at its deadline.
  target resolve(const std::shared_ptr<Call>& c, bool watchDeadline = true);
  // A server call of the request `hdr` (taken from it) that arrived as `m`.
  std::shared_ptr<Call> newCall(::RPC_Request& hdr, const message& m);
  // The open calls of the request id `id`.
  std::vector<std::shared_ptr<Call>> callsWithID(uint64_t id);
  // Answers `c` with `why` at once, on the reader task, without running it.
  void refuseAtOnce(Call& c, Status why);
  void run(job j);
  void serveCall(const std::shared_ptr<Call>& c, const target& tg, MessagePtr m,
                 dupCache::found dup);
  void reapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The call's status checks against the description's required security
  // and the connection's AuthInfo; OK admits it.
  Status admit(Call& c, const RpcDesc& d, const std::string& label);
  // Stops the deadline and finishes the call's context with its status.
  void finishCall(Call& c);
  // Bidirectional streams: the server stream of a call, answering through
  // the call's responses; the task that runs its handler to the end.
  std::shared_ptr<streamImpl> openServerStream(const std::shared_ptr<Call>& c);
  void serveStream(const std::shared_ptr<Call>& c, const target& tg);
  // The duplicate cache, and the key of a request in it.
  dupCache& dups() const;
  dupKey dupKeyOf(const ::RPC_Request& req) const;
  // Whether `req` is a request of a method here that asked for duplicate
  // suppression.
  bool suppressed(const ::RPC_Request& req) const;

  const std::shared_ptr<conn> conn_;
  const ServeMux* const mux_;
  const serveOptions opts_;
  const uint64_t serial_;  // names the connection in duplicate keys
  mutable ::qcm::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::multimap<uint64_t, std::shared_ptr<Call>> calls_ ABSL_GUARDED_BY(mu_);
  std::list<task> tasks_ ABSL_GUARDED_BY(mu_);
  // The hand-over to idle call tasks; taken after mu_ (never before).
  mutable std::mutex poolMu_;
  // Idle call tasks wait on poolCv_ alone, so that notify_one reaches one
  // of them; serve waits on readingDoneCv_.
  std::condition_variable poolCv_;
  std::condition_variable readingDoneCv_;
  std::deque<job> jobs_;     // guarded by poolMu_
  size_t idle_ = 0;          // guarded by poolMu_; tasks waiting for a job
  size_t running_ = 0;       // guarded by poolMu_; calls handed out, unfinished
  bool poolClosed_ = false;  // guarded by poolMu_
  bool readerFree_ = false;  // guarded by poolMu_; an idle task is to read
  bool readingDone_ = false;  // guarded by poolMu_
  // Set by serve before any task reads.
  const std::function<bool()>* readOne_ = nullptr;
  bool serving_ = false;
  // The call the reading task read; only the reading task touches it.
  std::optional<job> readerJob_;
  // The duplicate cache entry finishUnpack found for the packet it
  // unpacked, until handle or refuse takes it; only the reading task
  // touches it.
  struct earlyDup {
    dupKey key;
    dupCache::found found;
  };
  std::optional<earlyDup> readerDup_;
  // Closed once the last duplicate answered on this connection has been
  // written; the next one waits for it.
  std::shared_ptr<Signal> dupTurn_ ABSL_GUARDED_BY(mu_);
};

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_SERVE_H_
