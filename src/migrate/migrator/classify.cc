/*
 * Decides from a body's header fields, and then from the CMS structure inside it, whether it is
 * already encrypted or signed. classifyBody checks the fields first, decodes the base64 text,
 * parses the DER and hands the result to classifyEnvelope. For signed data that function calls
 * classifyBody again on the message inside, so encryption under a signature is still found.
 * Failures are logged and turned into a result, not returned as errors; Migrate leaves a message
 * alone only on kEnveloped.
 */
#include "migrate/migrator/classify.h"

#include <openssl/cms.h>
#include <openssl/objects.h>

#include <memory>

#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/message/message.h"
#include "util/gofmt/format.h"
#include "util/mail/mediatype.h"
#include "util/mail/message.h"

namespace qcm::migrate::migrator {
namespace {

namespace msg = ::qcm::apps::security::cse::decrypter::msg;

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct CmsDeleter {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

// Borrows `cms`; the caller keeps ownership. `file` and `message_id` are passed down so that
// warnings about an inner message still name the outer one.
smimeType classifyEnvelope(CMS_ContentInfo* cms, std::string_view file,
                           std::string_view message_id) {
  // Decide by the structure's content type. OpenSSL hands out the
  // ciphertext of enveloped data as its "content", so the presence of
  // content alone cannot tell an encrypted message from a signed one.
  int type = OBJ_obj2nid(CMS_get0_type(cms));
  if (type == NID_pkcs7_enveloped || type == NID_id_smime_ct_authEnvelopedData) {
    return smimeType::kEnveloped;
  }
  if (type != NID_pkcs7_signed) return smimeType::kSigned;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) {
    // Signed data without content (certificates only): nothing inside to
    // look at, so it is migrated as a signed message.
    return smimeType::kSigned;
  }
  // This view points into memory owned by `cms`, so it must not outlive it. The length is explicit
  // because the content may hold NUL bytes.
  std::string_view inner(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                         static_cast<size_t>(ASN1_STRING_length(*content)));
  auto parsed = util::mail::ReadMessage(inner);
  if (!parsed.ok()) {
    // The parser's error quotes archive bytes.
    msg::Warningf(msg::M730, file, Status::New(message::EscapeBytes(parsed.status().Text())));
    return smimeType::kSigned;
  }
  smimeType t = classifyBody(parsed->header, parsed->body, file, message_id);
  // Only an encrypted inner message changes the outcome: a signed text/plain message gives
  // kNotSMIME inside and kSigned here.
  return t == smimeType::kEnveloped ? smimeType::kEnveloped : smimeType::kSigned;
}

}  // namespace

StatusOr<std::string> DecodeBase64Lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;     // sextets in acc
  int pad = 0;   // '=' seen
  size_t pos = 0;  // offset in the filtered input
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    // With "QQ==", n is 2 and both '=' are accepted; a third finds n + pad at 4 and fails. The
    // leftover sextets stay in acc until the loop ends.
    if (c == '=') {
      // Padding may only complete the last quantum.
      if (n < 2 || n + pad >= 4) return fmt::Errorf("illegal base64 data at input byte %d", pos);
      ++pad;
      ++pos;
      continue;
    }
    int v = Base64Value(c);
    // Once padding is seen no further data is accepted, so two padded blocks cannot simply be
    // joined.
    if (v < 0 || pad > 0) return fmt::Errorf("illegal base64 data at input byte %d", pos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
    ++pos;
  }
  if (pad > 0) {
    if (n + pad != 4) return fmt::Errorf("illegal base64 data at input byte %d", pos);
    // Two sextets hold 12 bits, of which the low 4 are filler: "QQ==" gives 1040, and 1040 >> 4 is
    // 65, 'A'. Three hold 18 bits with 2 of filler, hence the shifts by 10 and 2.
    if (n == 2) {
      out += static_cast<char>(acc >> 4);
    } else {
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xFF);
    }
  } else if (n != 0) {
    // Points at the start of the incomplete quantum: "QUJDRA" ends with pos 6 and n 2, so the
    // error names byte 4.
    return fmt::Errorf("illegal base64 data at input byte %d", pos - n);
  }
  return out;
}

smimeType classifyBody(const util::mail::Header& header, std::string_view text,
                       std::string_view file, std::string_view message_id) {
  auto ct = util::mail::ParseMediaType(header.Get("Content-Type"));
  if (!ct.ok()) {
    msg::Warningf(msg::M2170, file, message_id, ct.status());
    return smimeType::kUnclassified;
  }
  if (ct->type == "multipart/signed") return smimeType::kSigned;
  if (ct->type != "application/pkcs7-mime" && ct->type != "application/x-pkcs7-mime") {
    return smimeType::kNotSMIME;
  }
  auto cd = util::mail::ParseMediaType(header.Get("Content-Disposition"));
  if (!cd.ok()) {
    msg::Warningf(msg::M2171, file, message_id, cd.status());
    return smimeType::kUnclassified;
  }
  if (cd->type != "attachment") {
    msg::Warningf(msg::M2172, cd->type, file, message_id);
    return smimeType::kUnclassified;
  }
  std::string cte = header.Get("Content-Transfer-Encoding");
  // The comparison is case-sensitive: "BASE64" ends as kUnclassified even when the text would
  // decode.
  if (cte != "base64") {
    msg::Warningf(msg::M2173, cte, file, message_id);
    return smimeType::kUnclassified;
  }
  auto der = DecodeBase64Lines(text);
  if (!der.ok()) {
    msg::Warningf(msg::M1134, der.status());
    return smimeType::kUnclassified;
  }
  // d2i_CMS_ContentInfo advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size())));
  if (!cms) {
    msg::Warningf(msg::M732, file, Status::New("asn1: structure error: not a CMS content info"));
    return smimeType::kUnclassified;
  }
  return classifyEnvelope(cms.get(), file, message_id);
}

}  // namespace qcm::migrate::migrator
