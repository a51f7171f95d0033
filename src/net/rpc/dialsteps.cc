/*
 * Turns an address text into a channel that is ready for calls, and opens listening sockets. A
 * dial parses the address, resolves and connects it, exchanges the HTTP switch request and
 * response, settles versions and security, runs the handshake and swaps channel options, in that
 * order, since each step relies on what the one before settled. Waits that could block for long,
 * in name lookup and connect, are built to notice a stop request or a deadline. The set-up time
 * limits are lifted only when the channel is handed over.
 */
#include "net/rpc/dialsteps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rwwatcher.h"
#include "net/rpc/starttask.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {
namespace {

// Reads errno, so a failing path must build this status before it closes the descriptor, which may
// overwrite errno.
Status sysError(std::string_view op, const std::string& addr) {
  return Status::New(fmt::Sprintf("%s %s: %s", op, addr, std::strerror(errno)));
}

// A status that is already UNREACHABLE passes through untouched. Any other keeps just its message
// and loses its own space and code.
Status unreachable(const Status& s) {
  if (rpcstatus::IsCode(s, rpcstatus::kUnreachable)) return s;
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                              statusMessage(s));
}

// Limits each single receive or send, not their sum; zero seconds means no limit.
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
  // The path must be shorter than sun_path, because the zero-filled struct supplies the
  // terminating NUL. With the 108 bytes Linux has, 107 characters fit.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Status::New(
        fmt::Sprintf("unix socket path %q: empty or too long", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// getaddrinfo for `a`'s TCP host and port with `flags`: its result code,
// and the addresses in `res` when it is 0.
int lookup(const sockAddr& a, int flags, addrinfo** res) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  *res = nullptr;
  // A null host means the wildcard address with AI_PASSIVE, for listening, and loopback without
  // it, for dialing.
  return ::getaddrinfo(a.host.empty() ? nullptr : a.host.c_str(),
                       a.port.c_str(), &hints, res);
}

Status lookupError(const sockAddr& a, int rc) {
  return Status::New(
      fmt::Sprintf("lookup %s: %s", a.String(), ::gai_strerror(rc)));
}

// On success the caller owns the list and must release it with freeaddrinfo.
StatusOr<addrinfo*> resolve(const sockAddr& a, bool passive) {
  addrinfo* res = nullptr;
  const int rc = lookup(a, passive ? AI_PASSIVE : 0, &res);
  if (rc != 0) return lookupError(a, rc);
  return res;
}

using steadyTime = std::chrono::steady_clock::time_point;

// How long a dial waits at a time before it looks at its stop and deadline
// again.
constexpr std::chrono::milliseconds kDialSlice(20);

// Why a dial gave up: its stop or its deadline; OK while it may go on.
Status dialEnded(const std::string& addr, const std::stop_token& stop,
                 const std::optional<steadyTime>& deadline) {
  int err = 0;
  // The stop is looked at first, so a dial that is both stopped and late reports ECANCELED.
  if (stop.stop_requested()) {
    err = ECANCELED;
  } else if (deadline.has_value() &&
             std::chrono::steady_clock::now() >= *deadline) {
    err = ETIMEDOUT;
  }
  if (err == 0) return OkStatus();
  return Status::New(fmt::Sprintf("dial %s: %s", addr, std::strerror(err)));
}

// One name lookup on a task of its own: getaddrinfo cannot be interrupted,
// so a dial that gives up leaves the lookup to finish alone. The task and
// the dial share this record; an abandoned lookup frees its own result.
struct nameLookup {
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop_token.
  std::condition_variable_any cv;
  std::optional<StatusOr<addrinfo*>> result;  // guarded by mu; set once
  bool abandoned = false;                     // guarded by mu
};

// The tasks of abandoned lookups, each joined once it has ended (when a
// later lookup is abandoned). Never destroyed: a task may still be in
// getaddrinfo when the process ends.
struct abandonedLookups {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<nameLookup>, std::jthread>> tasks;

