// Encrypter: replaces a pipeline message's body by an S/MIME enveloped-data
// part that only the message's owner can open.
//
// It fetches each owner's preferred CSE certificate through the mail service
// client once (keeping the 100 most recently used owners' certificates) and
// remembers, for the rest of the run, every owner whose fetch failed: their
// later messages fail with catalog error 2155 without another call.
//
// One Encrypter per run, used by the main task only; it takes no lock.
#ifndef QCM_MIGRATE_ENCRYPTER_ENCRYPTER_H_
#define QCM_MIGRATE_ENCRYPTER_ENCRYPTER_H_

#include <memory>
#include <stop_token>
#include <string>

#include "apps/security/cse/cache/cache.h"
#include "migrate/encrypter/cms.h"
#include "migrate/message/message.h"
#include "migrate/set/set.h"
#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {
class Client;
}  // namespace qcm::migrate::quilvexapi

namespace qcm::migrate::encrypter {

// What the encrypter needs of the mail service client.
class KeyPairSource {
 public:
  virtual ~KeyPairSource() = default;
  // The `pem` text (certificate chain) of `user`'s enabled preferred CSE key
  // pair, or the client's catalog error, already logged.
  virtual StatusOr<std::string> GetEncryptionKeyPairPEM(
      std::stop_token stop, const std::string& user) = 0;
};

class Encrypter {
 public:
  // An encrypter with an empty certificate cache and no failed owners that
  // fetches key pairs through `client`, which must outlive it.
  static std::unique_ptr<Encrypter> New(quilvexapi::Client* client);
  // The same over any key pair source (tests), which must outlive it.
  static std::unique_ptr<Encrypter> New(KeyPairSource* client);

  Encrypter(const Encrypter&) = delete;
  Encrypter& operator=(const Encrypter&) = delete;

  // Replaces m.body by the enveloped part for m.owner; m.header is left as it
  // is. Counts "encrypter.Attempts" and then "encrypter.Success" or
  // "encrypter.Failure". Errors (catalog errors, already logged; the message
  // is then unchanged): 2155 for an owner whose certificate fetch failed
  // before; the fetch's own error (the client's, or 2153, 2152) the first
  // time; 2154 when the encryption fails (a certificate without an RSA key).
  Status Encrypt(std::stop_token stop, message::Message& m);

 private:
  Encrypter(KeyPairSource* client, std::unique_ptr<KeyPairSource> owned)
      : client_(client), owned_client_(std::move(owned)) {}

  // The cache loader: the first PEM block of the owner's key pair, which must
  // be a CERTIFICATE (2153) that parses (2152).
  StatusOr<Certificate> fetchPrimaryEncryptionCert(std::stop_token stop,
                                                   const std::string& user);

  KeyPairSource* client_;
  std::unique_ptr<KeyPairSource> owned_client_;  // the adapter of a Client
  apps::security::cse::cache::Cache<std::string, Certificate> certs_{100};
  set::Set<std::string> failed_users_;
  EnvelopeBuffers buffers_;  // reused by each message in turn
};

// Encrypts m.body (its Raw form) for `cert` and sets the enveloped part as
// the body. On failure returns catalog error 2154, logged, and leaves `m` as
// it was.
Status EncryptBody(message::Message& m, const Certificate& cert);
// The same with `*buffers` reused (see EnvelopeBuffers); buffers grown beyond
// kMaxKeptBuffer bytes are freed afterwards.
Status EncryptBody(message::Message& m, const Certificate& cert,
                   EnvelopeBuffers* buffers);
inline constexpr size_t kMaxKeptBuffer = 72 << 20;

}  // namespace qcm::migrate::encrypter

#endif  // QCM_MIGRATE_ENCRYPTER_ENCRYPTER_H_
