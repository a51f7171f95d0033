// The session-agent client's checks of the agent's responses. Pure
// functions over one SessionResp each, so they can be tested and fuzzed
// without a stream. Errors name the code and details the agent sent; they
// never include tokens, bytes to sign or signatures.
#ifndef QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_CHECKS_H_
#define QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_CHECKS_H_

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "security/yolvar/q2v/proto/v2/q2v.pb.h"
#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::agentclient {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The client TLS configuration the agent handed out.
struct ClientTlsConfig {
  std::vector<X509Ptr> chain;  // leaf first; empty: no client certificate
  int min_tls_version = 0;     // TLSVersion numbers, 1 (TLS 1.0) to 4
  int max_tls_version = 0;
};

// The agent's status: OK when absent or code 0 (details are then ignored),
// else an error naming the operation, the code and the details.
Status CheckAgentStatus(const ::q2v::proto::v2::SessionResp& resp,
                        const char* operation);

// The client configuration of a GetTlsConfiguration response: every chain
// element one PEM block holding an X.509 certificate, both versions in 1..4
// and min <= max.
StatusOr<ClientTlsConfig> CheckTlsConfiguration(
    const ::q2v::proto::v2::SessionResp& resp);

// The signature of an OffloadPrivateKeyOperation response.
StatusOr<std::string> CheckSignature(const ::q2v::proto::v2::SessionResp& resp);

// Whether a ValidatePeerCertificateChain response accepts the server: only
// an OK status with result SUCCESS does; anything else (another member, no
// member, UNSPECIFIED, FAILURE) fails, with the details the agent gave.
Status CheckValidation(const ::q2v::proto::v2::SessionResp& resp);

}  // namespace qcm::security::yolvar::q2v::agentclient

#endif  // QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_CHECKS_H_
