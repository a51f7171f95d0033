#include "net/rpc/testpeer/testpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "context/context.h"
#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/handshake.h"
#include "net/rpc/message.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc::testpeer {
namespace {

// Sends one RPC_Response of `type` with `payload` (may be null).
Status sendResponse(conn& c, int type,
                    const google::protobuf::MessageLite* payload) {
  ::RPC_Response hdr;
  hdr.set_type(type);
  MessagePtr m = msgalloc(1024);
  packArgs a;
  a.msg = m.get();
  a.header = &hdr;
  a.payloadMessage = payload;
  writeRPCResp r = c.writeRPC(context::Background(), a, writeMode{}, nullptr);
  msgfree(m);
  return r.st;
}

bool parseDouble(std::string_view s, double* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

StatusOr<PeerOptions> ParseArgs(int argc, char** argv, std::string* listen) {
  PeerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string_view* v) {
      if (a.substr(0, name.size()) != name) return false;
      *v = a.substr(name.size());
      return true;
    };
    std::string_view v;
    if (value("--listen=", &v)) {
      *listen = std::string(v);
    } else if (value("--version=", &v)) {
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
      if (!parseInt(v, &n)) return Status::New(fmt::Sprintf("bad --hc-version %q", v));
      o.hcVersion = n;
    } else if (a == "--mute") {
      o.mute = true;
    } else if (value("--cfs-backoff=", &v)) {
      double d = 0;
      if (!parseDouble(v, &d) || !(d >= 0) || d > 1e9) {
        return Status::New(fmt::Sprintf("bad --cfs-backoff %q", v));
      }
      o.cfsBackoff = d;
    } else if (value("--label=", &v)) {
      o.label = std::string(v);
    } else {
      return Status::New(fmt::Sprintf("unknown argument %q", a));
    }
  }
  if (listen->empty())
    return Status::New("missing --listen=tcp:HOST:PORT or --listen=unix:PATH");
  return o;
}

::RPC_ServerChannelOptions ServerOptions(const PeerOptions& o) {
  ::RPC_ServerChannelOptions s;
  s.set_sequence_number(0);
  s.mutable_lameduck_mode()->set_in_lameduck(o.lameduck);
  if (o.maxFormat.has_value())
    s.mutable_max_payload_format()->set_max_format(*o.maxFormat);
  if (o.fdd.has_value()) s.mutable_failure_detection_delay()->set_fdd(*o.fdd);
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
  ASSIGN_OR_RETURN(int fd, listenSocket(a, &bound));
  return std::unique_ptr<TestPeer>(
      new TestPeer(fd, bound.String(), std::move(o)));
}

TestPeer::TestPeer(int fd, std::string addr, PeerOptions o)
    : lfd_(fd), addr_(std::move(addr)), opts_(std::move(o)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

TestPeer::~TestPeer() {
  std::vector<std::jthread> conns;
  {
    ::qcm::MutexLock l(&mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  acceptor_ = std::jthread();
  {
    ::qcm::MutexLock l(&mu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins
  ::close(lfd_);
  for (int fd : fds_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<::RPC_ClientChannelOptions> TestPeer::ClientOptions() const {
  ::qcm::MutexLock l(&mu_);
  return got_;
}

void TestPeer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    ::qcm::MutexLock l(&mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestPeer::serve(int fd) {
  FdSource src(fd);
  bufReader br(&src);
  FdWriter w(fd);
  StatusOr<httpHead> head = readHTTPHead(br);
  if (!head.ok()) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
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
  conn c(true, std::make_unique<noAuth>("client"), &br, &w);
  c.setProtocol(opts_.version);
  c.setTag("testpeer");
  const ::RPC_ServerChannelOptions serverOpts = ServerOptions(opts_);
  bool muted = false;
  for (;;) {
    readRPCReq req = c.startReadRPC(std::make_unique<::RPC_Request>());
    MessagePtr m = std::move(req.msg);
    Status s = req.err;
    if (s.ok()) s = finishUnpackRPC(c.authInfo(), *m, *req.hdr);
    if (!s.ok()) {
      msgfree(m);
      break;
    }
    const auto& hdr = static_cast<const ::RPC_Request&>(*req.hdr);
    if (muted) {  // reads on, answers nothing
      msgfree(m);
      continue;
    }
    switch (hdr.type()) {
      case ::RPC_Request::CHANNEL_OPTIONS: {
        ::RPC_ClientChannelOptions got;
        decodeMessage(got, m->pay).IgnoreError();
        {
          ::qcm::MutexLock l(&mu_);
          got_.push_back(got);
        }
        if (opts_.version > 4) s = sendResponse(c, ::RPC_Request::CHANNEL_OPTIONS, &serverOpts);
        if (s.ok() && opts_.cfsBackoff.has_value()) {
          ::RPC_ConnectionFailureStatus cfs;
          cfs.set_type(::RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
          cfs.mutable_reason()->set_message("connection limit reached");
          const double b = *opts_.cfsBackoff;
          cfs.mutable_backoff()->set_seconds(static_cast<int64_t>(b));
          cfs.mutable_backoff()->set_nanos(
              static_cast<int32_t>((b - static_cast<double>(static_cast<int64_t>(b))) * 1e9));
          sendResponse(c, ::RPC_Request::CONNECTION_FAILURE_STATUS, &cfs).IgnoreError();
          s = Status::New("connection-failure status sent");
        }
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
      default:
        break;
    }
    msgfree(m);
    if (!s.ok()) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qcm::net::rpc::testpeer
