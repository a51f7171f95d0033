#include "migrate/encrypter/cms.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "apps/security/cse/fixedwidth/fixedwidth.h"

namespace qcm::migrate::encrypter {
namespace {

namespace fixedwidth = ::qcm::apps::security::cse::fixedwidth;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The reason of the oldest error on OpenSSL's queue of this thread, behind
// `what`; empties the queue so later calls start clean.
Status OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Status::New(what);
  const char* reason = ERR_reason_error_string(code);
  std::string text(what);
  text += ": ";
  text += reason != nullptr ? reason : "unknown library error";
  return Status::New(std::move(text));
}

std::string NameString(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  // RFC 2253 order and escaping, but UTF-8 kept as it is.
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

constexpr char kContentType[] =
    "application/pkcs7-mime; name=smime.p7m; smime-type=enveloped-data";
constexpr char kContentDisposition[] = "attachment; filename=smime.p7m";

}  // namespace

StatusOr<Certificate> Certificate::ParseDER(std::string_view der) {
  if (der.size() > LONG_MAX) return Status::New("x509: certificate too large");
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSslError("x509: malformed certificate");
  Certificate cert;
  cert.x509_.reset(x, X509_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Status::New("x509: trailing data");
  }
  return cert;
}

std::string Certificate::Subject() const {
  return x509_ ? NameString(X509_get_subject_name(x509_.get())) : "";
}

std::string Certificate::Issuer() const {
  return x509_ ? NameString(X509_get_issuer_name(x509_.get())) : "";
}

std::string Certificate::SerialNumber() const {
  const ASN1_INTEGER* serial =
      x509_ ? X509_get0_serialNumber(x509_.get()) : nullptr;
  if (serial == nullptr) return "<nil>";
  std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) {
    ERR_clear_error();
    return "<nil>";
  }
  std::unique_ptr<char, OpensslFree> dec(BN_bn2dec(bn.get()));
  if (!dec) {
    ERR_clear_error();
    return "<nil>";
  }
  return dec.get();
}

