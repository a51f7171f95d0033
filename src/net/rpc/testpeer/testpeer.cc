/*
 * Takes each connection along a fixed path: acceptLoop accepts it and starts a task, serve owns
 * the socket, and serveSwitched checks the HTTP head and then reads packets until one ends the
 * connection. Requests go through serverConn and mux_ to the static Echo handlers, which run
 * prologue before they fill an answer; options and health checks are answered in the read function
 * itself. mu_ guards the records tests read, the open descriptors and the task list. Shutdown
 * depends on its order: the flag and the socket shutdowns, then the acceptor's join, then the
 * connection tasks.
 */
#include "net/rpc/testpeer/testpeer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "context/context.h"
#include "net/rpc/call.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/conn.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/message.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"
#include "net/rpc/testauth/testauth.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/bidi.h"
#include "util/gofmt/format.h"
#include "util/task/status/coded_status.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc::testpeer {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;
using ::rpc::testecho::EchoRequest;
using ::rpc::testecho::EchoResponse;

// Sends one RPC_Response of `type` with `payload` (may be null).
Status sendResponse(conn& c, int type,
                    const google::protobuf::MessageLite* payload) {
  ::RPC_Response hdr;
  hdr.set_type(type);
  // The message is freed whether or not the write succeeds, so callers have only the status to
  // handle.
  MessagePtr m = msgalloc(1024);
  packArgs a;
  a.msg = m.get();
  a.header = &hdr;
  a.payloadMessage = payload;
  writeRPCResp r = c.writeRPC(context::Background(), a, writeMode{}, nullptr);
  msgfree(m);
  return r.st;
}

// The whole text must be a number: "1.5" passes, while "1.5x" and the empty string fail. The same
// holds for parseInt.
bool parseDouble(std::string_view s, double* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Appends `v` to the record `d`, dropping its oldest entries beyond `cap`.
template <class T>
void keepNewest(std::deque<T>& d, size_t cap, T v) {
  d.push_back(std::move(v));
  while (d.size() > cap) d.pop_front();
}

// The entry of `counts` for `digest`, or its end.
template <class Counts, class Digest>
auto findCount(Counts& counts, const Digest& digest) {
  // A linear search is enough, since the record holds at most kCountedTexts entries.
  return std::find_if(counts.begin(), counts.end(),
                      [&](const auto& c) { return c.digest == digest; });
}

}  // namespace

