// The dialer against real loopback peers: a fake agent serving gRPC on a
// unix socket and TLS servers on 127.0.0.1 whose certificates come from CAs
// made for the test.
#include "security/yolvar/q2v/agentclient/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mailservice-emulator/pki.h"
#include "util/testutil/tempdir.h"
#include "util/time/clock/clock.h"

namespace qcm::security::yolvar::q2v::agentclient {
namespace {

namespace pb = ::q2v::proto::v2;
namespace pki = tools::mailservice_emulator;
using std::chrono::seconds;

// DER encoding of a certificate, used to compare certificates byte for byte. i2d_X509 is called
// once for the length and once to write, and moves p past the output.
std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// A TLS server on 127.0.0.1 that greets each client with "hello" and
// closes. Connections are served one after another. With
// `require_client_cert` the handshake needs a client certificate and its
// signature (the certificate itself is not checked against any CA).
class TlsServer {
 public:
  // Binds, listens and learns its port before returning, so a test can dial at once: connections
  // that arrive before the first accept wait in the listen queue.
  explicit TlsServer(const pki::KeyAndCert& id,
                     bool require_client_cert = false)
      : leaf_der_(Der(id.cert.get())) {
    // A client that refused us may be gone before the greeting.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    if (require_client_cert) {
      // The callback accepts whatever certificate arrives, but TLS still checks the client's
      // signature with that certificate's key. A client that sends no certificate fails the
      // handshake.
      SSL_CTX_set_verify(ctx_,
                         SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses the context and the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread must have ended before the socket and context it uses are released. The join waits
  // for a connection being served.
  ~TlsServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The host is the caller's choice, so one server can be dialled by name or by address. It
  // listens on IPv4 only; if "localhost" also resolves to ::1, the dialer moves on to the next
  // address.
  std::string Address(const char* host) const {
    return std::string(host) + ":" + std::to_string(port_);
  }
  const std::string& leaf_der() const { return leaf_der_; }
  // Returns a copy made under the lock, since the serving thread may append meanwhile.
  std::vector<std::string> client_certs() {
    std::lock_guard lock(mu_);
    return client_certs_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // Wakes every 20 ms to look at the stop token; a blocking accept would leave the
      // destructor's join waiting for a client.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Keeps a silent client from holding up the thread, and with it the destructor, for good.
      timeval tv{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        if (X509* peer = SSL_get0_peer_certificate(ssl)) {
          std::lock_guard lock(mu_);
          // Recorded before the greeting goes out, so a test that has read "hello" finds the
          // certificate in client_certs(). A server that does not ask for certificates gets a null
          // peer and records nothing.
          client_certs_.push_back(Der(peer));
        }
        SSL_write(ssl, "hello", 5);
        // Sends the closing alert, which a client reads as an orderly end of the stream.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string leaf_der_;
  // Guards client_certs_, which the serving thread and the test share.
  std::mutex mu_;
  std::vector<std::string> client_certs_;  // DER, one per handshake with one
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::jthread thread_;
};

// An agent on a unix socket: a client configuration for TLS 1.2 to 1.3
// (with `client_pem` as its chain, when set), signatures with `client_key`,
// and `verdict` for every validation request.
class FakeAgent : public proto::v2::q2vgrpc::Q2VServiceServer {
 public:
  // Answers one stream until the client stops sending or a send fails. Each request is recorded
  // before its answer goes out, so once the dialer has a response the matching request is in
  // `seen`.
  grpc::Status SetUpSession(
      proto::v2::q2vgrpc::Q2VService_SetUpSessionServer* s) override {
    for (;;) {
      StatusOr<pb::SessionReq> req = s->Recv();
      if (!req.ok()) return grpc::Status::OK;
      pb::SessionResp resp;
      {
        // Covers the recording and the building of the answer, as the test thread changes these
        // fields between dials. It is released before Send, which may block.
        std::lock_guard lock(mu);
        seen.push_back(*req);
        if (req->has_get_tls_configuration_req()) {
          auto* c = resp.mutable_get_tls_configuration_resp()
                        ->mutable_client_tls_configuration();
          c->set_min_tls_version(pb::TLS_VERSION_1_2);
          c->set_max_tls_version(pb::TLS_VERSION_1_3);
          if (!client_pem.empty()) c->add_certificate_chain(client_pem);
        } else if (req->has_offload_private_key_operation_req()) {
          resp.mutable_offload_private_key_operation_resp()->set_out_bytes(
              SignDigest(req->offload_private_key_operation_req()));
        } else {
          // Sent as it stands for any request of another kind, so a test can supply a status error
          // or a response with the wrong member.
          resp = verdict;
        }
      }
      if (!s->Send(resp).ok()) return grpc::Status::OK;
    }
  }
  // Takes mu itself, so a caller already holding it would deadlock.
  std::vector<pb::SessionReq> Validations() {
    std::lock_guard lock(mu);
    std::vector<pb::SessionReq> out;
    for (const auto& r : seen) {
      if (r.has_validate_peer_certificate_chain_req()) out.push_back(r);
    }
    return out;
  }

  // Guards the fields below, which gRPC's threads and the test both use.
  std::mutex mu;
  pb::SessionResp verdict;
  std::string client_pem;
  // Borrowed: the agent does not free it, so its owner must outlive the dials.
  EVP_PKEY* client_key = nullptr;
  std::vector<pb::SessionReq> seen;

 private:
  // ECDSA over the SHA-256 digest of `op`; empty for anything else.
  std::string SignDigest(const pb::OffloadPrivateKeyOperationReq& op) {
    // An empty signature stands for "cannot sign" and goes out as empty out_bytes, without a
    // status error.
    if (client_key == nullptr || !op.has_sha256_digest()) return "";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(client_key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // Says that the input already is a SHA-256 digest; EVP_PKEY_sign does not hash it again.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    const auto* d =
        reinterpret_cast<const unsigned char*>(op.sha256_digest().data());
    size_t len = 0;
    // With no output buffer this yields the largest possible length, 72 bytes for a P-256 key. DER
    // signatures vary in size, so the second call stores the true length and the string is cut to
    // it.
    EVP_PKEY_sign(ctx, nullptr, &len, d, op.sha256_digest().size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, d,
                  op.sha256_digest().size());
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
  }
};

// A response with no status set, which the client takes as OK, so the result alone decides.
pb::SessionResp Verdict(
    pb::ValidatePeerCertificateChainResp::ValidationResult result,
    const char* details = "") {
  pb::SessionResp r;
  auto* v = r.mutable_validate_peer_certificate_chain_resp();
  v->set_validation_result(result);
  v->set_validation_details(details);
  return r;
}

// The test's PKI: a trusted CA with a server certificate for 127.0.0.1 and
// localhost and an EC client certificate, and a second, untrusted CA with a
// server certificate of its own.
struct Pki {
  // Both CAs are local and go away with the constructor; what remains is the three identities and
  // the bundle file.
  Pki() {
    // Shared by the program's tests: TestPki makes it once.
    dir = util::testutil::ProgramTempDir();
    auto ca = pki::NewCA("dialer test CA");
    auto rogue = pki::NewCA("rogue CA");
    EXPECT_TRUE(ca.ok() && rogue.ok());
    auto good_id = pki::NewServerCert(*ca);
    auto bad_id = pki::NewServerCert(*rogue);
    EXPECT_TRUE(good_id.ok() && bad_id.ok());
    auto client_id =
        pki::NewUserCert(*ca, "agent-client@example", pki::KeyType::kEcP256);
    EXPECT_TRUE(client_id.ok());
    good = std::move(*good_id);
    bad = std::move(*bad_id);
    client = std::move(*client_id);
    ca_bundle = dir + "/ca.pem";
    // Only the first CA's certificate is written. Leaving out the rogue one is what makes `bad`
    // untrusted.
    EXPECT_TRUE(pki::WriteFile(ca_bundle, pki::CertPem(ca->cert.get())).ok());
  }
  std::string dir;
  std::string ca_bundle;
  pki::KeyAndCert good;
  pki::KeyAndCert bad;
  pki::KeyAndCert client;
};

Pki& TestPki() {
  // Created on first use and deliberately not deleted, so tests can borrow its keys and
  // certificates until the process ends.
  static Pki* p = new Pki();
  return *p;
}

// Gives each test a running fake agent and dialers on a shared fake clock. Dialers hold pointers
// to clock_, waits_ and agents_, so they must not outlive the fixture.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_address_ = "unix:" + util::testutil::UnixSocketPath("agent.sock");
    grpc::ServerBuilder b;
    b.AddListeningPort(agent_address_, grpc::InsecureServerCredentials());
    // Registers the agent under the service name given by Version::kFullName, so the client's
    // calls have to use that name to reach it.
    service_ = proto::v2::q2vgrpc::RegisterQ2VServiceServerWithServiceRenamed(
        &b, &agent_, proto::v2::q2vgrpc::Version::kFullName);
    agent_server_ = b.BuildAndStart();
    ASSERT_NE(agent_server_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after the assertion in SetUp has failed, when there is no server.
    if (agent_server_ != nullptr) agent_server_->Shutdown();
  }

  // A dialer whose waits advance a fake clock and are recorded.
  std::unique_ptr<Dialer> NewDialer(std::string agent_address,
                                    bool fallback = true) {
    DialerOptions o;
    o.agent_address = std::move(agent_address);
    o.agent_token = "secret-token";
    o.ca_bundle = TestPki().ca_bundle;
    o.timeout = seconds(10);
    o.initial_backoff = seconds(1);
    o.max_backoff = seconds(4);
    // Without jitter the waits are exact, so tests can compare them with fixed numbers.
    o.backoff_jitter = 0;
    o.plain_fallback = fallback;
    o.clock = &clock_;
    // Stands in for sleeping: it notes the wait in whole seconds and moves the clock by the full
    // amount, so the back-off runs its course without real delay.
    o.sleep = [this](std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<seconds>(d).count());
      clock_.Advance(d);
    };
    auto d = Dialer::New(std::move(o), &agents_);
    EXPECT_TRUE(d.ok()) << d.status().Text();
    return std::move(*d);
  }

  FakeAgent agent_;
  std::string agent_address_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> agent_server_;
  Agents agents_;
  util::time::clock::FakeClock clock_;
  std::vector<long> waits_;  // seconds
};

// Returns the error text when the read fails, so a mismatch with "hello" shows the cause.
std::string Greeting(TlsConn& conn) {
  StatusOr<std::string> got = conn.Read(64);
  return got.ok() ? *got : got.status().Text();
}

// Runs each mix of server, name and verdict through its own dialer. Refusals must come from the
// expected side, with the exact text, and after a single attempt.
TEST_F(DialerTest, BothTheChainAndTheAgentMustAcceptTheServer) {
  Pki& p = TestPki();
  TlsServer good(p.good);
  TlsServer bad(p.bad);
  pb::SessionResp other_member;
  // Calling the mutable accessor is enough to select this member, even with its contents empty.
  other_member.mutable_offload_private_key_operation_resp();
  pb::SessionResp success_with_error =
      Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS);
  // SUCCESS alongside a non-zero status code: the status has to win.
  success_with_error.mutable_status()->set_code(5);
  success_with_error.mutable_status()->set_details("policy unavailable");
  struct Case {
    const char* name;
    TlsServer* server;
    const char* host;
    const char* server_name;
    pb::SessionResp verdict;
    std::string want;  // empty: admitted
    // False where the dialer's own checks fail first, as the chain is then not submitted.
    bool agent_asked;
  } cases[] = {
      {"good chain, agent SUCCESS", &good, "localhost", "",
       Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS), "", true},
      {"dialled by address", &good, "127.0.0.1", "",
       Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS), "", true},
      {"untrusted chain despite agent SUCCESS", &bad, "localhost", "",
       Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS),
       "tls: certificate of localhost refused: unable to get local issuer "
       "certificate",
       false},
      {"wrong host name despite agent SUCCESS", &good, "127.0.0.1",
       "mail.example", Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS),
       "tls: certificate of mail.example refused: hostname mismatch", false},
      {"agent FAILURE", &good, "localhost", "",
       Verdict(pb::ValidatePeerCertificateChainResp::FAILURE, "revoked"),
       "q2v: peer certificate chain rejected (result 2): revoked", true},
      {"agent UNSPECIFIED", &good, "localhost", "",
       Verdict(pb::ValidatePeerCertificateChainResp::UNSPECIFIED),
       "q2v: peer certificate chain rejected (result 0): ", true},
      {"agent SUCCESS with a status error", &good, "localhost", "",
       success_with_error,
       "q2v: ValidatePeerCertificateChain failed: code 5: policy unavailable",
       true},
      {"agent answers another member", &good, "localhost", "", other_member,
       "q2v: ValidatePeerCertificateChain: no result", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_.mu);
      agent_.verdict = c.verdict;
      // Cleared for each case, so the counts below cover this dial alone.
      agent_.seen.clear();
    }
    waits_.clear();
    auto dialer = NewDialer(agent_address_);
    StatusOr<std::unique_ptr<TlsConn>> conn =
        dialer->Dial(c.server->Address(c.host), c.server_name);
    std::vector<pb::SessionReq> asked = agent_.Validations();
    EXPECT_EQ(asked.size(), c.agent_asked ? 1u : 0u);
    if (c.want.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.status().Text();
      EXPECT_TRUE((*conn)->via_agent());
      EXPECT_EQ(Greeting(**conn), "hello");
      ASSERT_EQ(asked.size(), 1u);
      const auto& v = asked[0].validate_peer_certificate_chain_req();
      EXPECT_EQ(v.mode(), pb::ValidatePeerCertificateChainReq::UNSPECIFIED);
      // The admitted cases pass no server_name, so the agent must be told the host taken from the
      // address.
      EXPECT_EQ(v.server_peer().server_hostname(), c.host);
      // The server sends its leaf without the CA certificate, so the chain has one element.
      ASSERT_EQ(v.server_peer().certificate_chain_size(), 1);
      EXPECT_EQ(v.server_peer().certificate_chain(0), c.server->leaf_der());
      continue;
    }
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().Text(), c.want);
    const DialError* e = conn.status().As<DialError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), DialError::Kind::kRefused);
    // A refusal is final: no second attempt and no plain dial.
    EXPECT_TRUE(waits_.empty());
    std::lock_guard lock(agent_.mu);
    // Holds for the untrusted server too: the configuration is fetched before the handshake,
    // whoever refuses afterwards.
    ASSERT_FALSE(agent_.seen.empty());
    EXPECT_EQ(agent_.seen[0].authentication_mechanisms(0).token(),
              "secret-token");
    int configs = 0;
    for (const auto& r : agent_.seen)
      configs += r.has_get_tls_configuration_req();
    // Each attempt asks for the configuration once, so one request means one attempt.
    EXPECT_EQ(configs, 1);
  }
}

