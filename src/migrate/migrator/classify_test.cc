/*
 * Runs classifyBody over bodies built from real CMS structures, made with a test certificate and
 * key. SMIMEBody wraps DER bytes in the S/MIME fields, and SignedDER produces the signed variants.
 * Most failing cases start from a valid encrypted body and alter one part, so that the result can
 * be traced to a single check.
 */
#include "migrate/migrator/classify.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include "base/korvane/korvane_testing.h"
#include "migrate/encrypter/cms.h"
#include "migrate/encrypter/testing_certs.h"

namespace qcm::migrate::migrator {
namespace {

namespace enc = ::qcm::migrate::encrypter;

// A CMS SignedData over `content`; detached (no content inside) when asked.
std::string SignedDER(const enc::testing::TestIdentity& id, std::string_view content,
                      bool detached) {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // CMS_BINARY keeps the content's bytes as they are, without the line-end translation OpenSSL
  // does for text.
  unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
  CMS_ContentInfo* cms = CMS_sign(id.cert.get(), id.key.get(), nullptr, in, flags);
  BIO_free(in);
  // A null pointer makes i2d_CMS_ContentInfo allocate the buffer, which must be copied before
  // OPENSSL_free releases it.
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  return out;
}

// A body in the S/MIME layout around `der`.
message::Body SMIMEBody(std::string_view der, std::string cte = "base64") {
  // `der` need not be encrypted data: signed structures and garbage go through here too. Changing
  // `cte` alters only the field, while the text stays base64.
  message::Body b = enc::EnvelopedBody(der);
  b.header.Set("Content-Transfer-Encoding", std::move(cte));
  return b;
}

TEST(ClassifyTest, Table) {
  base::korvane::BeginStartupForTest();
  static const auto id = enc::testing::MakeIdentity(enc::testing::KeyKind::kRsa2048,
                                                    "owner@example.com", "7");
  const std::string enveloped = *enc::EnvelopeDER("Content-Type: text/plain\r\n\r\nhi", id.cert);
  message::Body inner = SMIMEBody(enveloped);
  const std::string inner_message = inner.Raw();

  struct Case {
    const char* name;
    message::Body body;
    smimeType want;
  };
  message::Body plain;
  plain.header.Add("Content-Type", "text/plain");
  message::Body none;
  // The text stays empty: multipart/signed is decided by the Content-Type alone.
  message::Body multipart_signed;
  multipart_signed.header.Add("Content-Type",
                              "multipart/signed; protocol=\"application/pkcs7-signature\"; "
                              "micalg=sha-256; boundary=b");
  message::Body inline_disposition = SMIMEBody(enveloped);
  inline_disposition.header.Set("Content-Disposition", "inline");
  message::Body bad_base64 = SMIMEBody(enveloped);
  // Decoding stops at the space, offset 3, because only CR and LF are skipped.
  bad_base64.text = "not base64!";
  // Valid base64 around bytes that are not DER, so this case passes the decoder and fails in the
  // CMS parser.
  message::Body not_cms = SMIMEBody("garbage that is no DER");
  message::Body x_pkcs7 = SMIMEBody(enveloped);
  x_pkcs7.header.Set("Content-Type", "application/x-pkcs7-mime; smime-type=enveloped-data");

  // The signed rows cover the paths through classifyEnvelope: an inner message that is plain, one
  // that is encrypted, content that is absent, and content that ReadMessage rejects. Only the
  // encrypted one yields kEnveloped.
  const Case cases[] = {
      {"enveloped attachment", SMIMEBody(enveloped), smimeType::kEnveloped},
      {"x-pkcs7-mime", x_pkcs7, smimeType::kEnveloped},
      {"upper-case BASE64 is not trusted", SMIMEBody(enveloped, "BASE64"),
       smimeType::kUnclassified},
      {"no Content-Type", none, smimeType::kUnclassified},
      {"plain text", plain, smimeType::kNotSMIME},
      {"multipart/signed", multipart_signed, smimeType::kSigned},
      {"inline disposition", inline_disposition, smimeType::kUnclassified},
      {"bad base64", bad_base64, smimeType::kUnclassified},
      {"not CMS", not_cms, smimeType::kUnclassified},
      {"signed plain message", SMIMEBody(SignedDER(id, "Content-Type: text/plain\r\n\r\nhi", false)),
       smimeType::kSigned},
      {"signed wrapping enveloped", SMIMEBody(SignedDER(id, inner_message, false)),
       smimeType::kEnveloped},
      {"signed, certificates only", SMIMEBody(SignedDER(id, "x", true)), smimeType::kSigned},
      {"signed, inner not a message", SMIMEBody(SignedDER(id, " no header", false)),
       smimeType::kSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyBody(c.body.header, c.body.text, "f.mbox", "<id@x>"), c.want);
  }
}

}  // namespace
}  // namespace qcm::migrate::migrator
