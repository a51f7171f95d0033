/*
 * Tests the agent client from the inside out. The response checks, the signing table and the
 * address rules are first exercised as plain functions over tables of cases. Whole sessions then
 * run against FakeAgent, a scripted server reached over an in-process channel. A session test
 * loads the script before opening its stream, drives the Session, and finally looks at the
 * requests the fake recorded to see what was sent and what was held back. Small builders make the
 * responses, and the certificates are generated at run time.
 */
#include "security/yolvar/q2v/agentclient/agentclient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"

namespace qcm::security::yolvar::q2v::agentclient {
namespace {

namespace pb = ::q2v::proto::v2;
using proto::v2::q2vgrpc::Q2VService_SetUpSessionServer;
using proto::v2::q2vgrpc::Q2VServiceClient;
using proto::v2::q2vgrpc::Q2VServiceServer;

// A self-signed certificate for a new key of `type` ("RSA", "EC",
// "ED25519"), as PEM.
std::string SelfSigned(const char* type) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    // The bit count is read from variadic arguments as a size_t, so a plain int literal would have
    // the wrong type.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (std::string(type) == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The offset is in seconds, so the certificate is valid for one hour from now.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf"), -1,
                             -1, 0);
  // Copies the subject, so it has to follow the line that fills in the common name.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // Ed25519 takes no separate digest, and signing with one would fail; RSA and EC need it.
  X509_sign(x, key, std::string(type) == "ED25519" ? nullptr : EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
  // is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// Generated on first use and shared by the tests, since they need some valid certificate rather
// than distinct ones. The string is never deleted, so nothing is destroyed at exit while still in
// use.
const std::string& EcPem() {
  static const std::string* pem = new std::string(SelfSigned("EC"));
  return *pem;
}

// Takes the versions as plain ints so that cases can also pass 0 and 5, which lie outside the
// accepted 1..4.
pb::SessionResp Config(std::vector<std::string> chain, int min, int max) {
  pb::SessionResp r;
  auto* c = r.mutable_get_tls_configuration_resp()
                ->mutable_client_tls_configuration();
  for (auto& p : chain) c->add_certificate_chain(p);
  c->set_min_tls_version(static_cast<pb::TLSVersion>(min));
  c->set_max_tls_version(static_cast<pb::TLSVersion>(max));
  return r;
}

// Works on its own copy of the response and returns it, so it can wrap Config or Verdict inside a
// case table. The response member stays set next to the status.
pb::SessionResp WithStatus(pb::SessionResp r, uint32_t code,
                           std::string details) {
  r.mutable_status()->set_code(code);
  r.mutable_status()->set_details(std::move(details));
  return r;
}

pb::SessionResp Verdict(
    pb::ValidatePeerCertificateChainResp::ValidationResult result,
    std::string details) {
  pb::SessionResp r;
  auto* v = r.mutable_validate_peer_certificate_chain_resp();
  v->set_validation_result(result);
  v->set_validation_details(std::move(details));
  return r;
}

// A present status with code 0 counts as success whatever its details say, and a configuration
// without certificates is valid too.
TEST(Checks, AcceptedConfigurations) {
  struct Case {
    const char* name;
    pb::SessionResp resp;
    // The number of certificates expected after parsing; blanks around a PEM block must not change
    // it.
    size_t chain;
  } cases[] = {
      {"no status", Config({EcPem()}, 3, 4), 1},
      {"code 0 with details", WithStatus(Config({EcPem()}, 4, 4), 0, "fine"),
       1},
      {"empty chain", Config({}, 1, 4), 0},
      {"blanks around the block", Config({"\n" + EcPem() + "\n\n"}, 3, 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<ClientTlsConfig> got = CheckTlsConfiguration(c.resp);
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(got->chain.size(), c.chain);
  }
}

TEST(Checks, RejectedConfigurations) {
  pb::SessionResp other_member;
  // Calling the mutable accessor is enough to mark the member as present, even though nothing is
  // written into it.
  other_member.mutable_offload_private_key_operation_resp();
  pb::SessionResp server_config;
  server_config.mutable_get_tls_configuration_resp()
      ->mutable_server_tls_configuration();
  // The cases also pin the order of the checks. Versions 0..4 fail on range, while 4..3 passes the
  // range test and fails on order. Certificate numbers in the errors count from zero, so "garbage"
  // in second place is certificate 1.
  struct Case {
    const char* name;
    pb::SessionResp resp;
    std::string want;
  } cases[] = {
      {"agent code", WithStatus(Config({}, 3, 4), 7, "denied"),
       "q2v: GetTlsConfiguration failed: code 7: denied"},
      {"min unset", Config({}, 0, 4),
       "q2v: GetTlsConfiguration: TLS versions 0..4 outside 1..4"},
      {"max beyond 1.3", Config({}, 3, 5),
       "q2v: GetTlsConfiguration: TLS versions 3..5 outside 1..4"},
      {"min above max", Config({}, 4, 3),
       "q2v: GetTlsConfiguration: minimum TLS version 4 above maximum 3"},
      {"not PEM", Config({EcPem(), "garbage"}, 3, 4),
       "q2v: certificate 1: no PEM block holding an X.509 certificate"},
      {"two blocks", Config({EcPem() + EcPem()}, 3, 4),
       "q2v: certificate 0: more than one PEM block"},
      {"other member", other_member,
       "q2v: GetTlsConfiguration: no client configuration"},
      {"server configuration", server_config,
       "q2v: GetTlsConfiguration: no client configuration"},
      {"nothing", pb::SessionResp(),
       "q2v: GetTlsConfiguration: no client configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is compared, so rewording an error in the checks means changing it here as
    // well.
    EXPECT_EQ(CheckTlsConfiguration(c.resp).status().Text(), c.want);
  }
}

TEST(Checks, OnlySuccessWithoutStatusErrorAdmitsTheServer) {
  pb::SessionResp other_member;
  other_member.mutable_offload_private_key_operation_resp();
  // A SUCCESS verdict with status code 3 must still fail, and with the status error rather than a
  // verdict error. An UNSPECIFIED result is refused just like FAILURE, so a field the agent left
  // unset admits nobody.
  struct Case {
    const char* name;
    pb::SessionResp resp;
    std::string want;  // empty: accepted
  } cases[] = {
      {"success", Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS, ""),
       ""},
      {"success with code 0",
       WithStatus(Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS, ""), 0,
                  "ok"),
       ""},
      {"success with status error",
       WithStatus(Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS, ""), 3,
                  "broken"),
       "q2v: ValidatePeerCertificateChain failed: code 3: broken"},
      {"failure",
       Verdict(pb::ValidatePeerCertificateChainResp::FAILURE, "expired"),
       "q2v: peer certificate chain rejected (result 2): expired"},
      {"unspecified",
       Verdict(pb::ValidatePeerCertificateChainResp::UNSPECIFIED, ""),
       "q2v: peer certificate chain rejected (result 0): "},
      {"other member", other_member,
       "q2v: ValidatePeerCertificateChain: no result"},
      {"no reply member", pb::SessionResp(),
       "q2v: ValidatePeerCertificateChain: no result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful Status renders as "<nil>", which is what an empty want stands for.
    EXPECT_EQ(CheckValidation(c.resp).Text(),
              c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(Signing, EveryTableRow) {
  struct Case {
    const char* name;
    int key;
    bool pss;
    Hash hash;
    pb::SignatureAlgorithm want;
    // The input field that must be filled. For Ed25519 it is the SHA-512 one, although the bytes
    // are the message.
    pb::OffloadPrivateKeyOperationReq::InBytesCase member;
  } cases[] = {
      {"RSA PSS 256", EVP_PKEY_RSA, true, Hash::kSha256,
       pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA256,
       pb::OffloadPrivateKeyOperationReq::kSha256Digest},
      {"RSA PSS 384", EVP_PKEY_RSA, true, Hash::kSha384,
       pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA384,
       pb::OffloadPrivateKeyOperationReq::kSha384Digest},
      {"RSA PSS 512", EVP_PKEY_RSA, true, Hash::kSha512,
       pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA512,
       pb::OffloadPrivateKeyOperationReq::kSha512Digest},
      {"RSA 256", EVP_PKEY_RSA, false, Hash::kSha256,
       pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA256,
       pb::OffloadPrivateKeyOperationReq::kSha256Digest},
      {"RSA 384", EVP_PKEY_RSA, false, Hash::kSha384,
       pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA384,
       pb::OffloadPrivateKeyOperationReq::kSha384Digest},
      {"RSA 512", EVP_PKEY_RSA, false, Hash::kSha512,
       pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA512,
       pb::OffloadPrivateKeyOperationReq::kSha512Digest},
      {"ECDSA 256", EVP_PKEY_EC, false, Hash::kSha256,
       pb::Q2V_SSL_SIGN_ECDSA_SECP256R1_SHA256,
       pb::OffloadPrivateKeyOperationReq::kSha256Digest},
      {"ECDSA 384", EVP_PKEY_EC, false, Hash::kSha384,
       pb::Q2V_SSL_SIGN_ECDSA_SECP384R1_SHA384,
       pb::OffloadPrivateKeyOperationReq::kSha384Digest},
      {"ECDSA 512", EVP_PKEY_EC, false, Hash::kSha512,
       pb::Q2V_SSL_SIGN_ECDSA_SECP521R1_SHA512,
       pb::OffloadPrivateKeyOperationReq::kSha512Digest},
      {"Ed25519", EVP_PKEY_ED25519, false, Hash::kNone,
       pb::Q2V_SSL_SIGN_ED25519,
       pb::OffloadPrivateKeyOperationReq::kSha512Digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = SignRequest(c.key, c.pss, c.hash, "to-sign");
    ASSERT_TRUE(req.ok()) << req.status().Text();
    EXPECT_EQ(req->operation(), pb::OffloadPrivateKeyOperationReq::SIGN);
    EXPECT_EQ(req->signature_algorithm(), c.want);
    EXPECT_EQ(req->in_bytes_case(), c.member);
    // The getter differs from row to row, so the value is read by reflection. This works because a
    // oneof case constant equals its field number.
    const auto* field = req->GetDescriptor()->FindFieldByNumber(c.member);
    EXPECT_EQ(req->GetReflection()->GetString(*req, field), "to-sign");
  }
}

// X25519 is a key agreement type and cannot sign. The remaining cases pair a key with a hash it is
// not offered with here, such as Ed25519 with a digest.
TEST(Signing, OtherKeysAndHashesFailLocally) {
  struct Case {
    const char* name;
    int key;
    Hash hash;
  } cases[] = {
      {"X25519 key", EVP_PKEY_X25519, Hash::kSha256},
      {"DSA key", EVP_PKEY_DSA, Hash::kSha256},
      {"ECDSA SHA-1", EVP_PKEY_EC, Hash::kSha1},
      {"RSA without hash", EVP_PKEY_RSA, Hash::kNone},
      {"Ed25519 over a digest", EVP_PKEY_ED25519, Hash::kSha512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SignRequest(c.key, false, c.hash, "x").ok());
  }
}

TEST(Addresses, OnlyLocalAddressesGoWithoutTls) {
  struct Case {
    const char* address;
    Transport want;
  } cases[] = {
      {"unix:/run/agent.sock", Transport::kLocal},
      {"localhost:1234", Transport::kLocal},
      {"127.0.0.1:1234", Transport::kLocal},
      {"127.9.9.9:1", Transport::kLocal},
      {"[::1]:1234", Transport::kLocal},
      {"10.0.0.1:1234", Transport::kTls},
      {"128.0.0.1:1234", Transport::kTls},
      {"[2001:db8::1]:443", Transport::kTls},
      {"agent.example:443", Transport::kTls},
      {"localhost.evil.example:443", Transport::kTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StatusOr<Transport> t = TransportFor(c.address);
    ASSERT_TRUE(t.ok()) << t.status().Text();
    EXPECT_EQ(*t, c.want);
  }
  // Nothing is left to dial in either address: an empty socket path in one, an empty host in the
  // other.
  EXPECT_FALSE(TransportFor("unix:").ok());
  EXPECT_FALSE(TransportFor(":443").ok());
  EXPECT_EQ(HostWithoutPort("mail.example:443"), "mail.example");
  EXPECT_EQ(HostWithoutPort("[2001:db8::1]:443"), "2001:db8::1");
  // A bare IPv6 address has several colons and no brackets, so its last group must not be taken
  // for a port.
  EXPECT_EQ(HostWithoutPort("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(HostWithoutPort("mail.example"), "mail.example");

  Agents agents;
  // Nothing needs to listen on this path, because making a channel does not require a connection.
  auto a = agents.Channel("unix:/nonexistent/agent.sock");
  auto b = agents.Channel("unix:/nonexistent/agent.sock");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());  // one channel per address
}

// Records each request and answers with the next scripted response; ends
// the stream when the script runs out.
class FakeAgent : public Q2VServiceServer {
 public:
  grpc::Status SetUpSession(Q2VService_SetUpSessionServer* s) override {
    for (;;) {
      StatusOr<pb::SessionReq> req = s->Recv();
      // Recv fails when the client cancels or finishes; returning then ends the handler, which
      // server shutdown waits for.
      if (!req.ok()) return grpc::Status::OK;
      // Taken after Recv, so the lock is not held while the handler waits for the next request.
      std::lock_guard lock(mu);
      // Recorded before the script is consulted, so a request that gets no answer still appears in
      // seen.
      seen.push_back(*req);
      if (script.empty()) return grpc::Status::OK;
      pb::SessionResp resp = script.front();
      script.pop_front();
      if (!s->Send(resp).ok()) return grpc::Status::OK;
    }
  }
  // Guards script and seen, which the handler uses on a server thread. The tests fill script
  // before opening a stream and lock before reading seen.
  std::mutex mu;
  std::deque<pb::SessionResp> script;
  std::vector<pb::SessionReq> seen;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // The returned service object must live as long as the server that uses it, so the fixture
    // keeps it.
    service_ = proto::v2::q2vgrpc::RegisterQ2VServiceServerWithServiceRenamed(
        &b, &agent_, proto::v2::q2vgrpc::Version::kFullName);
    server_ = b.BuildAndStart();
    // The in-process channel needs no port or socket, so the tests cannot collide over an address.
    client_ = std::make_unique<Q2VServiceClient>(
        server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Sessions are locals of the test bodies, so they are already destroyed and their streams
  // cancelled. An open stream would leave the handler in Recv and this call waiting for it.
  void TearDown() override { server_->Shutdown(); }
  // The context has no deadline; the tests rely on the fake either answering a request or ending
  // the stream.
  std::unique_ptr<Session> Open(std::string token = "") {
    auto s = Session::Open(client_.get(),
                           std::make_unique<grpc::ClientContext>(), token);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }

  // Members are destroyed in reverse order, so the client and server go before the service and the
  // agent they refer to.
  FakeAgent agent_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Q2VServiceClient> client_;
};

TEST_F(SessionTest, ConfigurationThenSignatureThenVerdict) {
  pb::SessionResp sig;
  sig.mutable_offload_private_key_operation_resp()->set_out_bytes("SIG");
  // The responses are used up in order, so they must match the sequence of calls below.
  agent_.script = {Config({EcPem()}, 3, 4), sig,
                   Verdict(pb::ValidatePeerCertificateChainResp::SUCCESS, "")};
  auto s = Open("agent-token");
  StatusOr<ClientTlsConfig> config = s->GetTlsConfiguration();
  ASSERT_TRUE(config.ok()) << config.status().Text();
  StatusOr<std::string> got = s->Sign(false, Hash::kSha384, "digest");
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got, "SIG");
  EXPECT_TRUE(s->ValidatePeer(pb::ValidatePeerCertificateChainReq::UNSPECIFIED,
                              {"der0", "der1"}, "mail.example:443", "")
                  .ok());

  std::lock_guard lock(agent_.mu);
  ASSERT_EQ(agent_.seen.size(), 3u);
  const pb::SessionReq& first = agent_.seen[0];
  EXPECT_EQ(first.get_tls_configuration_req().connection_side(),
            pb::CONNECTION_SIDE_CLIENT);
  // The token is the sole credential: neither a local identity nor an identity beside the token is
  // filled in.
  EXPECT_FALSE(first.has_local_identity());
  ASSERT_EQ(first.authentication_mechanisms_size(), 1);
  EXPECT_EQ(first.authentication_mechanisms(0).token(), "agent-token");
  EXPECT_FALSE(first.authentication_mechanisms(0).has_identity());
  const auto& sign = agent_.seen[1].offload_private_key_operation_req();
  // The leaf's EC type selects the ECDSA row and kSha384 the middle column.
  EXPECT_EQ(sign.signature_algorithm(),
            pb::Q2V_SSL_SIGN_ECDSA_SECP384R1_SHA384);
  EXPECT_EQ(sign.sha384_digest(), "digest");
  // The token accompanied the configuration request and must not be repeated.
  EXPECT_EQ(agent_.seen[1].authentication_mechanisms_size(), 0);
  const auto& v = agent_.seen[2].validate_peer_certificate_chain_req();
  // The host was dialled as "mail.example:443"; the port is gone by the time the agent sees it.
  EXPECT_EQ(v.server_peer().server_hostname(), "mail.example");
  ASSERT_EQ(v.server_peer().certificate_chain_size(), 2);
  EXPECT_EQ(v.server_peer().certificate_chain(1), "der1");
}

TEST_F(SessionTest, EmptyChainNeverSendsASignRequest) {
  agent_.script = {Config({}, 3, 4)};
  auto s = Open();
  ASSERT_TRUE(s->GetTlsConfiguration().ok());
  EXPECT_EQ(s->Sign(false, Hash::kSha256, "d").status().Text(),
            "q2v: no client certificate to sign with");
  std::lock_guard lock(agent_.mu);
  // One recorded request, the configuration, proves that Sign failed without contacting the agent.
  EXPECT_EQ(agent_.seen.size(), 1u);
  EXPECT_EQ(agent_.seen[0].authentication_mechanisms_size(), 0);
}

TEST_F(SessionTest, AgentCodesAndClosedStreamsFailTheRequest) {
  pb::SessionResp refused;
  // This reply has a status and no signature member. The status is checked first, so the agent's
  // own code and details are reported instead of a missing signature.
  refused.mutable_status()->set_code(13);
  refused.mutable_status()->set_details("no key");
  // Two responses for three requests: the last request finds the script empty.
  agent_.script = {Config({EcPem()}, 3, 4), refused};
  auto s = Open();
  ASSERT_TRUE(s->GetTlsConfiguration().ok());
  EXPECT_EQ(s->Sign(false, Hash::kSha256, "d").status().Text(),
            "q2v: OffloadPrivateKeyOperation failed: code 13: no key");
  // The script is out: the agent ends the stream, the reply is missing.
  EXPECT_EQ(s->ValidatePeer(pb::ValidatePeerCertificateChainReq::UNSPECIFIED,
                            {}, "h", "")
                .Text(),
            "EOF");
}

}  // namespace
}  // namespace qcm::security::yolvar::q2v::agentclient
