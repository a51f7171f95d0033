#include "net/rpc/dialsteps.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rwwatcher.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

Status sysError(std::string_view op, const std::string& addr) {
  return Status::New(fmt::Sprintf("%s %s: %s", op, addr, std::strerror(errno)));
}

Status unreachable(const Status& s) {
  if (rpcstatus::IsCode(s, rpcstatus::kUnreachable)) return s;
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                              statusMessage(s));
}

void setDeadline(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Fills a unix-domain address; the path must fit.
StatusOr<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Status::New(
        fmt::Sprintf("unix socket path %q: empty or too long", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

StatusOr<addrinfo*> resolve(const sockAddr& a, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(a.host.empty() ? nullptr : a.host.c_str(),
                               a.port.c_str(), &hints, &res);
  if (rc != 0) {
    return Status::New(
        fmt::Sprintf("lookup %s: %s", a.String(), ::gai_strerror(rc)));
  }
  return res;
}

}  // namespace

StatusOr<size_t> DeadlineSource::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (!deadline_.has_value()) {
      // Without a deadline one read does, as on a plain source.
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Status::New(fmt::Sprintf("read: %s", std::strerror(errno)));
    }
    int wait = -1;
    if (deadline_.has_value()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::New("read: i/o timeout");
      wait = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0)
      return Status::New(fmt::Sprintf("read: %s", std::strerror(errno)));
    if (r == 0) continue;  // the deadline check above ends the wait
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Status::New(fmt::Sprintf("read: %s", std::strerror(errno)));
  }
}

