#include "migrate/encrypter/encrypter.h"

#include <utility>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/quilvexapi/client.h"
#include "platform/allocator/allocator.h"

namespace qcm::migrate::encrypter {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;

// The mail service client as a key pair source.
class ClientKeyPairs : public KeyPairSource {
 public:
  explicit ClientKeyPairs(quilvexapi::Client* client) : client_(client) {}
  StatusOr<std::string> GetEncryptionKeyPairPEM(
      std::stop_token stop, const std::string& user) override {
    ASSIGN_OR_RETURN(quilvexapi::CseKeyPair key_pair,
                     client_->GetEncryptionKeyPair(stop, user));
    return std::move(key_pair.pem);
  }

 private:
  quilvexapi::Client* client_;
};

}  // namespace

std::unique_ptr<Encrypter> Encrypter::New(quilvexapi::Client* client) {
  auto source = std::make_unique<ClientKeyPairs>(client);
  KeyPairSource* raw = source.get();
  return std::unique_ptr<Encrypter>(new Encrypter(raw, std::move(source)));
}

std::unique_ptr<Encrypter> Encrypter::New(KeyPairSource* client) {
  return std::unique_ptr<Encrypter>(new Encrypter(client, nullptr));
}

Status Encrypter::Encrypt(std::stop_token stop, message::Message& m) {
  counters::Up("encrypter.Attempts");
  Status result = [&]() -> Status {
    if (failed_users_.Contains(m.owner)) {
      return msg::Errorf(msg::M2155, m.filename, m.MessageID(), m.owner);
    }
    StatusOr<Certificate> cert =
        certs_.Get(m.owner, [&](const std::string& user) {
          return fetchPrimaryEncryptionCert(stop, user);
        });
    if (!cert.ok()) {
      failed_users_.Add(m.owner);
      return cert.status();
    }
    RETURN_IF_ERROR(EncryptBody(m, *cert, &buffers_));
    msg::Infof(msg::M2026, m.filename, m.owner, m.MessageID());
    return Status();
  }();
  counters::Up(result.ok() ? "encrypter.Success" : "encrypter.Failure");
  return result;
}

StatusOr<Certificate> Encrypter::fetchPrimaryEncryptionCert(
    std::stop_token stop, const std::string& user) {
  ASSIGN_OR_RETURN(std::string pem,
                   client_->GetEncryptionKeyPairPEM(stop, user));
  std::optional<PemBlock> block = DecodeFirstPEM(pem);
  if (!block.has_value() || block->type != "CERTIFICATE") {
    return msg::Errorf(msg::M2153, user);
  }
  StatusOr<Certificate> cert = Certificate::ParseDER(block->bytes);
  if (!cert.ok()) return msg::Errorf(msg::M2152, user, cert.status());
  msg::Infof(msg::M2036, user, cert->Subject(), cert->Issuer(),
             cert->SerialNumber());
  return cert;
}

Status EncryptBody(message::Message& m, const Certificate& cert) {
  EnvelopeBuffers buffers;
  return EncryptBody(m, cert, &buffers);
}

Status EncryptBody(message::Message& m, const Certificate& cert,
                   EnvelopeBuffers* buffers) {
  // The body's Raw form, without copying its text: header lines and the
  // blank line, then the text.
  const std::string head = message::Raw(message::Header(), m.body.header, "");
  const std::string_view plaintext[] = {head, m.body.text};
  StatusOr<DerPieces> der = EnvelopeDER(plaintext, cert, buffers);
  if (!der.ok())
    return msg::Errorf(msg::M2154, m.filename, m.MessageID(), der.status());
  // Nothing can fail from here on. The plaintext goes before the base64
  // text is made, so that a large message is held at most twice over (its
  // ciphertext and its base64 text) beside the reader's copy.
  const size_t plaintext_size = head.size() + m.body.text.size();
  m.body = message::Body();
  m.body = EnvelopedBody(*der);
  buffers->Trim(kMaxKeptBuffer);
  // The process keeps freed blocks for reuse; the plaintext and buffers of a
  // message far beyond the usual size would add their pages to the peak of
  // the upload that follows.
  if (plaintext_size > kMaxKeptBuffer) {
    ::qcm::platform::allocator::ReleaseFreeMemory();
  }
  return Status();
}

}  // namespace qcm::migrate::encrypter
