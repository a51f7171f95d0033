/*
 * Opens TLS connections that OpenSSL verifies against trusted CAs and the dialled name, and that
 * the session agent, when configured, must accept too. Dial fixes one deadline and hands it to
 * each attempt: ViaAgent gets the client configuration over an agent stream, runs Handshake with
 * it, then submits the server's chain for a verdict. Failures travel as DialErrors whose kind
 * steers Dial: kUnavailable leads to another attempt or the plain fallback, kRefused ends the
 * dial. The agent session must stay open until the verdict is in, because the handshake may sign
 * through it.
 */
#include "security/yolvar/q2v/agentclient/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "security/yolvar/q2v/agentclient/keyoffload.h"
#include "util/gofmt/format.h"
#include "util/time/timeutil/timeutil.h"

namespace qcm::security::yolvar::q2v::agentclient {
namespace {

namespace pb = ::q2v::proto::v2;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// For failures that another attempt, or a plain dial, may get past; Dial keeps the text of the
// last one and retries.
Status Unavailable(std::string text) {
  return Status(std::make_shared<DialError>(DialError::Kind::kUnavailable,
                                            std::move(text)));
}

// For failures that end a dial at once: a malformed address, a failed certificate check or an
// agent verdict that is not OK.
Status Refused(std::string text) {
  return Status(
      std::make_shared<DialError>(DialError::Kind::kRefused, std::move(text)));
}

// A status that carries no DialError counts as not refused, so Dial would go on to another
// attempt.
bool IsRefusal(const Status& s) {
  const DialError* e = s.As<DialError>();
  return e != nullptr && e->kind() == DialError::Kind::kRefused;
}

// OpenSSL's queued errors as one text; clears the queue.
std::string SslErrors() {
  std::string out;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    // Writes at most 256 bytes including the terminator, so a long error is cut and not overrun.
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  // A socket time-out or failed system call can leave OpenSSL's queue empty, so the text must not
  // depend on it.
  return out.empty() ? "unknown error" : out;
}

// TLSVersion numbers 1..4 (checked by CheckTlsConfiguration).
int OpenSslVersion(int v) {
  // Version 1 maps to index 0 (TLS 1.0) and 4 to index 3 (TLS 1.3); a value outside 1..4 would
  // read past the table.
  static constexpr int kVersions[] = {TLS1_VERSION, TLS1_1_VERSION,
                                      TLS1_2_VERSION, TLS1_3_VERSION};
  return kVersions[v - 1];
}

// Time left, clamped at zero and cut to whole milliseconds: with 0.9 ms to go it returns 0, which
// Connect treats as timed out.
milliseconds Remaining(util::time::clock::Clock& clock,
                       util::time::clock::Time deadline) {
  auto left = duration_cast<milliseconds>(deadline - clock.Now());
  return left.count() > 0 ? left : milliseconds(0);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Connects to one address within `budget`; the socket is left blocking,
// with send and receive time-outs of the budget.
StatusOr<int> ConnectOne(const addrinfo& a, milliseconds budget) {
  // Non-blocking from the start, so that poll and not the kernel's own connect time-out limits the
  // wait.
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    a.ai_protocol);
  if (fd < 0) return Status::New(std::strerror(errno));
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    rc = ::poll(&p, 1, static_cast<int>(budget.count()));
    if (rc == 0) {
      ::close(fd);
      return Status::New("connection timed out");
    }
    // Writability says only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    // Puts the delayed result where an immediate connect failure leaves its own, so one error path
    // below serves both.
    errno = err;
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    // Copied before close, which may overwrite errno.
    std::string text = std::strerror(errno);
    ::close(fd);
    return Status::New(text);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A budget of 2500 ms becomes 2 s and 500000 us. The limit applies to each send or receive, not
  // to their sum.
  timeval tv{.tv_sec = static_cast<time_t>(budget.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(budget.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Resolves the address and tries its results in order until one connects; the caller owns the
// returned socket. A malformed address is Refused, since repeating it cannot help, while resolver
// and connect failures are Unavailable.
StatusOr<int> Connect(std::string_view address, milliseconds budget) {
  // A zero socket time-out would mean none at all.
  if (budget.count() <= 0) {
    return Unavailable(fmt::Sprintf("tls: dial of %s timed out", address));
  }
  std::string host = HostWithoutPort(address);
  size_t colon = address.rfind(':');
  // "localhost:443" passes and so does "[::1]:443". "::1:443" is refused, because without brackets
  // the first and last colon differ and the port is ambiguous; "host:" is refused for its empty
  // port.
  if (host.empty() || colon == std::string_view::npos ||
      colon + 1 == address.size() ||
      (address.front() != '[' && address.find(':') != colon)) {
    return Refused(fmt::Sprintf("tls: bad address %q", address));
  }
  std::string port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Unavailable(
        fmt::Sprintf("tls: cannot resolve %q: %s", host, ::gai_strerror(rc)));
  }
  // Frees the whole list on each return below, so the loop can walk it with plain pointers.
  std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  Status last;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    StatusOr<int> fd = ConnectOne(*a, budget);
    if (fd.ok()) return fd;
    // Only the last address's error is reported when none connects.
    last = fd.status();
  }
  return Unavailable(
      fmt::Sprintf("tls: cannot connect to %s: %s", address, last.Text()));
}

// Writes to the socket without SIGPIPE when the peer has gone: the
// caller sees an error instead of the process ending.
int SendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // On a blocking socket EAGAIN means that the send time-out has passed. The retry flag makes
  // SSL_write_ex fail without a fatal error, and TlsConn::Write reports that as a failure instead
  // of trying again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// A socket BIO that writes with SendNoSignal.
const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and kept for the life of the process, because live BIOs point to it.
  // Apart from write, each handler set here is the stock socket one, so descriptor handling and
  // the close flag work as usual.
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* s = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket, no SIGPIPE");
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(s));
    BIO_meth_set_puts(m, BIO_meth_get_puts(s));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(s));
    BIO_meth_set_create(m, BIO_meth_get_create(s));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(s));
    return m;
  }();
  return method;
}

