/*
 * Makes short-lived certificates and their keys with OpenSSL. The self-signed CA comes first,
 * since its key signs the server and user certificates; all of them go through one builder and
 * differ in key, name and extensions. RSA keys can be kept on disk between runs, and helpers turn
 * keys and certificates into PEM text and write files. Failures come back as a status with the
 * reason from OpenSSL or the system.
 */
#include "mailservice-emulator/pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qcm::tools::mailservice_emulator {
namespace {

// Reports the oldest queued OpenSSL error and empties the queue, so that a later failure cannot
// pick up a stale reason.
Status SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Status::New(what + ": " + buf);
}

// Builds the extension from its text form. Both certificates go into the context because "hash" is
// computed from the subject's public key and "keyid" is copied from the issuer.
Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SslError("making extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Status() : SslError("adding extension");
}

// Builds and signs a certificate for `key` named `cn`. With no issuer it is
// self-signed.
StatusOr<X509Ptr> MakeCert(
    EVP_PKEY* key, const std::string& cn, const KeyAndCert* issuer,
    std::initializer_list<std::pair<int, std::string>> exts) {
  X509Ptr cert(X509_new());
  if (!cert) return SslError("X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslError("serial");
  // Clears the top bit, so ff becomes 7f and the DER integer needs no extra zero byte to stay
  // positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a client clock running slightly behind, until 48 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("Mail service emulator"), -1, -1,
      0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  for (const auto& [nid, value] : exts) {
    RETURN_IF_ERROR(AddExt(cert.get(), issuer_cert, nid, value.c_str()));
  }
  // Signing comes last because the signature covers the names, the key and the extensions set
  // above.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) == 0)
    return SslError("signing");
  return cert;
}

}  // namespace

StatusOr<PkeyPtr> NewKey(KeyType type) {
  EVP_PKEY* k =
      type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (k == nullptr) return SslError("key generation");
  return PkeyPtr(k);
}

StatusOr<KeyAndCert> NewCA(const std::string& common_name) {
  KeyAndCert ca;
  ASSIGN_OR_RETURN(ca.key, NewKey(KeyType::kEcP256));
  ASSIGN_OR_RETURN(ca.cert,
                   MakeCert(ca.key.get(), common_name, nullptr,
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}}));
  return ca;
}

StatusOr<KeyAndCert> NewServerCert(const KeyAndCert& ca) {
  KeyAndCert kc;
  ASSIGN_OR_RETURN(kc.key, NewKey(KeyType::kEcP256));
  ASSIGN_OR_RETURN(
      kc.cert,
      MakeCert(kc.key.get(), "127.0.0.1", &ca,
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"},
                {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                {NID_authority_key_identifier, "keyid"}}));
  return kc;
}

StatusOr<KeyAndCert> NewUserCert(const KeyAndCert& ca, const std::string& email,
                                 KeyType type) {
  ASSIGN_OR_RETURN(PkeyPtr key, NewKey(type));
  return NewUserCertForKey(ca, email, std::move(key));
}

// Takes ownership of the key and returns it with its certificate. The key usage follows the key
// type: RSA encrypts a message key directly, while EC keys derive one by agreement.
StatusOr<KeyAndCert> NewUserCertForKey(const KeyAndCert& ca,
                                       const std::string& email, PkeyPtr key) {
  KeyAndCert kc;
  kc.key = std::move(key);
  const char* usage = EVP_PKEY_get_base_id(kc.key.get()) == EVP_PKEY_RSA
                          ? "critical,digitalSignature,keyEncipherment"
                          : "critical,digitalSignature,keyAgreement";
  ASSIGN_OR_RETURN(kc.cert,
                   MakeCert(kc.key.get(), email, &ca,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, usage},
                             {NID_ext_key_usage, "emailProtection"},
                             {NID_subject_alt_name, "email:" + email},
                             {NID_authority_key_identifier, "keyid"}}));
  return kc;
}

// Returns the RSA key stored under this index, such as rsa-0.pem for 0, or makes and stores one.
// The cache is best effort: a file that is missing, unreadable or not RSA leads to a new key, and
// a failed write is ignored.
StatusOr<PkeyPtr> CachedRsaKey(const std::string& cache_dir, int index) {
  if (cache_dir.empty()) return NewKey(KeyType::kRsa2048);
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  const std::string path = cache_dir + "/rsa-" + std::to_string(index) + ".pem";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
      return PkeyPtr(k);
    EVP_PKEY_free(k);
    ERR_clear_error();
  }
  ASSIGN_OR_RETURN(PkeyPtr key, NewKey(KeyType::kRsa2048));
  unsigned char r[8];
  RAND_bytes(r, sizeof r);
  // Written under a name of its own and then renamed, so another process opening the final path
  // finds a whole key and not a partial one. When two processes race, each returns its own key and
  // the last rename decides which stays cached.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" +
                    std::to_string(r[0] * 256 + r[1]);
  if (WriteFile(tmp, PrivateKeyPem(key.get())).ok()) {
    std::filesystem::rename(tmp, path, ec);
    if (ec) std::filesystem::remove(tmp, ec);
  }
  return key;
}

// With no cipher given the PEM is unencrypted. The data pointer belongs to the BIO, so the text is
// copied out before the BIO is freed.
std::string PrivateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Status WriteFile(const std::string& path, const std::string& content) {
  // Mode 0600 applies only when the file is created; an existing one is emptied and keeps its
  // mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::New("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // A write may take only part of the data: after 4 of 10 bytes the next round continues at offset
  // 4.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      Status s = Status::New("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return s;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return Status::New("close " + path + ": " + std::strerror(errno));
  return Status();
}

}  // namespace qcm::tools::mailservice_emulator
