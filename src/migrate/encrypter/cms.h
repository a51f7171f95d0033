// The cryptographic core of the encrypter: certificates, PEM decoding, CMS
// enveloped data and the layout of the encrypted body part.
//
// Everything here is stateless apart from OpenSSL's process-wide random
// generator, and safe to call from any thread.
#ifndef QCM_MIGRATE_ENCRYPTER_CMS_H_
#define QCM_MIGRATE_ENCRYPTER_CMS_H_

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "migrate/message/message.h"
#include "util/task/status/status.h"

namespace qcm::migrate::encrypter {

// A parsed X.509 certificate. Copies share the same immutable certificate.
class Certificate {
 public:
  Certificate() = default;

  // Parses one DER certificate; trailing bytes are an error. The error's
  // text is the parser's.
  static StatusOr<Certificate> ParseDER(std::string_view der);

  // The certificate; null for a default-constructed Certificate.
  X509* get() const { return x509_.get(); }
  // Subject and issuer as RFC 2253 distinguished-name strings.
  std::string Subject() const;
  std::string Issuer() const;
  // The serial number in decimal, or "<nil>" when there is none.
  std::string SerialNumber() const;

 private:
  std::shared_ptr<X509> x509_;
};

// One decoded PEM block.
struct PemBlock {
  std::string type;   // the word(s) after "-----BEGIN "
  std::string bytes;  // the decoded content
};

// The first PEM block of `text`; text before it and blocks after it are
// ignored. nullopt when there is no well-formed block.
std::optional<PemBlock> DecodeFirstPEM(std::string_view text);

// `plaintext` as a DER CMS ContentInfo of type id-envelopedData for `cert`:
// EnvelopedData version 0 with one key-transport recipient named by issuer
// and serial number, the content key under RSAES-PKCS1-v1_5, the content
// (id-data, bytes unchanged) under AES-256-CBC with a fresh random key and IV.
// Fails when the certificate's key is not RSA (no other key type can take a
// transported key) or when the library fails.
StatusOr<std::string> EnvelopeDER(std::string_view plaintext,
                                  const Certificate& cert);
// The same for the plaintext made of `parts` in order, which saves joining
// them (a large body and its small header).
StatusOr<std::string> EnvelopeDER(std::span<const std::string_view> parts,
                                  const Certificate& cert);

// A DER encoding in two pieces: `head`, then `tail`.
struct DerPieces {
  std::string_view head;
  std::string_view tail;
  size_t size() const { return head.size() + tail.size(); }
};

// The large buffers of one encryption (the ciphertext and the DER), kept for
// the next one so that one message after another reuses warm pages instead of
// faulting in fresh ones. Belongs to one task.
class EnvelopeBuffers {
 public:
  EnvelopeBuffers() = default;
  ~EnvelopeBuffers();
  EnvelopeBuffers(const EnvelopeBuffers&) = delete;
  EnvelopeBuffers& operator=(const EnvelopeBuffers&) = delete;

  // Frees the buffers larger than `keep` bytes, so that a rare huge message
  // does not pin its size for the rest of the run.
  void Trim(size_t keep);

 private:
  friend StatusOr<DerPieces> EnvelopeDER(
      std::span<const std::string_view> parts, const Certificate& cert,
      EnvelopeBuffers* buffers);

  std::string der_;             // grows, never shrinks but by Trim
  char* ciphertext_ = nullptr;  // from OPENSSL_malloc, for the library
  size_t ciphertext_size_ = 0;
};

// The same with `*buffers` reused; returns the DER as views into them, valid
// until their next use: the ciphertext, which ends the encoding, stays where
// it was written, and the head is everything before it.
StatusOr<DerPieces> EnvelopeDER(std::span<const std::string_view> parts,
                                const Certificate& cert,
                                EnvelopeBuffers* buffers);

// The body part that carries `der`: the header fields Content-Type
// "application/pkcs7-mime; name=smime.p7m; smime-type=enveloped-data",
// Content-Disposition "attachment; filename=smime.p7m" and
// Content-Transfer-Encoding "base64", and as text the base64 of `der` in
// lines of 76 characters joined by CR LF, with no break after the last.
// The text has room to spare for a message header in front of it, so that
// the upload can put the message's header lines there in place.
message::Body EnvelopedBody(std::string_view der);
message::Body EnvelopedBody(const DerPieces& der);

// The spare room of EnvelopedBody's text.
inline constexpr size_t kEnvelopeHeadRoom = 16 * 1024;

}  // namespace qcm::migrate::encrypter

#endif  // QCM_MIGRATE_ENCRYPTER_CMS_H_