StatusOr<PeerOptions> ParseArgs(int argc, char** argv, std::string* listen,
                                std::vector<std::string>* rest) {
  PeerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Matches an option by its prefix, including the "=", and leaves the remainder in `v`, which
    // points into argv. "--fdd=2" gives "2", and "--fdd=" gives an empty value that the number
    // parsers reject.
    auto value = [&](std::string_view name, std::string_view* v) {
      if (a.substr(0, name.size()) != name) return false;
      *v = a.substr(name.size());
      return true;
    };
    std::string_view v;
    if (value("--listen=", &v)) {
      *listen = std::string(v);
    } else if (value("--version=", &v)) {
      // Only the minor number is kept: "1.9" stores 9.
      if (v.substr(0, 2) != "1." || !parseInt(v.substr(2), &o.version)) {
        return Status::New(fmt::Sprintf("bad --version %q: want 1.N", v));
      }
    } else if (value("--max-format=", &v)) {
      int f = 0;
      if (!parseInt(v, &f))
        return Status::New(fmt::Sprintf("bad --max-format %q", v));
      o.maxFormat = f;
    } else if (a == "--lameduck") {
      o.lameduck = true;
    } else if (value("--fdd=", &v)) {
      double d = 0;
      if (!parseDouble(v, &d))
        return Status::New(fmt::Sprintf("bad --fdd %q", v));
      o.fdd = d;
    } else if (value("--hc-version=", &v)) {
      int n = 0;
      if (!parseInt(v, &n))
        return Status::New(fmt::Sprintf("bad --hc-version %q", v));
      o.hcVersion = n;
    } else if (a == "--mute") {
      o.mute = true;
    } else if (value("--cfs-backoff=", &v)) {
      double d = 0;
      // Written as !(d >= 0) so that NaN is refused along with negative values. The upper bound
      // keeps the later conversion to whole seconds within int64 range.
      if (!parseDouble(v, &d) || !(d >= 0) || d > 1e9) {
        return Status::New(fmt::Sprintf("bad --cfs-backoff %q", v));
      }
      o.cfsBackoff = d;
    } else if (value("--label=", &v)) {
      o.label = std::string(v);
    } else if (value("--delay=", &v)) {
      absl::Duration d;
      if (!absl::ParseDuration(std::string(v), &d) ||
          d < absl::ZeroDuration()) {
        return Status::New(
            fmt::Sprintf("bad --delay %q: want a duration such as 250ms", v));
      }
      o.delay = absl::ToChronoNanoseconds(d);
    } else if (value("--fail=", &v)) {
      if (!parseInt(v, &o.failCode) || o.failCode < 0) {
        return Status::New(fmt::Sprintf("bad --fail %q: want an RPC code", v));
      }
    } else if (value("--abort-after=", &v)) {
      if (!parseInt(v, &o.abortAfter) || o.abortAfter < 0) {
        return Status::New(fmt::Sprintf("bad --abort-after %q", v));
      }
    } else if (a == "--testauth") {
      o.testAuth = true;
    } else if (rest != nullptr) {
      rest->emplace_back(a);
    } else {
      return Status::New(fmt::Sprintf("unknown argument %q", a));
    }
  }
  // `listen` is not cleared at the start, so an address the caller put there beforehand also
  // satisfies this check.
  if (listen->empty())
    return Status::New("missing --listen=tcp:HOST:PORT or --listen=unix:PATH");
  return o;
}

::RPC_ServerChannelOptions ServerOptions(const PeerOptions& o) {
  ::RPC_ServerChannelOptions s;
  s.set_sequence_number(0);
  s.mutable_lameduck_mode()->set_in_lameduck(o.lameduck);
  // Unset options leave their fields absent from the packet, so a client can tell "not sent" from
  // a zero value.
  if (o.maxFormat.has_value())
    s.mutable_max_payload_format()->set_max_format(*o.maxFormat);
  if (o.fdd.has_value()) s.mutable_failure_detection_delay()->set_fdd(*o.fdd);
  // A health-check version alone still creates the failure-detection message, with fdd left unset
  // in it.
  if (o.hcVersion.has_value()) {
    s.mutable_failure_detection_delay()->set_health_check_version(*o.hcVersion);
  }
  if (!o.label.empty()) s.mutable_netmon_remote_label()->set_label(o.label);
  return s;
}

StatusOr<std::unique_ptr<TestPeer>> TestPeer::Listen(std::string_view addr,
                                                     PeerOptions o) {
  ASSIGN_OR_RETURN(sockAddr a, parseSockAddr(addr));
  sockAddr bound;
  // The peer reports the address that listenSocket hands back in `bound`, not the text the caller
  // passed.
  ASSIGN_OR_RETURN(int fd, listenSocket(a, &bound));
  // The accept loop never blocks in accept: a connection gone between the
  // poll and the accept must not keep it from its stop signal.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<TestPeer> peer(
      new TestPeer(fd, bound.String(), std::move(o)));
  // The accept task starts last, once the constructor has filled mux_ and made the wake pipe. It
  // holds a raw pointer, which stays valid because the destructor joins the task. If the start
  // fails, destroying `peer` closes the listener.
  RETURN_IF_ERROR(startTask(peer->acceptor_, rs::kUnreachable,
                            [p = peer.get()] { p->acceptLoop(); }));
  return peer;
}

