/*
 * Generates a key, fills in and signs an X.509 certificate over it, then exports both through
 * OpenSSL. The certificate is also encoded as DER and parsed back, so the parsed form and the PEM
 * text come from the same signed object. Checked steps go through one helper that ends the process
 * on failure, so callers get no error result to handle.
 */
#include "migrate/encrypter/testing_certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

namespace qcm::migrate::encrypter::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

// The memory BIO owns the encoded bytes, so they are copied into the string before BIO_free
// releases them.
std::string ToPEM(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && write(bio, obj) == 1, "PEM encoding");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestIdentity MakeIdentity(KeyKind kind, const std::string& common_name,
                          const std::string& serial_decimal) {
  TestIdentity id;
  id.key.reset(kind == KeyKind::kRsa2048 ? EVP_RSA_gen(2048)
                                         : EVP_EC_gen("P-256"));
  Check(id.key != nullptr, "key generation");

  X509* x = X509_new();
  Check(x != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  Check(BN_dec2bn(&bn, serial_decimal.c_str()) > 0, "serial");
  Check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The offset is in seconds from now: 3600 * 24 * 365 = 31,536,000, or 365 days.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("Example Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Copies the subject as the issuer, so both name entries must be in place first.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, id.key.get());
  // Signing comes last because the signature covers the fields set above.
  Check(X509_sign(x, id.key.get(), EVP_sha256()) > 0, "signing");

  id.cert_pem = ToPEM(
      [](BIO* b, void* o) {
        return PEM_write_bio_X509(b, static_cast<X509*>(o));
      },
      x);
  id.key_pem = ToPEM(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr,
                                        nullptr, 0, nullptr, nullptr);
      },
      id.key.get());
  // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free releases it
  // below.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Check(len > 0, "DER encoding");
  auto cert = Certificate::ParseDER(
      std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  X509_free(x);
  Check(cert.ok(), "parsing");
  id.cert = *cert;
  return id;
}

}  // namespace qcm::migrate::encrypter::testing
