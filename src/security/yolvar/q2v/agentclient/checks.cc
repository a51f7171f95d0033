/*
 * Turns the agent's raw responses into values the session can use, or into errors that name the
 * failed operation. The three response checks follow one order: the agent's status first, then the
 * presence of the expected member, then its contents. A status error therefore wins over whatever
 * else the response holds. Certificates are parsed here, so a ClientTlsConfig that comes out has
 * version bounds in range and in order, and a chain in which each entry was readable.
 */
#include "security/yolvar/q2v/agentclient/checks.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdint>

#include "util/gofmt/format.h"

namespace qcm::security::yolvar::q2v::agentclient {

namespace {

using ::q2v::proto::v2::SessionResp;

// Lets a unique_ptr own the BIO, so it is freed on each of the early returns below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// True for an empty view. The cast matters because isspace is undefined for negative values, which
// bytes above 127 can be where char is signed.
bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One PEM block of type CERTIFICATE, nothing but blanks around it.
StatusOr<X509Ptr> ParsePemCertificate(const std::string& pem, size_t index) {
  // BIO_new_mem_buf takes an int length, so a larger size would not survive the cast below.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) {
    return Status::New(fmt::Sprintf("q2v: certificate %d: too large", index));
  }
  // The BIO reads the string's memory without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return Status::New("q2v: out of memory");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) {
    return Status::New(fmt::Sprintf(
        "q2v: certificate %d: no PEM block holding an X.509 certificate",
        index));
  }
  const char* rest = nullptr;
  // After the read, the BIO reports just what it has not consumed. Any non-blank remainder is an
  // error, even when it is not a second PEM block.
  long n = BIO_get_mem_data(bio.get(), &rest);
  if (n > 0 && !OnlySpace(std::string_view(rest, static_cast<size_t>(n)))) {
    return Status::New(
        fmt::Sprintf("q2v: certificate %d: more than one PEM block", index));
  }
  return cert;
}

// Zero, the value an unset field reads as, is out of range and so counts as an error rather than a
// default.
bool ValidVersion(int v) { return v >= 1 && v <= 4; }

}  // namespace

Status CheckAgentStatus(const SessionResp& resp, const char* operation) {
  // A missing status and code 0 both mean success; details sent with code 0 are ignored.
  if (!resp.has_status() || resp.status().code() == 0) return Status();
  return Status::New(fmt::Sprintf("q2v: %s failed: code %d: %s", operation,
                                  resp.status().code(),
                                  resp.status().details()));
}

StatusOr<ClientTlsConfig> CheckTlsConfiguration(const SessionResp& resp) {
  RETURN_IF_ERROR(CheckAgentStatus(resp, "GetTlsConfiguration"));
  // If the response holds some other member, the getter yields an empty default message, so this
  // one test covers that case too.
  if (!resp.get_tls_configuration_resp().has_client_tls_configuration()) {
    return Status::New("q2v: GetTlsConfiguration: no client configuration");
  }
  const auto& c = resp.get_tls_configuration_resp().client_tls_configuration();
  ClientTlsConfig out;
  out.min_tls_version = c.min_tls_version();
  out.max_tls_version = c.max_tls_version();
  if (!ValidVersion(out.min_tls_version) ||
      !ValidVersion(out.max_tls_version)) {
    return Status::New(fmt::Sprintf(
        "q2v: GetTlsConfiguration: TLS versions %d..%d outside 1..4",
        out.min_tls_version, out.max_tls_version));
  }
  if (out.min_tls_version > out.max_tls_version) {
    return Status::New(fmt::Sprintf(
        "q2v: GetTlsConfiguration: minimum TLS version %d above maximum %d",
        out.min_tls_version, out.max_tls_version));
  }
  // One bad certificate fails the whole configuration. Order is kept, because the session takes
  // the first entry as the leaf.
  for (int i = 0; i < c.certificate_chain_size(); ++i) {
    ASSIGN_OR_RETURN(X509Ptr cert,
                     ParsePemCertificate(c.certificate_chain(i), i));
    out.chain.push_back(std::move(cert));
  }
  return out;
}

StatusOr<std::string> CheckSignature(const SessionResp& resp) {
  RETURN_IF_ERROR(CheckAgentStatus(resp, "OffloadPrivateKeyOperation"));
  if (!resp.has_offload_private_key_operation_resp()) {
    return Status::New("q2v: OffloadPrivateKeyOperation: no signature");
  }
  return resp.offload_private_key_operation_resp().out_bytes();
}

Status CheckValidation(const SessionResp& resp) {
  RETURN_IF_ERROR(CheckAgentStatus(resp, "ValidatePeerCertificateChain"));
  if (!resp.has_validate_peer_certificate_chain_resp()) {
    return Status::New("q2v: ValidatePeerCertificateChain: no result");
  }
  const auto& v = resp.validate_peer_certificate_chain_resp();
  // Compared with SUCCESS rather than FAILURE, so an unspecified or unknown result is a rejection
  // as well.
  if (v.validation_result() !=
      ::q2v::proto::v2::ValidatePeerCertificateChainResp::SUCCESS) {
    return Status::New(fmt::Sprintf(
        "q2v: peer certificate chain rejected (result %d): %s",
        static_cast<int>(v.validation_result()), v.validation_details()));
  }
  return Status();
}

}  // namespace qcm::security::yolvar::q2v::agentclient
