// Test certificates made on the fly, for the encrypter's tests and benchmark.
// Not for production use: the keys are fresh and nothing checks them.
#ifndef QCM_MIGRATE_ENCRYPTER_TESTING_CERTS_H_
#define QCM_MIGRATE_ENCRYPTER_TESTING_CERTS_H_

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "migrate/encrypter/cms.h"

namespace qcm::migrate::encrypter::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate with its private key, in parsed and PEM forms.
struct TestIdentity {
  Certificate cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string cert_pem;
  std::string key_pem;
};

enum class KeyKind { kRsa2048, kEcP256 };

// A certificate for `common_name` with the given serial number (decimal
// text; it may exceed 64 bits). Aborts on a library failure.
TestIdentity MakeIdentity(KeyKind kind, const std::string& common_name,
                          const std::string& serial_decimal);

}  // namespace qcm::migrate::encrypter::testing

#endif  // QCM_MIGRATE_ENCRYPTER_TESTING_CERTS_H_
