/*
 * Runs a TLS client's conversation with its session agent over one stream and decides how the
 * agent itself is reached. A Session sends one request, waits for one response and passes it to
 * the checks in checks.h before anything is returned. GetTlsConfiguration has to come before Sign,
 * because it records the leaf's key type from which Sign picks the signature algorithm. Agents
 * classifies an address with TransportFor, chooses plaintext or TLS credentials accordingly and
 * caches the channel.
 */
#include "security/yolvar/q2v/agentclient/agentclient.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include "util/gofmt/format.h"

namespace qcm::security::yolvar::q2v::agentclient {

namespace {

namespace pb = ::q2v::proto::v2;

}  // namespace

StatusOr<pb::OffloadPrivateKeyOperationReq> SignRequest(int key_type, bool pss,
                                                        Hash hash,
                                                        std::string_view in) {
  pb::OffloadPrivateKeyOperationReq req;
  req.set_operation(pb::OffloadPrivateKeyOperationReq::SIGN);
  // Ed25519 hashes internally, so a caller that passes a digest is refused. The message itself
  // then travels in the sha512_digest field, and pss plays no part.
  if (key_type == EVP_PKEY_ED25519) {
    if (hash != Hash::kNone) {
      return Status::New("q2v: Ed25519 signs the message, not a digest");
    }
    req.set_signature_algorithm(pb::Q2V_SSL_SIGN_ED25519);
    req.set_sha512_digest(std::string(in));
    return req;
  }
  // Rows: RSA with PSS, RSA, ECDSA; columns SHA-256, SHA-384, SHA-512.
  static constexpr pb::SignatureAlgorithm kTable[3][3] = {
      {pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA256,
       pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA384,
       pb::Q2V_SSL_SIGN_RSA_PSS_RSAE_SHA512},
      {pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA256, pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA384,
       pb::Q2V_SSL_SIGN_RSA_PKCS1_SHA512},
      {pb::Q2V_SSL_SIGN_ECDSA_SECP256R1_SHA256,
       pb::Q2V_SSL_SIGN_ECDSA_SECP384R1_SHA384,
       pb::Q2V_SSL_SIGN_ECDSA_SECP521R1_SHA512},
  };
  int row;
  if (key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS) {
    row = pss ? 0 : 1;
  } else if (key_type == EVP_PKEY_EC) {
    row = 2;
  } else {
    return Status::New(
        fmt::Sprintf("q2v: unsupported key type %d for signing", key_type));
  }
  // The column and the digest field must change together, since the field tells which hash was
  // used. An EC key with SHA-384 takes kTable[2][1] and fills sha384_digest. kNone and kSha1 fall
  // to the default and fail.
  switch (hash) {
    case Hash::kSha256:
      req.set_signature_algorithm(kTable[row][0]);
      req.set_sha256_digest(std::string(in));
      return req;
    case Hash::kSha384:
      req.set_signature_algorithm(kTable[row][1]);
      req.set_sha384_digest(std::string(in));
      return req;
    case Hash::kSha512:
      req.set_signature_algorithm(kTable[row][2]);
      req.set_sha512_digest(std::string(in));
      return req;
    default:
      return Status::New("q2v: unsupported hash for signing");
  }
}

StatusOr<std::unique_ptr<Session>> Session::Open(
    proto::v2::q2vgrpc::Q2VServiceClient* client,
    std::unique_ptr<grpc::ClientContext> ctx, std::string token) {
  ASSIGN_OR_RETURN(auto stream, client->SetUpSession(std::move(ctx)));
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<Session>(
      new Session(std::move(token), std::move(stream)));
}

Session::~Session() {
  // Cancel before draining: an agent idly waiting for the next request would otherwise leave Recv
  // blocked forever.
  stream_->Context()->TryCancel();
  // Reads fail once the call is cancelled; the last one collects its status.
  while (stream_->Recv().ok()) {
  }
}

// Responses carry no identifier that is checked here; a reply belongs to a request purely by
// order. Two overlapping calls would therefore mix up their answers.
StatusOr<pb::SessionResp> Session::RoundTrip(const pb::SessionReq& req) {
  RETURN_IF_ERROR(stream_->Send(req));
  return stream_->Recv();
}

StatusOr<ClientTlsConfig> Session::GetTlsConfiguration() {
  pb::SessionReq req;
  req.mutable_get_tls_configuration_req()->set_connection_side(
      pb::CONNECTION_SIDE_CLIENT);
  // The token goes out with this request alone, and an empty one adds no mechanism entry at all.
  if (!token_.empty()) req.add_authentication_mechanisms()->set_token(token_);
  ASSIGN_OR_RETURN(pb::SessionResp resp, RoundTrip(req));
  ASSIGN_OR_RETURN(ClientTlsConfig config, CheckTlsConfiguration(resp));
  // Reset first, so that a later configuration with an empty chain does not keep the previous
  // leaf's key type.
  leaf_key_type_ = 0;
  if (!config.chain.empty()) {
    EVP_PKEY* key = X509_get0_pubkey(config.chain.front().get());
    // A leaf whose key cannot be read gets -1, not 0. Sign then passes its "no certificate" test
    // and fails in SignRequest with "unsupported key type -1". The key pointer is borrowed from
    // the certificate and must not be freed.
    leaf_key_type_ = key == nullptr ? -1 : EVP_PKEY_get_base_id(key);
  }
  return config;
}

StatusOr<std::string> Session::Sign(bool pss, Hash hash, std::string_view in) {
  if (leaf_key_type_ == 0) {
    return Status::New("q2v: no client certificate to sign with");
  }
  pb::SessionReq req;
  // A key type or hash that SignRequest refuses returns here, before the stream is touched.
  ASSIGN_OR_RETURN(*req.mutable_offload_private_key_operation_req(),
                   SignRequest(leaf_key_type_, pss, hash, in));
  ASSIGN_OR_RETURN(pb::SessionResp resp, RoundTrip(req));
  return CheckSignature(resp);
}

Status Session::ValidatePeer(
    pb::ValidatePeerCertificateChainReq::VerificationMode mode,
    const std::vector<std::string>& der_chain, std::string_view dialled_host,
    std::string policy) {
  pb::SessionReq req;
  auto* v = req.mutable_validate_peer_certificate_chain_req();
  v->set_mode(mode);
  auto* peer = v->mutable_server_peer();
  for (const std::string& der : der_chain) peer->add_certificate_chain(der);
  peer->set_server_hostname(HostWithoutPort(dialled_host));
  peer->set_serialized_unrestricted_client_policy(std::move(policy));
  ASSIGN_OR_RETURN(pb::SessionResp resp, RoundTrip(req));
  return CheckValidation(resp);
}

std::string HostWithoutPort(std::string_view hostport) {
  // For "[::1]:1234" the closing bracket is at index 4, so substr(1, 3) yields "::1". Without a
  // closing bracket the text is returned unchanged.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      return std::string(hostport.substr(1, close - 1));
    }
    return std::string(hostport);
  }
  size_t colon = hostport.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || hostport.find(':') != colon) {
    return std::string(hostport);
  }
  // In "mail.example:443" the first and last colon are both at index 12, which leaves
  // "mail.example". For ":443" the result is empty, and TransportFor rejects that.
  return std::string(hostport.substr(0, colon));
}

