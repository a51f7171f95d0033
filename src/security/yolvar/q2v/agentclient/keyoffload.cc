// EC_KEY_METHOD is the one OpenSSL hook that sees the digest of a TLS
// signature; it is deprecated in OpenSSL 3 but still honoured for keys that
// carry their own method.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "security/yolvar/q2v/agentclient/keyoffload.h"

#include <openssl/ec.h>
#include <openssl/err.h>

#include "security/yolvar/q2v/agentclient/agentclient.h"

namespace qcm::security::yolvar::q2v::agentclient {
namespace {

int SessionSlot() {
  static const int slot =
      EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// ECDSA over `dgst` by the agent. The digest's length names the hash, as
// the signature algorithm the agent is told must.
ECDSA_SIG* SignThroughAgent(const unsigned char* dgst, int dlen,
                            const BIGNUM* /*kinv*/, const BIGNUM* /*r*/,
                            EC_KEY* key) {
  auto* session = static_cast<Session*>(EC_KEY_get_ex_data(key, SessionSlot()));
  Hash hash = dlen == 32   ? Hash::kSha256
              : dlen == 48 ? Hash::kSha384
              : dlen == 64 ? Hash::kSha512
                           : Hash::kSha1;
  if (session == nullptr || hash == Hash::kSha1) return nullptr;
  StatusOr<std::string> sig = session->Sign(
      /*pss=*/false, hash,
      std::string_view(reinterpret_cast<const char*>(dgst),
                       static_cast<size_t>(dlen)));
  if (!sig.ok()) {
    ERR_raise_data(ERR_LIB_EC, ERR_R_EC_LIB, "%s", sig.status().Text().c_str());
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(sig->data());
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size()));
}

const EC_KEY_METHOD* AgentMethod() {
  static const EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*,
                const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*,
                           const BIGNUM*, EC_KEY*) = nullptr;
    EC_KEY_METHOD_get_sign(m, &sign, &setup, &sign_sig);
    // The default `sign` encodes what `sign_sig` returns.
    EC_KEY_METHOD_set_sign(m, sign, setup, SignThroughAgent);
    return m;
  }();
  return method;
}

}  // namespace

StatusOr<EvpPkeyPtr> AgentKey(X509* leaf, Session* session) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
    return Status::New(
        "q2v: only EC client keys can be offered through the agent");
  }
  // A copy of its own: the certificate's key keeps its method and data.
  EC_KEY* cached = EVP_PKEY_get1_EC_KEY(pub);
  EC_KEY* ec = cached == nullptr ? nullptr : EC_KEY_dup(cached);
  EC_KEY_free(cached);
  if (ec == nullptr) {
    ERR_clear_error();
    return Status::New("q2v: cannot read the client key");
  }
  EvpPkeyPtr key(EVP_PKEY_new());
  if (key == nullptr || EC_KEY_set_method(ec, AgentMethod()) != 1 ||
      EC_KEY_set_ex_data(ec, SessionSlot(), session) != 1 ||
      EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    ERR_clear_error();
    return Status::New("q2v: cannot make the client key");
  }
  return key;
}

void DetachAgentKey(EVP_PKEY* key) {
  // AgentKey assigned this EC_KEY; OpenSSL hands it back as const only.
  if (auto* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key))) {
    EC_KEY_set_ex_data(ec, SessionSlot(), nullptr);
  }
}

}  // namespace qcm::security::yolvar::q2v::agentclient