  void add(std::shared_ptr<nameLookup> l, std::jthread t) {
    // Declared before the guard, so it is destroyed after the guard lets go of mu; the joins then
    // hold up no other caller.
    std::vector<std::jthread> ended;  // joined on return, outside the lock
    std::lock_guard g(mu);
    std::erase_if(tasks, [&](auto& task) {
      // Locks nest with the registry's mutex first and a record's second. resolveForDial releases
      // its record before it calls add, which keeps to that order.
      std::lock_guard lg(task.first->mu);
      if (!task.first->result.has_value()) return false;
      // The thread is moved out before its entry is erased; erasing it in place would join it
      // while mu is held.
      ended.push_back(std::move(task.second));
      return true;
    });
    tasks.emplace_back(std::move(l), std::move(t));
  }
};

abandonedLookups& abandoned() {
  static ::qcm::util::nodestructor::NoDestructor<abandonedLookups> a;
  return *a;
}

// The addresses of `a`'s TCP host. An IP literal (or no host) is converted
// at once; a name is looked up, on a task of its own when `stop` or
// `deadline` may end the wait.
StatusOr<addrinfo*> resolveForDial(const sockAddr& a,
                                   const std::stop_token& stop,
                                   const std::optional<steadyTime>& deadline) {
  addrinfo* res = nullptr;
  // AI_NUMERICHOST rules out any network lookup, so this call cannot stall. EAI_NONAME then means
  // the host is a name; other errors are final.
  const int rc = lookup(a, AI_NUMERICHOST | AI_NUMERICSERV, &res);
  if (rc == 0) return res;
  if (rc != EAI_NONAME) return lookupError(a, rc);
  if (!stop.stop_possible() && !deadline.has_value()) return resolve(a, false);

  auto l = std::make_shared<nameLookup>();
  std::jthread task;
  // The record and the address are captured by value, because the task may outlive this call and
  // its arguments.
  RETURN_IF_ERROR(startTask(task, rpcstatus::kUnreachable, [l, a] {
    // Runs without the lock, so that the dial can set abandoned in the meantime.
    StatusOr<addrinfo*> got = resolve(a, false);
    std::lock_guard g(l->mu);
    // The flag and the result change under one mutex, so exactly one side owns the list: the dial
    // if it saw a result, this task if the dial gave up first.
    if (l->abandoned && got.ok()) {
      ::freeaddrinfo(*got);
      // A result is stored even now, since add tells an ended task by its having one.
      got = Status::New("lookup " + a.String() + ": abandoned");
    }
    l->result = std::move(got);
    l->cv.notify_all();
  }));
  std::unique_lock g(l->mu);
  auto done = [&] { return l->result.has_value(); };
  if (deadline.has_value()) {
    l->cv.wait_until(g, stop, *deadline, done);
  } else {
    l->cv.wait(g, stop, done);
  }
  // Tests the result itself, not the reason for waking, so a lookup that finishes right at the
  // deadline still counts.
  if (!done()) {
    l->abandoned = true;
    // Once the record is in the registry, another dial's add may free it, so its mutex must be
    // released first.
    g.unlock();
    // The thread must be moved away: destroying it here would join it and wait for getaddrinfo
    // after all.
    abandoned().add(std::move(l), std::move(task));
    // The wait ended by the stop or at the deadline.
    Status why = dialEnded(a.String(), stop, deadline);
    // dialEnded reads the clock afresh; should it find nothing wrong, the dial still has no
    // addresses and needs an error to return.
    if (why.ok()) {
      why = Status::New(
          fmt::Sprintf("dial %s: %s", a.String(), std::strerror(ETIMEDOUT)));
    }
    return why;
  }
  StatusOr<addrinfo*> got = std::move(*l->result);
  g.unlock();
  // The task has stored its result and left getaddrinfo, so this join is brief.
  task.join();
  return got;
}

