// Test key material for the mail service emulator: a throw-away CA, a TLS
// server certificate for 127.0.0.1/localhost, a service-account key and the
// per-user client-side-encryption key pairs, all made with OpenSSL and written
// as PEM files. Nothing here is fit for anything but tests on loopback.
//
// Functions are thread-compatible; the returned objects own their OpenSSL
// handles.
#ifndef QCM_TOOLS_MAILSERVICE_EMULATOR_PKI_H_
#define QCM_TOOLS_MAILSERVICE_EMULATOR_PKI_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "util/task/status/status.h"

namespace qcm::tools::mailservice_emulator {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class KeyType { kRsa2048, kEcP256 };

// A key and the certificate for it.
struct KeyAndCert {
  PkeyPtr key;
  X509Ptr cert;
};

// Returns a new key of `type`, or an error naming the OpenSSL failure.
StatusOr<PkeyPtr> NewKey(KeyType type);

// Returns the `index`-th RSA 2048 key of `cache_dir`, generating and storing
// it when missing (stored through a rename, so parallel test processes share
// the cache safely). With an empty `cache_dir` it returns a new key.
StatusOr<PkeyPtr> CachedRsaKey(const std::string& cache_dir, int index);

// Returns a self-signed CA certificate (valid for two days) with a new key.
StatusOr<KeyAndCert> NewCA(const std::string& common_name);

// Returns a TLS server certificate for 127.0.0.1, ::1 and localhost signed by
// `ca`.
StatusOr<KeyAndCert> NewServerCert(const KeyAndCert& ca);

// Returns an S/MIME certificate for `email` (subject CN and rfc822Name)
// signed by `ca`, with a new key of `type`.
StatusOr<KeyAndCert> NewUserCert(const KeyAndCert& ca, const std::string& email,
                                 KeyType type);
// As NewUserCert, for an existing key.
StatusOr<KeyAndCert> NewUserCertForKey(const KeyAndCert& ca,
                                       const std::string& email, PkeyPtr key);

// PEM texts: a PKCS#8 private key, a certificate, a public key.
std::string PrivateKeyPem(EVP_PKEY* key);
std::string CertPem(X509* cert);

// Writes `content` to `path` (mode 0600), replacing it.
Status WriteFile(const std::string& path, const std::string& content);

}  // namespace qcm::tools::mailservice_emulator

#endif  // QCM_TOOLS_MAILSERVICE_EMULATOR_PKI_H_
