// A server end of RPC connections for tests: it accepts on TCP or a unix
// socket, answers the switch, reads the client's options, sends its own and
// answers health checks, all on this package's framing, and serves the Echo
// test service (net/rpc/testecho) through the server's request dispatch
// (serve.h). Connections run with noAuth, or with the test AuthInfo
// (testauth) when asked, which both ends hold without a handshake.
//
// Each accepted connection is served by its own task, which closes its
// socket when the connection ends; ended tasks are joined as new
// connections arrive, and the destructor shuts the open sockets down and
// joins every task. A client has a few seconds to send the switch request;
// a peer short of descriptors backs off and keeps accepting.
#ifndef QCM_NET_RPC_TESTPEER_TESTPEER_H_
#define QCM_NET_RPC_TESTPEER_TESTPEER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/rpc/dialsteps.h"
#include "net/rpc/handshake.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/serve.h"
#include "net/rpc/testecho/echo.pb.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {
class Call;
}  // namespace qcm::net::rpc

namespace qcm::net::rpc::testpeer {

struct PeerOptions {
  int version = 9;               // the wire version answered (1.N)
  std::optional<int> maxFormat;  // max_payload_format; none when unset
  bool lameduck = false;
  std::optional<double> fdd;     // failure_detection_delay in seconds
  std::string label;             // netmon_remote_label
  std::optional<int> hcVersion;  // health_check_version (with --fdd)
  bool mute = false;             // silent after its options
  // After its options, a CONNECTION_FAILURE_STATUS with this back-off in
  // seconds, then the connection ends.
  std::optional<double> cfsBackoff;
  // Echo: the wait before every answer, unless the request sets its own.
  std::chrono::nanoseconds delay{0};
  // Echo: every request fails with this RPC code, unless it sets its own.
  int failCode = 0;
  // Bidirectional streams: the server aborts after this many messages
  // unless the request says otherwise (0: never).
  int abortAfter = 0;
  // Connections use the test AuthInfo instead of noAuth.
  bool testAuth = false;
  // How long a client may take to send the switch request.
  std::chrono::nanoseconds headTimeout = std::chrono::seconds(10);
};

// Parses "--listen=...", "--version=1.N", "--max-format=N", "--lameduck",
// "--fdd=S", "--label=TEXT", "--hc-version=N", "--mute", "--cfs-backoff=S",
// "--delay=D" (a duration such as 250ms), "--fail=CODE", "--abort-after=N"
// and "--testauth"; `listen` receives the listen address.
// With `rest`, an argument it does not know is appended there instead of
// failing (the process flags of a program that also has these).
StatusOr<PeerOptions> ParseArgs(int argc, char** argv, std::string* listen,
                                std::vector<std::string>* rest = nullptr);

// The options packet payload a peer with `o` sends.
::RPC_ServerChannelOptions ServerOptions(const PeerOptions& o);

class TestPeer {
 public:
  // Listens on "tcp:HOST:PORT" or "unix:PATH" and starts accepting. The
  // program (or test) has run the RPC package's registration, so that
  // answers carry this process's server id.
  static StatusOr<std::unique_ptr<TestPeer>> Listen(std::string_view addr,
                                                    PeerOptions o);
  ~TestPeer();

  // What the peer keeps of its requests is capped, so that a test that
  // measures its memory measures the server's own: a peer that kept every
  // request's text or options would grow with each.
  static constexpr size_t kKeptOptions = 8;
  static constexpr size_t kKeptCancels = 256;
  static constexpr size_t kCountedTexts = 256;

  // The address it listens on, in the form Listen takes.
  const std::string& Addr() const { return addr_; }
  // The newest kKeptOptions (8) client options packets received, oldest
  // first, without their unknown fields.
  std::vector<::RPC_ClientChannelOptions> ClientOptions() const;
  // The ids of the newest kKeptCancels (256) cancel requests received, in
  // arrival order.
  std::vector<uint64_t> CancelRequests() const;
  // How often Count executed for `text`. Counts are kept for the
  // kCountedTexts (256) texts first counted most recently: a new text
  // beyond them drops the one first counted longest ago, whose count then
  // starts again from 0. Texts are told apart by their SHA-256 digest:
  // two texts of one digest would share a count, which at 256 bits no
  // test will meet.
  int64_t Executions(const std::string& text) const;
  // The connections whose sockets are open.
  size_t OpenConnections() const;
  const PeerOptions& Options() const { return opts_; }

 private:
  // A Count text's SHA-256 digest, and its executions.
  using textDigest = std::array<unsigned char, 32>;
  struct textCount {
    textDigest digest;
    int64_t executions = 0;
  };
  // A connection's task; `done` is its last step, so a done task joins at
  // once.
  struct connTask {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  TestPeer(int fd, std::string addr, PeerOptions o);
  void acceptLoop();
  // Joins the tasks of ended connections.
  void reapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Serves the connection on `fd` to its end, then closes `fd`.
  void serve(int fd);
  void serveSwitched(int fd, DeadlineSource& src, bufReader& br, FdWriter& w);
  // The Echo service's handlers; the service value is the TestPeer.
  static Status echoMethod(const std::any& svc, void* call,
                           const google::protobuf::Message& req);
  static Status echoStreamMethod(const std::any& svc, void* call,
                                 const google::protobuf::Message& req);
  static Status countMethod(const std::any& svc, void* call,
                            const google::protobuf::Message& req);
  static textDigest digestOf(std::string_view text);
  // What every Echo method does first: the wait, the security demand and
  // the failures the request (or the peer) asks for.
  Status prologue(Call& c, const ::rpc::testecho::EchoRequest& req) const;

  const int lfd_;
  int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
  const std::string addr_;
  const PeerOptions opts_;
  mutable ::qcm::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::set<int> fds_ ABSL_GUARDED_BY(mu_);  // sockets being served
  // Each record oldest first.
  std::deque<::RPC_ClientChannelOptions> got_ ABSL_GUARDED_BY(mu_);
  std::deque<uint64_t> cancels_ ABSL_GUARDED_BY(mu_);
  std::deque<textCount> counts_ ABSL_GUARDED_BY(mu_);
  ServeMux mux_;  // filled before accepting
  std::list<connTask> conns_ ABSL_GUARDED_BY(mu_);
  std::jthread acceptor_;
};

}  // namespace qcm::net::rpc::testpeer

#endif  // QCM_NET_RPC_TESTPEER_TESTPEER_H_