// Covers an agent that cannot be reached, with and without the plain fallback. Three waits mean
// four attempts through the agent before Dial gives up on it.
TEST_F(DialerTest, UnreachableAgentBacksOffThenDialsPlainlyWithVerification) {
  Pki& p = TestPki();
  TlsServer good(p.good);
  TlsServer bad(p.bad);
  // Nothing serves this socket path, so each attempt ends as Unavailable.
  const std::string nowhere = "unix:" + p.dir + "/no-agent-here.sock";

  auto dialer = NewDialer(nowhere);
  StatusOr<std::unique_ptr<TlsConn>> conn =
      dialer->Dial(good.Address("localhost"));
  ASSERT_TRUE(conn.ok()) << conn.status().Text();
  EXPECT_FALSE((*conn)->via_agent());
  EXPECT_EQ(Greeting(**conn), "hello");
  // 1s, 2s, 4s; the next 4s would pass the 10s time-out.
  EXPECT_EQ(waits_, (std::vector<long>{1, 2, 4}));

  // The plain dial checks the chain as always.
  waits_.clear();
  // The same dialer is used again after its clock has moved on by 7 s. Dial counts its time-out
  // from the current time, so the full set of waits is expected once more.
  conn = dialer->Dial(bad.Address("localhost"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().Text(),
            "tls: certificate of localhost refused: unable to get local issuer "
            "certificate");
  EXPECT_EQ(waits_.size(), 3u);

  // Without a fallback the agent's failure is the dial's.
  waits_.clear();
  auto strict = NewDialer(nowhere, /*fallback=*/false);
  conn = strict->Dial(good.Address("localhost"));
  ASSERT_FALSE(conn.ok());
  const DialError* e = conn.status().As<DialError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), DialError::Kind::kUnavailable);
  // Compares only the beginning, since the rest of the message is gRPC's own wording.
  EXPECT_EQ(conn.status().Text().rfind(
                "q2v: agent " + nowhere + ": rpc error: code = Unavailable", 0),
            0u)
      << conn.status().Text();
  EXPECT_EQ(waits_.size(), 3u);
}

