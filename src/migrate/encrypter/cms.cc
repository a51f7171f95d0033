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

// Appends a DER tag and definite length.
void AppendDerHeader(unsigned char tag, size_t len, std::string* out) {
  out->push_back(static_cast<char>(tag));
  if (len < 0x80) {
    out->push_back(static_cast<char>(len));
    return;
  }
  unsigned char bytes[sizeof(size_t)];
  int n = 0;
  for (size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<unsigned char>(v);
  out->push_back(static_cast<char>(0x80 | n));
  while (n > 0) out->push_back(static_cast<char>(bytes[--n]));
}

// Splits the DER element at the start of `in` into its tag, its content and
// the bytes after it; false when it is not a well-formed definite-length
// element.
bool SplitElement(std::string_view in, unsigned char* tag,
                  std::string_view* content, std::string_view* rest) {
  if (in.size() < 2) return false;
  *tag = static_cast<unsigned char>(in[0]);
  size_t len = static_cast<unsigned char>(in[1]);
  size_t pos = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > sizeof(size_t) || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      len = len << 8 | static_cast<unsigned char>(in[2 + i]);
    }
    pos += n;
  }
  if (in.size() - pos < len) return false;
  *content = in.substr(pos, len);
  *rest = in.substr(pos + len);
  return true;
}

// Appends to `out` the element `el` as it reads when its last descendant
// `depth` levels down (following last children) gets `tail_header` and
// `tail_size` more bytes appended, up to and including `tail_header`: the
// bytes before the tail. False when `el` is not as expected.
bool ExtendLastChild(std::string_view el, int depth,
                     std::string_view tail_header, size_t tail_size,
                     std::string* out) {
  unsigned char tag = 0;
  std::string_view content, rest;
  if (!SplitElement(el, &tag, &content, &rest) || !rest.empty()) return false;
  std::string inner;
  if (depth == 0) {
    inner.assign(content);
    inner.append(tail_header);
  } else {
    std::string_view last, walk = content;
    while (!walk.empty()) {
      unsigned char child_tag = 0;
      std::string_view child_content, after;
      if (!SplitElement(walk, &child_tag, &child_content, &after)) return false;
      last = walk.substr(0, walk.size() - after.size());
      walk = after;
    }
    if (last.empty()) return false;
    inner.assign(content.substr(0, content.size() - last.size()));
    if (!ExtendLastChild(last, depth - 1, tail_header, tail_size, &inner))
      return false;
  }
  AppendDerHeader(tag, inner.size() + tail_size, out);
  out->append(inner);
  return true;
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
  ASSIGN_OR_RETURN(DerPieces der, EnvelopeDER(parts, cert, &buffers));
  std::string out(der.head);
  out.append(der.tail);
  return out;
}

EnvelopeBuffers::~EnvelopeBuffers() { OPENSSL_free(ciphertext_); }

void EnvelopeBuffers::Trim(size_t keep) {
  if (der_.capacity() > keep) std::string().swap(der_);
  if (ciphertext_size_ > keep) {
    OPENSSL_free(ciphertext_);
    ciphertext_ = nullptr;
    ciphertext_size_ = 0;
  }
}

StatusOr<DerPieces> EnvelopeDER(std::span<const std::string_view> parts,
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

  // The ciphertext is the last element of the DER, so the encoding is
  // everything before it (the structure without its optional content, with
  // the enclosing lengths grown by the content element) and then the
  // ciphertext where it lies: no copy of a large message.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content == nullptr || *content == nullptr ||
      (*content)->data != reinterpret_cast<unsigned char*>(ciphertext)) {
    return Status::New("CMS encryption failed: content not where written");
  }
  const std::string_view tail(ciphertext,
                              static_cast<size_t>((*content)->length));
  const int len = i2d_CMS_ContentInfo(cms.get(), nullptr);
  ASN1_OCTET_STRING* const held = std::exchange(*content, nullptr);
  unsigned char* bare = nullptr;
  const int bare_len = i2d_CMS_ContentInfo(cms.get(), &bare);
  *content = held;
  std::unique_ptr<unsigned char, OpensslFree> bare_owner(bare);
  // Once the content is set, the structure holds the buffer and the memory
  // BIO has let go of it (it would free it otherwise). The fields are cleared
  // by hand: ASN1_STRING_set0 would free the buffer.
  held->data = nullptr;
  held->length = 0;
  buffers->ciphertext_ = ciphertext;
  buffers->ciphertext_size_ = ciphertext_size;
  if (len <= 0 || bare_len <= 0) return OpenSslError("CMS encoding failed");

  std::string content_header;
  AppendDerHeader(0x80, tail.size(), &content_header);
  std::string& head = buffers->der_;
  head.clear();
  // ContentInfo > [0] > EnvelopedData > EncryptedContentInfo.
  if (!ExtendLastChild(
          std::string_view(reinterpret_cast<const char*>(bare),
                           static_cast<size_t>(bare_len)),
          3, content_header, tail.size(), &head) ||
      head.size() + tail.size() != static_cast<size_t>(len)) {
    return Status::New("CMS encoding failed: unexpected structure");
  }
  return DerPieces{head, tail};
}

message::Body EnvelopedBody(std::string_view der) {
  return EnvelopedBody(DerPieces{der, {}});
}

message::Body EnvelopedBody(const DerPieces& der) {
  message::Body body;
  body.header.Set("Content-Type", kContentType);
  body.header.Set("Content-Disposition", kContentDisposition);
  body.header.Set("Content-Transfer-Encoding", "base64");

  body.text.reserve(fixedwidth::Base64LinesSize(der.size(), 76, "\r\n") +
                    kEnvelopeHeadRoom);
  if (der.tail.empty()) {
    fixedwidth::AppendBase64Lines(der.head, 76, "\r\n", &body.text);
    return body;
  }
  // The head with enough of the tail to fill its last line: both then end
  // on a line boundary and their lines join with one break.
  constexpr size_t kLineBytes = 57;
  std::string_view tail = der.tail;
  const size_t fill = (kLineBytes - der.head.size() % kLineBytes) % kLineBytes;
  std::string head(der.head);
  const size_t take = std::min(fill, tail.size());
  head.append(tail.substr(0, take));
  tail.remove_prefix(take);
  fixedwidth::AppendBase64Lines(head, 76, "\r\n", &body.text);
  if (!tail.empty()) {
    if (!head.empty()) body.text.append("\r\n");
    fixedwidth::AppendBase64Lines(tail, 76, "\r\n", &body.text);
  }
  return body;
}

}  // namespace qcm::migrate::encrypter