// Connects `fd` to `sa` without blocking in connect, looking at `stop` and
// `deadline` every few milliseconds; on success the socket is blocking
// again.
Status connectPolled(int fd, const sockaddr* sa, socklen_t len, bool isUnix,
                     const std::string& addr, const std::stop_token& stop,
                     const std::optional<steadyTime>& deadline) {
  // Kept so that success can restore them. After a failure the flags don't matter, as
  // connectSocket closes the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return sysError("dial", addr);
  for (;;) {
    // Comes before the first attempt as well as each retry, so a dial that is already stopped
    // never touches the network.
    RETURN_IF_ERROR(dialEnded(addr, stop, deadline));
    if (::connect(fd, sa, len) == 0) break;
    if (isUnix && errno == EAGAIN) {
      // The listener's backlog is full: a blocking connect would wait for
      // room, so try again shortly.
      std::this_thread::sleep_for(kDialSlice);
      continue;
    }
    // An interrupted connect carries on in the background, so EINTR is handled like EINPROGRESS;
    // calling connect again could fail with EALREADY.
    if (errno != EINPROGRESS && errno != EINTR) return sysError("dial", addr);
    // A TCP connect in progress: wait until the socket is writable.
    int ready = 0;
    while (ready == 0) {
      RETURN_IF_ERROR(dialEnded(addr, stop, deadline));
      pollfd p{fd, POLLOUT, 0};
      // Each wait lasts at most 20 ms, which bounds how late a stop or deadline is noticed. Zero
      // means the slice passed with no news.
      ready = ::poll(&p, 1, static_cast<int>(kDialSlice.count()));
      if (ready < 0 && errno == EINTR) ready = 0;
      if (ready < 0) return sysError("dial", addr);
    }
    // A socket turns writable on failure too, so only SO_ERROR tells whether the connection was
    // made.
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
      return sysError("dial", addr);
    if (err != 0) {
      // sysError takes its text from errno, while getsockopt delivered the failure in err.
      errno = err;
      return sysError("dial", addr);
    }
    break;
  }
  // FdWriter::Write counts EAGAIN as a failure, so on a non-blocking socket a full send buffer
  // would break a write.
  if (::fcntl(fd, F_SETFL, flags) != 0) return sysError("dial", addr);
  return OkStatus();
}

}  // namespace

// Returns as soon as some bytes arrive, or 0 at the end of the stream. The deadline is a fixed
// point in time, so a peer that sends one byte now and then does not extend it.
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
    // Without a deadline this point is reached only after EAGAIN, and poll then waits as long as
    // it takes.
    int wait = -1;
    if (deadline_.has_value()) {
      // Rounding up turns 0.3 ms left into a 1 ms wait; rounding down would give 0 and make the
      // loop spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::New("read: i/o timeout");
      // poll takes an int, so a very long wait is cut to INT32_MAX ms and the loop goes round
      // again.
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
    // Readiness can be gone by the time of the read, so this goes back to waiting under the same
    // deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Status::New(fmt::Sprintf("read: %s", std::strerror(errno)));
  }
}

