// A private key that only the session agent holds, as OpenSSL sees it: an
// EVP_PKEY carrying the leaf's public key whose signing operations are sent
// to the agent over a Session.
//
// Only EC keys can be offered: OpenSSL hands an EC key's signing method the
// digest, which is what the agent signs. RSA signing in TLS 1.3 (PSS) and
// Ed25519 reach no such hook, so those keys are refused here.
#ifndef QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_KEYOFFLOAD_H_
#define QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_KEYOFFLOAD_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::agentclient {

class Session;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A key for `leaf` that signs through `session`, which must outlive every
// use of the key (the key is meant for one handshake on one stream).
// Errors: the leaf's key is not an EC key.
StatusOr<EvpPkeyPtr> AgentKey(X509* leaf, Session* session);

// Cuts a key made by AgentKey off its session: later signatures fail.
void DetachAgentKey(EVP_PKEY* key);

}  // namespace qcm::security::yolvar::q2v::agentclient

#endif  // QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_KEYOFFLOAD_H_