Status FdWriter::Write(std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Status::New(fmt::Sprintf("write: %s", std::strerror(errno)));
    b.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

StatusOr<size_t> FdWriter::WriteNow(std::span<const std::string_view> parts) {
  return sendNow(fd_, parts);
}

std::string sockAddr::String() const {
  if (isUnix) return "unix:" + path;
  if (host.find(':') != std::string::npos) return "tcp:[" + host + "]:" + port;
  return "tcp:" + host + ":" + port;
}

StatusOr<sockAddr> parseSockAddr(std::string_view addr) {
  sockAddr a;
  if (addr.substr(0, 5) == "unix:") {
    a.isUnix = true;
    a.path = std::string(addr.substr(5));
    if (a.path.empty()) return Status::New("empty unix socket path");
    return a;
  }
  if (addr.substr(0, 4) == "tcp:") addr.remove_prefix(4);
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::New(fmt::Sprintf("address %q: missing port", addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  a.host = std::string(host);
  a.port = std::string(addr.substr(colon + 1));
  if (a.port.empty() ||
      a.port.find_first_not_of("0123456789") != std::string::npos) {
    return Status::New(fmt::Sprintf("address %q: bad port", addr));
  }
  return a;
}

StatusOr<int> connectSocket(const sockAddr& a) {
  if (a.isUnix) {
    ASSIGN_OR_RETURN(sockaddr_un sa, unixAddr(a.path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", a.String());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Status s = sysError("dial", a.String());
      ::close(fd);
      return s;
    }
    return fd;
  }
  ASSIGN_OR_RETURN(addrinfo * res, resolve(a, false));
  Status last = Status::New("dial " + a.String() + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                            ai->ai_protocol);
    if (fd < 0) {
      last = sysError("socket", a.String());
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = sysError("dial", a.String());
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

StatusOr<int> listenSocket(const sockAddr& a, sockAddr* bound) {
  *bound = a;
  if (a.isUnix) {
    ASSIGN_OR_RETURN(sockaddr_un sa, unixAddr(a.path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", a.String());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      Status s = sysError("listen", a.String());
      ::close(fd);
      return s;
    }
    return fd;
  }
  ASSIGN_OR_RETURN(addrinfo * res, resolve(a, true));
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC,
                          res->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return sysError("socket", a.String());
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    Status s = sysError("listen", a.String());
    ::freeaddrinfo(res);
    ::close(fd);
    return s;
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host,
                    port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    bound->host = host;
    bound->port = port;
  }
  return fd;
}

dialedConn::~dialedConn() {
  c.reset();
  if (fd >= 0) ::close(fd);
}

StatusOr<std::unique_ptr<dialedConn>> dialAddress(std::string_view addr,
                                                  const dialOptions& o) {
  StatusOr<sockAddr> sa = parseSockAddr(addr);
  if (!sa.ok()) return unreachable(sa.status());
  StatusOr<int> fd = connectSocket(*sa);
  if (!fd.ok()) return unreachable(fd.status());
  auto d = std::make_unique<dialedConn>();
  d->fd = *fd;
  setDeadline(d->fd, o.timeoutSeconds);
  d->src = std::make_unique<DeadlineSource>(d->fd);
  d->src->SetDeadline(std::chrono::steady_clock::now() +
                      std::chrono::seconds(o.timeoutSeconds));
  d->reader = std::make_unique<bufReader>(d->src.get());
  d->writer = std::make_unique<FdWriter>(d->fd);
  const std::string raddr = sa->isUnix ? sa->path : sa->host + ":" + sa->port;
  const std::string target = o.target.empty() ? std::string(addr) : o.target;
  d->c = std::make_unique<conn>(false, std::make_unique<noAuth>(raddr),
                                d->reader.get(), d->writer.get());
  conn& c = *d->c;
  c.setRemoteAddr(raddr);
  c.setTag(target);
  c.setMaxSupportedCompressionFormat(advertisedMaxFormat());

  const std::string security =
      o.security.empty() ? "" : securityProtocolFor(o.security);
  if (Status s = sendHTTPRequest(c, security); !s.ok()) return unreachable(s);
  StatusOr<switchResult> v = readHTTPResponse(c, *d->reader, security);
  if (!v.ok()) return unreachable(v.status());
  d->versions = *v;
  VLOG(2) << fmt::Sprintf(
      "%v: using wire protocol %s (1.%d)", target,
      ::RPC_WireProtocolVersion::VERSION_IsValid(v->wireVersion)
          ? ::RPC_WireProtocolVersion::VERSION_Name(
                static_cast<::RPC_WireProtocolVersion::VERSION>(v->wireVersion))
          : std::to_string(v->wireVersion),
      v->wireVersion);
  VLOG(2) << fmt::Sprintf("%v: using security version %d", target,
                          v->securityVersion);
  c.setProtocol(v->wireVersion);

  if (!security.empty()) {
    authIO io;
    io.c = &c;
    io.target = target;
    StatusOr<std::unique_ptr<AuthInfo>> auth =
        initSecurity(security, v->securityVersion, io);
    if (!auth.ok()) return unreachable(auth.status());
    if (*auth != nullptr) c.setAuthInfo(std::move(*auth));
  }
  authIO io;
  io.c = &c;
  io.target = target;
  if (Status s = c.authInfo()->ClientHandshake(io); !s.ok()) {
    VLOG(2) << fmt::Sprintf("%v: ClientHandshake(%q) = %v", target, target,
                            s.Text());
    if (s.Is(ErrConnectionFailureStatus())) {
      VLOG(2) << "Received ConnectionFailureStatus during the auth handshake.";
      d->failureStatus = c.connectionFailureStatus();
      return ErrConnectionFailureStatus();
    }
    return unreachable(s);
  }
  RETURN_IF_ERROR(sendClientOptions(&c, o.failureDetectionDelay, nullptr));
  if (v->wireVersion > 4) {
    optionsTarget t;
    t.name = target;
    t.addr = raddr;
    RETURN_IF_ERROR(awaitServerOptions(c, t));
  }
  setDeadline(d->fd, 0);
  d->src->SetDeadline(std::nullopt);
  return d;
}

}  // namespace qcm::net::rpc