// The server's chain as it arrived, leaf first, in DER.
std::vector<std::string> PeerChainDer(SSL* ssl) {
  std::vector<std::string> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    // The first call only measures. The second advances the pointer it is given, hence the
    // separate p.
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) continue;
    std::string der(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
  }
  return out;
}

}  // namespace

// Also runs for a connection whose handshake failed. SSL_shutdown sends its closing alert without
// waiting for the peer's and needs the descriptor open, so close comes last.
TlsConn::~TlsConn() {
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ::close(fd_);
}

Status TlsConn::Write(std::string_view data) {
  size_t done = 0;
  // The offset moves by what was accepted, so a partial write continues where it stopped; empty
  // data returns OK without touching the connection.
  while (done < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) {
      return Status::New("tls: write failed: " + SslErrors());
    }
    done += n;
  }
  return Status();
}

StatusOr<std::string> TlsConn::Read(size_t max) {
  std::string buf(max, '\0');
  size_t n = 0;
  if (SSL_read_ex(ssl_, buf.data(), max, &n) != 1) {
    // The peer's orderly TLS close gives an empty string. A connection cut without that alert is
    // an error, so truncated data is not taken for a complete stream.
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return std::string();
    return Status::New("tls: read failed: " + SslErrors());
  }
  buf.resize(n);
  return buf;
}