TestPeer::TestPeer(int fd, std::string addr, PeerOptions o)
    : lfd_(fd), addr_(std::move(addr)), opts_(std::move(o)) {
  // The Echo description is shared by all peers in the process, so its handlers are set once and
  // are static functions. What differs per peer is the service value given to mux_.
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    testecho::RegisterEcho();
    testecho::FindMethod(testecho::kEcho)->handler = &TestPeer::echoMethod;
    testecho::FindMethod(testecho::kSecure)->handler = &TestPeer::echoMethod;
    testecho::FindMethod(testecho::kEchoStream)->handler =
        &TestPeer::echoStreamMethod;
    testecho::FindMethod(testecho::kCount)->handler = &TestPeer::countMethod;
    SetBidiHandlers();
  });
  // The handlers recover the peer with any_cast<TestPeer*>, so exactly this pointer type must be
  // registered.
  mux_.Register(&testecho::EchoService(), this);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

TestPeer::~TestPeer() {
  std::list<connTask> conns;
  {
    ::qcm::MutexLock l(&mu_);
    // Set under the same lock as the shutdowns, so no connection slips between them: one already
    // in fds_ is shut down here, and one accepted later sees the flag and is closed by acceptLoop.
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  // Assigning an empty jthread joins the accept task. After this no new entry can appear in
  // conns_.
  acceptor_ = std::jthread();
  {
    ::qcm::MutexLock l(&mu_);
    // The list is moved out so that the joins happen without the lock, since each task takes mu_
    // at the end of serve and would otherwise deadlock. Swapping lists keeps the elements in
    // place, so the tasks' references to their `done` flags stay valid.
    conns.swap(conns_);
  }
  conns.clear();  // joins; each task closed its socket
  ::close(lfd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

size_t TestPeer::OpenConnections() const {
  ::qcm::MutexLock l(&mu_);
  // conns_ would be the wrong count, because it also holds ended tasks that have not been joined
  // yet.
  return fds_.size();
}

std::vector<::RPC_ClientChannelOptions> TestPeer::ClientOptions() const {
  ::qcm::MutexLock l(&mu_);
  return {got_.begin(), got_.end()};
}

std::vector<uint64_t> TestPeer::CancelRequests() const {
  ::qcm::MutexLock l(&mu_);
  return {cancels_.begin(), cancels_.end()};
}

TestPeer::textDigest TestPeer::digestOf(std::string_view text) {
  textDigest d{};
  // The digest array is 32 bytes, exactly the size of a SHA-256 result. A hashing failure ends the
  // process rather than yielding a wrong key.
  CHECK(EVP_Digest(text.data(), text.size(), d.data(), nullptr, EVP_sha256(),
                   nullptr) == 1);
  return d;
}

int64_t TestPeer::Executions(const std::string& text) const {
  // Hashing happens before the lock is taken, so a long text does not hold up the connections.
  const textDigest d = digestOf(text);
  ::qcm::MutexLock l(&mu_);
  auto it = findCount(counts_, d);
  return it == counts_.end() ? 0 : it->executions;
}

// The checks run in a fixed order: delay, security, RPC failure, application error. The first that
// applies decides the answer, so a peer-wide failCode hides a request's app_code.
Status TestPeer::prologue(Call& c, const EchoRequest& req) const {
  // A positive request delay replaces the peer's and is capped at one hour: 5000000 ms becomes
  // 3600000 ms. Zero or a negative value falls back to the peer's delay.
  const std::chrono::nanoseconds delay =
      req.delay_ms() > 0 ? std::chrono::milliseconds(
                               std::min<int64_t>(req.delay_ms(), 3600'000))
                         : opts_.delay;
  if (delay.count() > 0) {
    std::shared_ptr<Signal> done = Context(&c).Done();
    std::shared_ptr<Signal> slept = ::qcm::util::time::timer::After(delay);
    // WaitAny gives the index of the signal that fired, so 0 means the call ended before the delay
    // did. The handler then stops early instead of holding its task for the full wait.
    if (Signal::WaitAny({done.get(), slept.get()}) == 0) {
      Status why = c.cancel_status.get();
      return why.ok()
                 ? rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "cancelled")
                 : why;
    }
  }
  if (req.needed_security_level() != 0 && !c.encrypted) {
    Status s =
        rs::NewStatus(rs::RPCSpace(), rs::kInsufficientSecurity,
                      "echo: the request asks for a better security level");
    ::rpc::NeedsBetterSecurityLevel ext;
    // A number outside the enum is not copied into the extension; the error still carries the
    // extension, with its level unset.
    if (::rpc::NeedsBetterSecurityLevel::SecurityLevel_IsValid(
            req.needed_security_level())) {
      ext.set_needed_security_level(
          static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(
              req.needed_security_level()));
    }
    st::SetExtension(&s, ::rpc::NeedsBetterSecurityLevel::message_set_extension,
                     ext)
        .IgnoreError();
    return s;
  }
  const int fail = req.fail_code() != 0 ? req.fail_code() : opts_.failCode;
  if (fail != 0) {
    return rs::NewStatus(rs::RPCSpace(), fail,
                         fmt::Sprintf("echo: failing with code %d", fail));
  }
  if (req.app_code() != 0) {
    return rs::NewStatus(
        rs::AppSpace(), req.app_code(),
        fmt::Sprintf("echo: application error %d", req.app_code()));
  }
  return OkStatus();
}

namespace {

// The answer to `req` at position `seq`.
void fillEcho(Call& c, const EchoRequest& req, int32_t seq) {
  // The cast relies on every Echo method naming EchoResponse as its result type in the
  // description.
  auto& r = static_cast<EchoResponse&>(*c.pay_value);
  r.set_payload(req.payload());
  r.set_text(req.text());
  r.set_seq(seq);
  r.set_encrypted(c.encrypted);
}

}  // namespace

Status TestPeer::echoMethod(const std::any& svc, void* call,
                            const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  RETURN_IF_ERROR(std::any_cast<TestPeer*>(svc)->prologue(c, req));
  fillEcho(c, req, 0);
  return OkStatus();
}

Status TestPeer::echoStreamMethod(const std::any& svc, void* call,
                                  const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  RETURN_IF_ERROR(std::any_cast<TestPeer*>(svc)->prologue(c, req));
  // At least one answer is given even for zero or negative counts, and at most 1048576.
  const int32_t n = std::clamp(req.responses(), 1, 1 << 20);
  // All answers but the last are sent from the loop; the last stays in pay_value for the normal
  // return. With responses 3, seq 0 and 1 are streamed and seq 2 is the final result.
  for (int32_t i = 0; i + 1 < n; ++i) {
    fillEcho(c, req, i);
    RETURN_IF_ERROR(c.SendStreamResponse());
  }
  fillEcho(c, req, n - 1);
  return OkStatus();
}

Status TestPeer::countMethod(const std::any& svc, void* call,
                             const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  TestPeer* peer = std::any_cast<TestPeer*>(svc);
  // A request that prologue fails or cancels is not counted as an execution.
  RETURN_IF_ERROR(peer->prologue(c, req));
  const textDigest d = digestOf(req.text());
  int64_t n = 0;
  {
    ::qcm::MutexLock l(&peer->mu_);
    auto it = findCount(peer->counts_, d);
    if (it != peer->counts_.end()) {
      // The count goes up in place without moving the entry, so repeated use does not protect a
      // text from being dropped. `n` is copied under the lock because the entry may be gone once
      // it is released.
      n = ++it->executions;
    } else {
      keepNewest(peer->counts_, kCountedTexts, textCount{d, 1});
      n = 1;
    }
  }
  fillEcho(c, req, 0);
  static_cast<EchoResponse&>(*c.pay_value).set_executions(n);
  return OkStatus();
}

void TestPeer::acceptLoop() {
  using std::chrono::milliseconds;
  // Zero means no wait. Each shortage doubles it within limits: 10, 20, 40 and so on up to 640,
  // then 1000 ms.
  milliseconds backoff{0};
  for (;;) {
    if (backoff.count() > 0) {
      // Short of descriptors the listener stays readable: wait out the
      // back-off, waking only to stop.
      pollfd w = {wake_[0], POLLIN, 0};
      // Without a wake pipe the entry count is 0 and poll is a plain sleep.
      if (::poll(&w, wake_[0] >= 0 ? 1 : 0, static_cast<int>(backoff.count())) >
          0)
        return;
    }
    pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read, so the pipe stays readable and a stop signal sent at any point
    // is seen by the next poll. With only the listener polled, this revents keeps its initial
    // zero.
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    // On Linux the accepted socket does not inherit the listener's O_NONBLOCK, so connection reads
    // and writes block as usual.
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
          return;  // the listener itself is unusable
        default:
          // EMFILE, ENFILE, ENOBUFS, ENOMEM: ended connections give their
          // descriptors back; try again a little later.
          backoff =
              std::clamp(backoff * 2, milliseconds(10), milliseconds(1000));
          continue;
      }
    }
    backoff = milliseconds(0);
    ::qcm::MutexLock l(&mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Joining under mu_ cannot deadlock here: a task sets `done` only after serve has returned and
    // released the lock.
    reapLocked();
    // A list keeps its elements' addresses while others are added or erased, which the task needs
    // for its reference to `t`.
    connTask& t = conns_.emplace_back();
    Status started = startTask(t.thread, rs::kUnreachable, [this, fd, &t] {
      serve(fd);
      t.done.store(true);
    });
    if (!started.ok()) {
      // Nothing would serve the connection: it ends at once, and the
      // listener goes on.
      conns_.pop_back();
      ::close(fd);
      continue;
    }
    // The lock has been held since before the task started, so a connection that ends at once
    // cannot erase its descriptor before it is inserted here.
    fds_.insert(fd);
  }
}

void TestPeer::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    it = it->done.load() ? conns_.erase(it) : std::next(it);  // erasing joins
  }
}

void TestPeer::serve(int fd) {
  {
    // These must outlive everything in serveSwitched, as the connection there holds pointers to
    // the reader and the writer.
    DeadlineSource src(fd);
    bufReader br(&src);
    FdWriter w(fd);
    serveSwitched(fd, src, br, w);
  }
  // The connection's serverConn was closed, which waited for its calls,
  // their deadline functions and its writer: nothing writes to `fd` now.
  // Under the lock, so that the destructor never shuts down a number the
  // system has handed out again.
  ::qcm::MutexLock l(&mu_);
  fds_.erase(fd);
  ::close(fd);
}

void TestPeer::serveSwitched(int fd, DeadlineSource& src, bufReader& br,
                             FdWriter& w) {
  // The deadline covers only the switch request. It is lifted afterwards, so an established
  // connection may stay idle without limit.
  src.SetDeadline(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          opts_.headTimeout));
  StatusOr<httpHead> head = readHTTPHead(br);
  src.SetDeadline(std::nullopt);
  if (!head.ok()) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // The match at position 0 needs the method, the path and the space after it, so a longer path
  // with the same beginning gets the 404.
  if (head->startLine.rfind(fmt::Sprintf("GET %s ", kSwitchPath), 0) != 0) {
    w.Write("HTTP/1.0 404 Not Found\r\n\r\n").IgnoreError();
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (!w.Write(fmt::Sprintf("HTTP/1.0 200 OK\r\n%s: 1.%d\r\n\r\n",
                            kProtocolVersionHeader, opts_.version))
           .ok()) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::unique_ptr<AuthInfo> auth;
  if (opts_.testAuth) {
    auth = std::make_unique<testauth::TestAuthInfo>();
  } else {
    auth = std::make_unique<noAuth>("client");
  }
  auto cp = std::make_shared<conn>(true, std::move(auth), &br, &w);
  conn& c = *cp;
  c.setProtocol(opts_.version);
  c.setTag("testpeer");
  serveOptions so;
  so.onCancel = [this](uint64_t id) {
    ::qcm::MutexLock l(&mu_);
    keepNewest(cancels_, kKeptCancels, id);
  };
  // The call dispatcher shares ownership of the connection and takes each request's handler from
  // this peer's mux_.
  serverConn calls(cp, &mux_, std::move(so));
  const ::RPC_ServerChannelOptions serverOpts = ServerOptions(opts_);
  bool muted = false;
  // One packet; false ends the connection. Runs on the call tasks in turn.
  auto readOne = [&]() -> bool {
    readRPCReq req = c.startReadRPC(std::make_unique<::RPC_Request>());
    MessagePtr m = std::move(req.msg);
    if (!req.err.ok()) return false;
    auto& hdr = static_cast<::RPC_Request&>(*req.hdr);
    Status s = calls.finishUnpack(hdr, *m);
    // Muting comes before dispatch, so neither calls nor health checks get an answer. Unpack
    // errors other than a refused payload still take the path below and can end the connection.
    if (muted && (s.ok() || payloadRefused(s))) {  // reads on, answers nothing
      msgfree(m);
      return true;
    }
    if (!s.ok()) {
      // On true, `m` is not touched again here; on false it is still this function's to free. The
      // same holds for handle below.
      if (calls.refuse(hdr, m, s)) return true;
      msgfree(m);
      return false;
    }
    if (calls.handle(hdr, m)) return true;
    switch (hdr.type()) {
      case ::RPC_Request::CHANNEL_OPTIONS: {
        ::RPC_ClientChannelOptions got;
        // A payload that does not decode is still recorded, with whatever was read from it, and
        // the options are still answered.
        decodeMessage(got, m->pay).IgnoreError();
        got.DiscardUnknownFields();
        {
          ::qcm::MutexLock l(&mu_);
          keepNewest(got_, kKeptOptions, std::move(got));
        }
        // Peers at version 1.4 or below record the client's options but send none of their own.
        if (opts_.version > 4)
          s = sendResponse(c, ::RPC_Request::CHANNEL_OPTIONS, &serverOpts);
        if (s.ok() && opts_.cfsBackoff.has_value()) {
          ::RPC_ConnectionFailureStatus cfs;
          cfs.set_type(
              ::RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
          cfs.mutable_reason()->set_message("connection limit reached");
          const double b = *opts_.cfsBackoff;
          // The back-off is split into whole seconds and the rest: 1.5 gives 1 second and
          // 500000000 nanoseconds.
          cfs.mutable_backoff()->set_seconds(static_cast<int64_t>(b));
          cfs.mutable_backoff()->set_nanos(static_cast<int32_t>(
              (b - static_cast<double>(static_cast<int64_t>(b))) * 1e9));
          sendResponse(c, ::RPC_Request::CONNECTION_FAILURE_STATUS, &cfs)
              .IgnoreError();
          // The error status is not sent to the client; it makes the function return false, which
          // ends the connection after the failure packet.
          s = Status::New("connection-failure status sent");
        }
        // Set only after the options went out, so the client sees a working channel that then
        // falls silent.
        if (s.ok() && opts_.mute) {
          muted = true;
        }
        break;
      }
      case ::RPC_Request::HEALTH_CHECK:
        s = sendResponse(c, ::RPC_Request::HEALTH_CHECK, nullptr);
        break;
      case ::RPC_Request::HEALTH_CHECK_REQUEST:
        s = sendResponse(c, ::RPC_Request::HEALTH_CHECK_RESPONSE, nullptr);
        break;
      // Other packet types that the dispatcher did not take are dropped, and the connection goes
      // on.
      default:
        break;
    }
    msgfree(m);
    return s.ok();
  };
  calls.serve(readOne);
  // Calls are closed before the socket is shut down and before the reader and writer in serve go
  // out of scope.
  calls.close(
      rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "connection closed"));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qcm::net::rpc::testpeer