StatusOr<Transport> TransportFor(std::string_view address) {
  if (address.starts_with("unix:")) {
    if (address.size() == 5) return Status::New("q2v: empty unix socket path");
    return Transport::kLocal;
  }
  std::string host = HostWithoutPort(address);
  if (host.empty()) {
    return Status::New(fmt::Sprintf("q2v: bad agent address %q", address));
  }
  // The whole host must match; "localhost.evil.example" falls through to TLS.
  if (host == "localhost") return Transport::kLocal;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? Transport::kLocal
                                           : Transport::kTls;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) ? Transport::kLocal : Transport::kTls;
  }
  // Other names are not resolved, so a name that happens to point at loopback still gets TLS.
  return Transport::kTls;
}

StatusOr<std::shared_ptr<grpc::Channel>> Agents::Channel(
    std::string_view address) {
  // Held across lookup and creation, so two threads asking for a new address cannot both create a
  // channel.
  std::lock_guard lock(mu_);
  auto it = channels_.find(address);
  if (it != channels_.end()) return it->second;
  ASSIGN_OR_RETURN(Transport t, TransportFor(address));
  std::shared_ptr<grpc::ChannelCredentials> creds =
      t == Transport::kLocal
          ? grpc::InsecureChannelCredentials()
          : grpc::SslCredentials(grpc::SslCredentialsOptions());
  // Creating a channel does not wait for a connection; an unreachable agent shows up at the first
  // call made on it.
  std::shared_ptr<grpc::Channel> ch =
      grpc::CreateChannel(std::string(address), creds);
  channels_.emplace(std::string(address), ch);
  return ch;
}

}  // namespace qcm::security::yolvar::q2v::agentclient