// The server insists on a certificate, and the private key is given to the fake agent alone, so
// the handshake can succeed only with a signature made by the agent.
TEST_F(DialerTest, ClientCertificateIsSignedThroughTheAgent) {
  Pki& p = TestPki();
  TlsServer server(p.good, /*require_client_cert=*/true);
  {
    std::lock_guard lock(agent_.mu);
    agent_.verdict = Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS);
    // The chain and the key must belong together, or the signature would not verify on the server.
    agent_.client_pem = pki::CertPem(p.client.cert.get());
    agent_.client_key = p.client.key.get();
  }
  // With the fallback off, a failure through the agent is reported as such; a plain dial would
  // offer no certificate.
  auto dialer = NewDialer(agent_address_, /*fallback=*/false);
  StatusOr<std::unique_ptr<TlsConn>> conn =
      dialer->Dial(server.Address("localhost"));
  ASSERT_TRUE(conn.ok()) << conn.status().Text();
  EXPECT_EQ(Greeting(**conn), "hello");
  // One entry shows that one handshake completed, and the byte comparison that it used the agent's
  // certificate.
  EXPECT_EQ(server.client_certs(),
            std::vector<std::string>{Der(p.client.cert.get())});
  std::lock_guard lock(agent_.mu);
  int signs = 0;
  for (const pb::SessionReq& r : agent_.seen) {
    if (!r.has_offload_private_key_operation_req()) continue;
    ++signs;
    const auto& op = r.offload_private_key_operation_req();
    EXPECT_EQ(op.operation(), pb::OffloadPrivateKeyOperationReq::SIGN);
    EXPECT_EQ(op.signature_algorithm(),
              pb::Q2V_SSL_SIGN_ECDSA_SECP256R1_SHA256);
    // A P-256 signature here goes with SHA-256, so the agent receives a 32-byte digest and not the
    // handshake data itself.
    EXPECT_EQ(op.sha256_digest().size(), 32u);
  }
  // One handshake needs one client signature.
  EXPECT_EQ(signs, 1);
}

TEST(Dialer, RefusesBadSettings) {
  DialerOptions o;
  // With no agent address a null agent set is allowed, so New gets as far as loading this file and
  // fails there.
  o.ca_bundle = "/nonexistent/ca.pem";
  StatusOr<std::unique_ptr<Dialer>> d = Dialer::New(o, nullptr);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().Text().rfind(
                "tls: cannot load the CA bundle \"/nonexistent/ca.pem\"", 0),
            0u)
      << d.status().Text();
  // Drops the first error's cause, leaving the null agent set as the reason for the second. New
  // checks that before it creates a context.
  o.ca_bundle.clear();
  o.agent_address = "unix:/run/agent.sock";
  EXPECT_FALSE(Dialer::New(o, nullptr).ok());
}

}  // namespace
}  // namespace qcm::security::yolvar::q2v::agentclient