Status FdWriter::Write(std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process. One send may take only part of b, and after an error some bytes may
    // already be out.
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

// Ends only the sending side: the peer reads end of stream, while reads here go on. The descriptor
// stays open.
void FdWriter::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
void FdWriter::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string sockAddr::String() const {
  if (isUnix) return "unix:" + path;
  // An IPv6 host needs brackets to set its colons apart from the port's: "::1" and "80" give
  // "tcp:[::1]:80", which parseSockAddr reads back to the same parts.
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
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80", and the brackets
  // come off below. ":80" leaves the host empty, which is allowed.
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
  // Only digits pass, so service names such as "http" are refused; "0" is accepted and lets a
  // listener get a free port.
  if (a.port.empty() ||
      a.port.find_first_not_of("0123456789") != std::string::npos) {
    return Status::New(fmt::Sprintf("address %q: bad port", addr));
  }
  return a;
}

// The caller owns the returned descriptor. TCP addresses are tried in the resolver's order until
// one connects, and if none does the last error is returned.
StatusOr<int> connectSocket(const sockAddr& a, std::stop_token stop,
                            std::optional<steadyTime> deadline) {
  if (a.isUnix) {
    ASSIGN_OR_RETURN(sockaddr_un sa, unixAddr(a.path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", a.String());
    if (Status s = connectPolled(fd, reinterpret_cast<sockaddr*>(&sa),
                                 sizeof sa, true, a.String(), stop, deadline);
        !s.ok()) {
      ::close(fd);
      return s;
    }
    return fd;
  }
  ASSIGN_OR_RETURN(addrinfo * res, resolveForDial(a, stop, deadline));
  Status last = Status::New("dial " + a.String() + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                            ai->ai_protocol);
    // A host may lack support for one address family, so a failed socket call moves on to the next
    // address.
    if (fd < 0) {
      last = sysError("socket", a.String());
      continue;
    }
    last = connectPolled(fd, ai->ai_addr, ai->ai_addrlen, false, a.String(),
                         stop, deadline);
    if (last.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
    // A stop or a passed deadline ends the dial; another address would
    // fail the same way at once.
    if (!dialEnded(a.String(), stop, deadline).ok()) break;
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
    // bind creates the socket file and fails if the path already exists, so a leftover file must
    // be removed beforehand.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      Status s = sysError("listen", a.String());
      ::close(fd);
      return s;
    }
    return fd;
  }
  ASSIGN_OR_RETURN(addrinfo * res, resolve(a, true));
  // Listens on the first resolved address only.
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC,
                          res->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return sysError("socket", a.String());
  }
  // Has to be set before bind. It lets a restarted server take its port while old connections
  // linger in TIME_WAIT.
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
  // Asks the system for the actual address, so that port "0" becomes the number it chose. If that
  // fails, bound keeps the values from a.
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
  // The conn holds plain pointers to the reader and writer, so it goes first, while they and the
  // descriptor still exist.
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
  // From here d owns the socket, and each early return below closes it through the destructor.
  d->fd = *fd;
  setDeadline(d->fd, o.timeoutSeconds);
  d->src = std::make_unique<DeadlineSource>(d->fd);
  // The socket time-out starts over with each receive, so reads get this overall deadline too. It
  // counts from the finished connect.
  d->src->SetDeadline(std::chrono::steady_clock::now() +
                      std::chrono::seconds(o.timeoutSeconds));
  d->reader = std::make_unique<bufReader>(d->src.get());
  d->writer = std::make_unique<FdWriter>(d->fd);
  const std::string raddr = sa->isUnix ? sa->path : sa->host + ":" + sa->port;
  const std::string target = o.target.empty() ? std::string(addr) : o.target;
  // The conn starts out with noAuth, so the handshake below has something to run when no security
  // is asked for or initSecurity gives null.
  d->c = std::make_unique<conn>(false, std::make_unique<noAuth>(raddr),
                                d->reader.get(), d->writer.get());
  conn& c = *d->c;
  c.setRemoteAddr(raddr);
  c.setTag(target);
  c.setMaxSupportedCompressionFormat(advertisedMaxFormat());

  const std::string security =
      o.security.empty() ? "" : securityProtocolFor(o.security);
  if (Status s = sendHTTPRequest(c, security); !s.ok()) return unreachable(s);
  // Reads through the same buffer the conn uses, so packet bytes that arrive together with the
  // HTTP head are kept for it.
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
    // Returned without the UNREACHABLE wrapping, which would keep only the text, so callers can
    // still recognise this status with Is.
    if (s.Is(ErrConnectionFailureStatus())) {
      VLOG(2) << "Received ConnectionFailureStatus during the auth handshake.";
      d->failureStatus = c.connectionFailureStatus();
      return ErrConnectionFailureStatus();
    }
    return unreachable(s);
  }
  RETURN_IF_ERROR(sendClientOptions(&c, o.failureDetectionDelay, nullptr));
  // Up to wire version 4 the dial does not wait for server options: a 1.4 peer is done here, a 1.7
  // peer has to answer first.
  if (v->wireVersion > 4) {
    optionsTarget t;
    t.name = target;
    t.addr = raddr;
    RETURN_IF_ERROR(awaitServerOptions(c, t));
  }
  // Both limits covered set-up only; left in place, they would fail a read on a channel that is
  // merely idle.
  setDeadline(d->fd, 0);
  d->src->SetDeadline(std::nullopt);
  return d;
}

}  // namespace qcm::net::rpc