std::optional<PemBlock> DecodeFirstPEM(std::string_view text) {
  if (text.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
  if (ok != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.type = name != nullptr ? name : "";
  block.bytes.assign(reinterpret_cast<const char*>(data),
                     len > 0 ? static_cast<size_t>(len) : 0);
  return block;
}

StatusOr<std::string> EnvelopeDER(std::string_view plaintext,
                                  const Certificate& cert) {
  const std::string_view parts[] = {plaintext};
  return EnvelopeDER(parts, cert);
}

StatusOr<std::string> EnvelopeDER(std::span<const std::string_view> parts,
                                  const Certificate& cert) {
  EnvelopeBuffers buffers;
  ASSIGN_OR_RETURN(std::string_view der, EnvelopeDER(parts, cert, &buffers));
  return std::string(der);
}

EnvelopeBuffers::~EnvelopeBuffers() { OPENSSL_free(ciphertext_); }

void EnvelopeBuffers::Trim(size_t keep) {
  if (der_.size() > keep) std::string().swap(der_);
  TrimCiphertext(keep);
}

void EnvelopeBuffers::TrimCiphertext(size_t keep) {
  if (ciphertext_size_ > keep) {
    OPENSSL_free(ciphertext_);
    ciphertext_ = nullptr;
    ciphertext_size_ = 0;
  }
}

StatusOr<std::string_view> EnvelopeDER(std::span<const std::string_view> parts,
                                       const Certificate& cert,
                                       EnvelopeBuffers* buffers) {
  if (cert.get() == nullptr) return Status::New("no recipient certificate");
  // Checked first: OpenSSL would quietly build a key-agreement recipient for
  // an EC key, which the recipient's key pair is not meant for.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) {
    return OpenSslError("the certificate's public key cannot be used");
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Status::New("the certificate's public key is not an RSA key");
  }
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total > static_cast<size_t>(INT_MAX) - 64) {
    return Status::New("message too large to encrypt");
  }

  std::unique_ptr<STACK_OF(X509), X509StackFree> recipients(sk_X509_new_null());
  if (!recipients || sk_X509_push(recipients.get(), cert.get()) == 0) {
    return OpenSslError("out of memory");
  }
  // CMS_BINARY: without it the library rewrites line ends to CR LF. No
  // CMS_STREAM: streaming output is indefinite-length BER, not DER.
  // CMS_PARTIAL: the content is written below, straight from the parts.
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(CMS_encrypt(
      recipients.get(), nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL));
  if (!cms) return OpenSslError("CMS encryption failed");

  // The ciphertext goes into a buffer big enough up front, so that the
  // memory BIO never regrows (copying and clearing) it. The memory BIO owns
  // it until the finished CMS structure takes it over; it is taken back from
  // there for the next message.
  std::unique_ptr<BIO, BioFree> sink(BIO_new(BIO_s_mem()));
  BUF_MEM* buf = BUF_MEM_new();
  if (!sink || buf == nullptr) {
    BUF_MEM_free(buf);
    return OpenSslError("out of memory");
  }
  if (buffers->ciphertext_ != nullptr &&
      buffers->ciphertext_size_ < total + 32) {
    OPENSSL_free(std::exchange(buffers->ciphertext_, nullptr));
  }
  if (buffers->ciphertext_ == nullptr) {
    buffers->ciphertext_ = static_cast<char*>(OPENSSL_malloc(total + 32));
    buffers->ciphertext_size_ = total + 32;
  }
  char* const ciphertext = std::exchange(buffers->ciphertext_, nullptr);
  const size_t ciphertext_size = buffers->ciphertext_size_;
  if (ciphertext == nullptr) {
    BUF_MEM_free(buf);
    return OpenSslError("out of memory");
  }
  buf->data = ciphertext;
  buf->max = ciphertext_size;
  BIO_set_mem_buf(sink.get(), buf, BIO_CLOSE);
  BIO* chain = CMS_dataInit(cms.get(), sink.get());
  if (chain == nullptr) return OpenSslError("CMS encryption failed");
  bool ok = true;
  for (std::string_view p : parts) {
    while (ok && !p.empty()) {
      const int n =
          BIO_write(chain, p.data(),
                    static_cast<int>(std::min<size_t>(p.size(), 1 << 20)));
      ok = n > 0;
      if (ok) p.remove_prefix(static_cast<size_t>(n));
    }
  }
  ok = ok && BIO_flush(chain) == 1 && CMS_dataFinal(cms.get(), chain) == 1;
  // Frees the cipher stage(s) in front of the sink, which is ours.
  while (chain != nullptr && chain != sink.get()) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
  if (!ok) return OpenSslError("CMS encryption failed");

  const int len = i2d_CMS_ContentInfo(cms.get(), nullptr);
  std::string& der = buffers->der_;
  if (len > 0 && der.size() < static_cast<size_t>(len)) {
    der.resize(static_cast<size_t>(len));
  }
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  const bool encoded = len > 0 && i2d_CMS_ContentInfo(cms.get(), &out) == len;
  // Once the content is set, the structure holds the buffer and the memory
  // BIO has let go of it (it would free it otherwise). The fields are cleared
  // by hand: ASN1_STRING_set0 would free the buffer.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content != nullptr && *content != nullptr &&
      (*content)->data == reinterpret_cast<unsigned char*>(ciphertext)) {
    (*content)->data = nullptr;
    (*content)->length = 0;
    buffers->ciphertext_ = ciphertext;
    buffers->ciphertext_size_ = ciphertext_size;
  }
  if (!encoded) return OpenSslError("CMS encoding failed");
  return std::string_view(der.data(), static_cast<size_t>(len));
}

message::Body EnvelopedBody(std::string_view der) {
  message::Body body;
  body.header.Set("Content-Type", kContentType);
  body.header.Set("Content-Disposition", kContentDisposition);
  body.header.Set("Content-Transfer-Encoding", "base64");

  body.text.reserve(fixedwidth::Base64LinesSize(der.size(), 76, "\r\n") +
                    kEnvelopeHeadRoom);
  fixedwidth::AppendBase64Lines(der, 76, "\r\n", &body.text);
  return body;
}

}  // namespace qcm::migrate::encrypter