StatusOr<std::unique_ptr<Dialer>> Dialer::New(DialerOptions options,
                                              Agents* agents) {
  if (!options.agent_address.empty() && agents == nullptr) {
    return Status::New("q2v: an agent address needs an agent set");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Status::New("tls: " + SslErrors());
  // The dialer owns ctx from here, so the error return below frees it through the destructor.
  std::unique_ptr<Dialer> d(new Dialer(std::move(options), agents, ctx));
  int loaded =
      d->options_.ca_bundle.empty()
          ? SSL_CTX_set_default_verify_paths(ctx)
          : SSL_CTX_load_verify_file(ctx, d->options_.ca_bundle.c_str());
  if (loaded != 1) {
    return Status::New(fmt::Sprintf("tls: cannot load the CA bundle %q: %s",
                                    d->options_.ca_bundle, SslErrors()));
  }
  // The agent's configuration is for one connection: no tickets, no
  // session reuse across dials.
  // Nor renegotiation, which would sign again after the agent's stream
  // has ended.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return d;
}

Dialer::~Dialer() { SSL_CTX_free(ctx_); }

util::time::clock::Clock& Dialer::clock() const {
  return options_.clock != nullptr ? *options_.clock
                                   : util::time::clock::RealClock();
}

// Connects, sets up TLS and checks the server. A null config leaves the context's protocol
// versions in place. A non-null client_key needs a config with a non-empty chain whose first
// certificate matches it.
StatusOr<std::unique_ptr<TlsConn>> Dialer::Handshake(
    std::string_view address, const std::string& name,
    const ClientTlsConfig* config, EVP_PKEY* client_key, TimePoint deadline) {
  ASSIGN_OR_RETURN(int fd, Connect(address, Remaining(clock(), deadline)));
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    ::close(fd);
    return Unavailable("tls: " + SslErrors());
  }
  // Takes over both the descriptor and the SSL object, so later returns need no cleanup of their
  // own.
  auto conn = std::make_unique<TlsConn>(fd, ssl);
  if (config != nullptr) {
    SSL_set_min_proto_version(ssl, OpenSslVersion(config->min_tls_version));
    SSL_set_max_proto_version(ssl, OpenSslVersion(config->max_tls_version));
  }
  // Sent, and signed through the agent, only when the server asks.
  if (client_key != nullptr) {
    // The certificate goes in first, because SSL_use_PrivateKey then checks that the key belongs
    // to it.
    if (SSL_use_certificate(ssl, config->chain.front().get()) != 1 ||
        SSL_use_PrivateKey(ssl, client_key) != 1) {
      return Unavailable("tls: cannot use the agent's certificate: " +
                         SslErrors());
    }
    for (size_t i = 1; i < config->chain.size(); ++i) {
      // Takes its own reference; config keeps and later frees its certificates.
      SSL_add1_chain_cert(ssl, config->chain[i].get());
    }
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Large enough for either family; the parsed bytes are not used, only whether the name is an
  // address.
  in6_addr ip;
  bool is_ip = inet_pton(AF_INET, name.c_str(), &ip) == 1 ||
               inet_pton(AF_INET6, name.c_str(), &ip) == 1;
  if (is_ip) {
    // An address is matched against the certificate's IP entries. No server name is sent, since
    // SNI does not allow literal addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // "*.example.com" can still match, but a pattern such as "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return Unavailable("tls: " + SslErrors());
  // BIO_NOCLOSE leaves closing to TlsConn; otherwise the descriptor would be closed twice.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    // A failed chain or name check is final; other handshake failures, such as a time-out or a
    // dropped connection, stay open to retry. The queue is cleared so that its entries do not turn
    // up in a later error on this thread.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Refused(fmt::Sprintf("tls: certificate of %s refused: %s", name,
                                  X509_verify_cert_error_string(verify)));
    }
    return Unavailable(fmt::Sprintf("tls: handshake with %s failed: %s",
                                    address, SslErrors()));
  }
  // SSL_VERIFY_PEER fails the handshake on a bad chain; this guards
  // against a handshake that somehow skipped the check.
  if (SSL_get0_peer_certificate(ssl) == nullptr ||
      SSL_get_verify_result(ssl) != X509_V_OK) {
    return Refused(
        fmt::Sprintf("tls: %s presented no verified certificate", name));
  }
  return conn;
}

// One attempt through the agent. Failures up to the configuration are Unavailable, Handshake
// chooses its own kind, and a verdict that is not OK is Refused whatever its cause.
StatusOr<std::unique_ptr<TlsConn>> Dialer::ViaAgent(std::string_view address,
                                                    const std::string& name,
                                                    TimePoint deadline) {
  StatusOr<std::shared_ptr<grpc::Channel>> channel =
      agents_->Channel(options_.agent_address);
  if (!channel.ok()) return Unavailable(channel.status().Text());
  proto::v2::q2vgrpc::Q2VServiceClient client(*channel);
  auto ctx = std::make_unique<grpc::ClientContext>();
  // gRPC wants a system-clock time, while deadline belongs to clock(), which may be fake; so the
  // time left is carried over, not the deadline itself.
  ctx->set_deadline(std::chrono::system_clock::now() +
                    Remaining(clock(), deadline));
  StatusOr<std::unique_ptr<Session>> session =
      Session::Open(&client, std::move(ctx), options_.agent_token);
  StatusOr<ClientTlsConfig> config =
      session.ok() ? (*session)->GetTlsConfiguration()
                   : StatusOr<ClientTlsConfig>(session.status());
  if (!config.ok()) {
    return Unavailable(fmt::Sprintf("q2v: agent %s: %s", options_.agent_address,
                                    config.status().Text()));
  }
  // A client certificate needs a key OpenSSL can sign with through the
  // agent; without one the handshake offers no certificate.
  EvpPkeyPtr client_key;
  if (!config->chain.empty()) {
    StatusOr<EvpPkeyPtr> key =
        AgentKey(config->chain.front().get(), session->get());
    if (key.ok()) {
      client_key = std::move(*key);
    } else {
      // Not an error: a server that asks for no client certificate can still be reached.
      base::log::V(1).Infof("q2v: no client certificate offered: %s",
                            key.status().Text());
    }
  }
  // The connection keeps the key, the session ends with this attempt.
  struct Detach {
    // Declared after client_key and session, so on each return the key is detached before either
    // of them is destroyed. The SSL object's own reference can keep the key alive longer than the
    // session it signs through.
    EVP_PKEY* key;
    ~Detach() {
      if (key != nullptr) DetachAgentKey(key);
    }
  } detach{client_key.get()};
  ASSIGN_OR_RETURN(
      std::unique_ptr<TlsConn> conn,
      Handshake(address, name, &*config, client_key.get(), deadline));
  // Reached only once the dialer's own checks have passed, so the agent's acceptance cannot make
  // up for a failed one.
  Status verdict = (*session)->ValidatePeer(
      options_.mode, PeerChainDer(conn->ssl_), name, options_.policy);
  if (!verdict.ok()) return Refused(verdict.Text());
  conn->via_agent_ = true;
  return conn;
}

// Retries ViaAgent with growing waits, then dials plainly if allowed. The deadline is set once, so
// attempts, waits and fallback share one budget.
StatusOr<std::unique_ptr<TlsConn>> Dialer::Dial(std::string_view address,
                                                std::string_view server_name) {
  const std::string name =
      server_name.empty() ? HostWithoutPort(address) : std::string(server_name);
  const TimePoint deadline = clock().Now() + options_.timeout;
  if (options_.agent_address.empty()) {
    return Handshake(address, name, nullptr, nullptr, deadline);
  }
  Status last;
  for (int retry = 0;; ++retry) {
    StatusOr<std::unique_ptr<TlsConn>> conn = ViaAgent(address, name, deadline);
    if (conn.ok() || IsRefusal(conn.status())) return conn;
    last = conn.status();
    // With the default options, jitter aside and attempts failing at once, the waits are 250, 500,
    // 1000 and 2000 ms, then six of 4000 ms: 27.75 s in all. A seventh would end at 31.75 s, past
    // the 30 s limit.
    auto wait = util::time::timeutil::Backoff(
        options_.initial_backoff, options_.max_backoff, retry,
        options_.backoff_factor, options_.backoff_jitter);
    // Checked before sleeping, so the time still left goes to the fallback and is not slept away.
    if (clock().Now() + wait >= deadline) break;
    base::log::Warningf(
        "q2v: dial of %s through the agent failed: %s; "
        "retrying in %dms",
        address, last.Text(), duration_cast<milliseconds>(wait).count());
    if (options_.sleep) {
      options_.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  if (!options_.plain_fallback) return last;
  base::log::Warningf(
      "q2v: dial of %s through the agent failed: %s; "
      "dialling without the agent",
      address, last.Text());
  // With no configuration and no key, only the agent's part is dropped; the CA and name checks
  // still apply and via_agent() stays false.
  return Handshake(address, name, nullptr, nullptr, deadline);
}

}  // namespace qcm::security::yolvar::q2v::agentclient
