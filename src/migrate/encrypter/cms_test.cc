/*
 * Tests the CMS envelope from two independent sides: a small DER reader checks the encoding field
 * by field, and OpenSSL, in process and through its command where that is installed, decrypts it
 * back to the plaintext. ReadTlv splits off one element, StrictDER and Children build on it, and
 * ExpectEnvelopeStructure walks the whole ContentInfo with them. DecodeBase64Lines undoes the body
 * part's transfer encoding under its line rules. The envelope tests share one RSA identity made
 * once for the suite, and the rest covers certificate parsing and the choice of the first PEM
 * block.
 */
#include "migrate/encrypter/cms.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "migrate/encrypter/testing_certs.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::encrypter {
namespace {

using testing::KeyKind;
using testing::MakeIdentity;
using testing::TestIdentity;

// One DER element; parsing refuses everything that is BER but not DER in its
// length form (indefinite or non-minimal lengths).
struct Tlv {
  unsigned char tag = 0;
  std::string_view content;
  std::string_view whole;
};

// Takes one element off the front of `in`. On failure `in` stays where it was, though `out.tag`
// may already be set. Example: 04 82 01 00 has n = 2, so len becomes 256 and head 4.
bool ReadTlv(std::string_view& in, Tlv& out) {
  if (in.size() < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  out.tag = p[0];
  if ((out.tag & 0x1f) == 0x1f) return false;  // no high tag numbers here
  size_t len = p[1];
  size_t head = 2;
  if (len == 0x80) return false;  // indefinite length: BER only
  if (len > 0x80) {
    const size_t n = len & 0x7f;
    // A first length byte of zero means fewer bytes would do, which DER forbids. Four length bytes
    // are enough for test data and keep the shifts below within 32 bits.
    if (n > 4 || in.size() < 2 + n || p[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    if (len < 0x80) return false;  // long form where the short one fits
    head += n;
  }
  // The checks above guarantee head <= in.size(), so the subtraction cannot wrap, whereas head +
  // len is not yet known to fit the input.
  if (in.size() - head < len) return false;
  out.content = in.substr(head, len);
  out.whole = in.substr(0, head + len);
  in.remove_prefix(head + len);
  return true;
}

// Every element, recursively, in DER length form, and no constructed string.
bool StrictDER(std::string_view in) {
  while (!in.empty()) {
    Tlv t;
    if (!ReadTlv(in, t)) return false;
    if (t.tag == 0x24) return false;  // constructed OCTET STRING
    // Bit 0x20 marks a constructed element, whose content is again a run of elements. Primitive
    // content, such as the ciphertext under tag 0x80, is opaque bytes and must not be parsed.
    if ((t.tag & 0x20) && !StrictDER(t.content)) return false;
  }
  return true;
}

// Stops without an error at the first malformed element, so a caller relies on an earlier
// StrictDER pass and on checking the number of children.
std::vector<Tlv> Children(std::string_view content) {
  std::vector<Tlv> out;
  Tlv t;
  while (!content.empty() && ReadTlv(content, t)) out.push_back(t);
  return out;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const char kOidEnvelopedData[] = "2a864886f70d010703";
const char kOidData[] = "2a864886f70d010701";
const char kOidRsaEncryption[] = "2a864886f70d010101";
const char kOidAes256Cbc[] = "60864801650304012a";

std::string DerOf(X509_NAME* name) {
  unsigned char* p = nullptr;
  const int len = i2d_X509_NAME(name, &p);
  std::string out(reinterpret_cast<char*>(p), len);
  OPENSSL_free(p);
  return out;
}

std::string DerOf(const ASN1_INTEGER* serial) {
  unsigned char* p = nullptr;
  const int len = i2d_ASN1_INTEGER(serial, &p);
  std::string out(reinterpret_cast<char*>(p), len);
  OPENSSL_free(p);
  return out;
}

// Checks the ContentInfo field by field against what the recipient needs.
void ExpectEnvelopeStructure(std::string_view der, const Certificate& cert) {
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its decryption
  // check. Strictness comes first since Children hides malformed input.
  ASSERT_TRUE(StrictDER(der));
  std::string_view in = der;
  Tlv ci;
  ASSERT_TRUE(ReadTlv(in, ci));
  EXPECT_TRUE(in.empty()) << "bytes after the ContentInfo";
  auto ci_parts = Children(ci.content);
  ASSERT_EQ(ci_parts.size(), 2u);
  EXPECT_EQ(Hex(ci_parts[0].content), kOidEnvelopedData);
  ASSERT_EQ(ci_parts[1].tag, 0xa0);
  auto env = Children(ci_parts[1].content);
  ASSERT_EQ(env.size(), 1u);
  auto ed = Children(env[0].content);
  ASSERT_EQ(ed.size(), 3u)
      << "version, recipientInfos, encryptedContentInfo only";
  EXPECT_EQ(Hex(ed[0].whole), "020100") << "EnvelopedData version 0";
  ASSERT_EQ(ed[1].tag, 0x31);
  auto ris = Children(ed[1].content);
  ASSERT_EQ(ris.size(), 1u);
  ASSERT_EQ(ris[0].tag, 0x30) << "a key-transport recipient";
  auto ktri = Children(ris[0].content);
  ASSERT_EQ(ktri.size(), 4u);
  EXPECT_EQ(Hex(ktri[0].whole), "020100")
      << "issuerAndSerialNumber recipient, version 0";
  ASSERT_EQ(ktri[1].tag, 0x30);
  auto ias = Children(ktri[1].content);
  ASSERT_EQ(ias.size(), 2u);
  // Compared with tag and length included, because DerOf returns complete encodings. The recipient
  // finds its entry by this pair, so both must match the certificate byte for byte.
  EXPECT_EQ(ias[0].whole, DerOf(X509_get_issuer_name(cert.get())));
  EXPECT_EQ(ias[1].whole, DerOf(X509_get0_serialNumber(cert.get())));
  auto kea = Children(ktri[2].content);
  ASSERT_GE(kea.size(), 1u);
  EXPECT_EQ(Hex(kea[0].content), kOidRsaEncryption);
  EXPECT_EQ(ktri[3].tag, 0x04);
  EXPECT_EQ(ktri[3].content.size(), 256u)
      << "the key under the 2048-bit RSA key";
  auto eci = Children(ed[2].content);
  ASSERT_EQ(eci.size(), 3u);
  EXPECT_EQ(Hex(eci[0].content), kOidData);
  auto cea = Children(eci[1].content);
  ASSERT_EQ(cea.size(), 2u);
  EXPECT_EQ(Hex(cea[0].content), kOidAes256Cbc);
  EXPECT_EQ(cea[1].tag, 0x04);
  EXPECT_EQ(cea[1].content.size(), 16u) << "the IV as the algorithm parameter";
  EXPECT_EQ(eci[2].tag, 0x80) << "encryptedContent as one primitive [0]";
  // CBC padding adds 1 to 16 bytes, so the ciphertext is a whole number of blocks and even an
  // empty plaintext gives 16 bytes.
  EXPECT_EQ(eci[2].content.size() % 16, 0u);
  EXPECT_GT(eci[2].content.size(), 0u);
}

// Joins the lines, then decodes the result in one call, checking on the way that every line but
// the last is exactly 76 characters. A failed line check does not stop it, so a bad layout is
// reported along with whatever the decoding gives.
std::string DecodeBase64Lines(const std::string& text) {
  std::string joined;
  size_t pos = 0;
  while (true) {
    const size_t end = text.find("\r\n", pos);
    const std::string line =
        text.substr(pos, end == std::string::npos ? end : end - pos);
    EXPECT_LE(line.size(), 76u);
    if (end != std::string::npos) {
      EXPECT_EQ(line.size(), 76u) << "only the last line is short";
    }
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    joined += line;
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  std::string out(joined.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(joined.data()),
                      static_cast<int>(joined.size()));
  EXPECT_GE(n, 0);
  out.resize(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (joined.size() >= 1 && joined.back() == '=') out.pop_back();
  // Two padding characters mean two extra zero bytes: "eA==" decodes to three bytes, and the two
  // pops leave the single "x".
  if (joined.size() >= 2 && joined[joined.size() - 2] == '=') out.pop_back();
  return out;
}

std::string DecryptInProcess(std::string_view der, const TestIdentity& id) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms =
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cms, nullptr);
  if (cms == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  const int ok =
      CMS_decrypt(cms, id.key.get(), id.cert.get(), nullptr, out, CMS_BINARY);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string plain(data, static_cast<size_t>(len));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return plain;
}

// Owns a fresh directory and removes it with its contents at scope exit; the error_code overload
// keeps a failed removal from throwing out of the destructor.
class TempDir {
 public:
  TempDir() : path_(::qcm::util::testutil::MakeTempDir()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path() const { return path_; }
  void Write(const std::string& name, std::string_view data) const {
    std::ofstream(path_ / name, std::ios::binary)
        .write(data.data(), data.size());
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

bool HaveOpensslCommand() {
  return std::system("openssl version >/dev/null 2>&1") == 0;
}

// Generates the RSA key pair once for the suite, as key generation is slow; the tests read it and
// never change it. The serial number is 2^128 + 1, too wide for a 64-bit or 128-bit integer, which
// exercises the decimal conversion.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestIdentity(
        MakeIdentity(KeyKind::kRsa2048, "owner@example.com",
                     "340282366920938463463374607431768211457"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    rsa_ = nullptr;
  }
  static TestIdentity* rsa_;
};
TestIdentity* EnvelopeTest::rsa_ = nullptr;

TEST_F(EnvelopeTest, RoundTripGivesTheBodyRawFormExactly) {
  struct Case {
    const char* name;
    message::Body body;
  };
  std::string eight_bit;
  for (int i = 0; i < 256; ++i) eight_bit += static_cast<char>(i);
  std::vector<Case> cases;
  cases.push_back({"empty body", {}});
  {
    message::Body b;
    b.header.Set("Content-Type", "text/plain; charset=utf-8");
    b.header.Set("Content-Transfer-Encoding", "8bit");
    b.text = "line one\nline two\n\nno CR here\rlone CR\n";
    cases.push_back({"bare LF and lone CR", b});
  }
  {
    message::Body b;
    b.header.Set("Content-Type", "application/octet-stream");
    // The explicit length 6 keeps the NUL bytes, at which a plain C string would end.
    b.text = std::string("a\0b\0\0c", 6) + eight_bit + "\r\n.\r\nFrom x\n";
    cases.push_back({"NUL and 8-bit bytes", b});
  }
  {
    message::Body b;
    b.text = std::string(100000, '\n');
    cases.push_back({"many bare LF", b});
  }
  const bool cli = HaveOpensslCommand();
  TempDir dir;
  dir.Write("cert.pem", rsa_->cert_pem);
  dir.Write("key.pem", rsa_->key_pem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = c.body.Raw();
    auto der = EnvelopeDER(raw, rsa_->cert);
    ASSERT_TRUE(der.ok()) << der.status().Text();
    const message::Body enc = EnvelopedBody(*der);
    EXPECT_EQ(DecodeBase64Lines(enc.text), *der);
    ExpectEnvelopeStructure(*der, rsa_->cert);
    EXPECT_EQ(DecryptInProcess(*der, *rsa_), raw);
    if (cli) {
      dir.Write("msg.der", *der);
      // Without this a file left by the previous case could be taken for this case's output.
      std::remove((dir.path() / "out").c_str());
      const std::string cmd = "openssl cms -decrypt -binary -inform DER -in '" +
                              (dir.path() / "msg.der").string() + "' -recip '" +
                              (dir.path() / "cert.pem").string() +
                              "' -inkey '" + (dir.path() / "key.pem").string() +
                              "' -out '" + (dir.path() / "out").string() +
                              "' 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(dir.Read("out"), raw);
    }
  }
  if (!cli) GTEST_SKIP() << "no openssl command; checked in process only";
}

// Reused buffers hold the bytes of the message before: a larger one, then a
// smaller one, then one just too large for the kept ciphertext buffer.
TEST_F(EnvelopeTest, ReusedBuffersGiveWholeEnvelopesOfEachMessage) {
  // With the 13 bytes of the first part the plaintexts are 300013, 18, 300030 and 13 bytes long,
  // and padding makes that 300016, 32, 300032 and 16. The third ciphertext is thus one block
  // longer than the first.
  const std::string texts[] = {std::string(300000, 'a'), "short",
                               std::string(300017, 'b'), ""};
  EnvelopeBuffers buffers;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const std::string_view parts[] = {"X-Head: 1\r\n\r\n", text};
    auto pieces = EnvelopeDER(parts, rsa_->cert, &buffers);
    ASSERT_TRUE(pieces.ok()) << pieces.status().Text();
    const std::string der = std::string(pieces->head) + std::string(pieces->tail);
    ExpectEnvelopeStructure(der, rsa_->cert);
    EXPECT_EQ(DecryptInProcess(der, *rsa_), "X-Head: 1\r\n\r\n" + text);
    // Base64 works in groups of three bytes, so where the head does not end on such a group, the
    // two-piece form must carry bytes across the seam to match the joined one.
    EXPECT_EQ(EnvelopedBody(*pieces).text, EnvelopedBody(der).text);
  }
  // Trimming to 0 frees what the loop left, so this encryption starts from no buffers; the empty
  // span also covers a plaintext without any part.
  buffers.Trim(0);
  auto pieces =
      EnvelopeDER(std::span<const std::string_view>(), rsa_->cert, &buffers);
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(DecryptInProcess(
                std::string(pieces->head) + std::string(pieces->tail), *rsa_),
            "");
}

TEST_F(EnvelopeTest, EveryEncryptionHasItsOwnKey) {
  auto a = EnvelopeDER("same text", rsa_->cert);
  auto b = EnvelopeDER("same text", rsa_->cert);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(EnvelopeTest, EncryptedBodyHeaderHasExactlyThreeFields) {
  const message::Body enc = EnvelopedBody("x");
  const message::Header::Map want = {
      {"Content-Disposition", {"attachment; filename=smime.p7m"}},
      {"Content-Transfer-Encoding", {"base64"}},
      {"Content-Type",
       {"application/pkcs7-mime; name=smime.p7m; smime-type=enveloped-data"}},
  };
  EXPECT_EQ(enc.header.fields(), want);
  EXPECT_EQ(enc.text, "eA==");
  // 57 bytes fill one 76-character line exactly, with no break after it.
  EXPECT_EQ(EnvelopedBody(std::string(57, '\xff')).text, std::string(76, '/'));
  // One byte more starts a second line: 0xff splits into 111111 and 110000, which are '/' and 'w',
  // and two padding characters fill the group.
  EXPECT_EQ(EnvelopedBody(std::string(58, '\xff')).text,
            std::string(76, '/') + "\r\n/w==");
}

TEST_F(EnvelopeTest, NonRsaCertificateIsRefused) {
  const TestIdentity ec = MakeIdentity(KeyKind::kEcP256, "ec@example.com", "7");
  auto der = EnvelopeDER("text", ec.cert);
  ASSERT_FALSE(der.ok());
  EXPECT_EQ(der.status().Text(),
            "the certificate's public key is not an RSA key");
  // The error is returned as a status, so nothing may stay in OpenSSL's per-thread queue, where a
  // later call's check could mistake it for its own.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(EnvelopeTest, CertificateNamesAndSerial) {
  EXPECT_EQ(rsa_->cert.Subject(), "CN=owner@example.com,O=Example Org");
  EXPECT_EQ(rsa_->cert.Issuer(), "CN=owner@example.com,O=Example Org");
  EXPECT_EQ(rsa_->cert.SerialNumber(),
            "340282366920938463463374607431768211457");
  EXPECT_EQ(Certificate().SerialNumber(), "<nil>");
}

TEST(CertificateTest, MalformedDERIsAnError) {
  const TestIdentity id = MakeIdentity(KeyKind::kEcP256, "a@example.com", "1");
  auto block = DecodeFirstPEM(id.cert_pem);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(Certificate::ParseDER(block->bytes).ok());
  struct Case {
    const char* name;
    std::string der;
  };
  // Truncation leaves the outer length one byte beyond the input. The extra byte lies after a
  // complete certificate, so it shows up only if the place where parsing stopped is compared with
  // the end.
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a certificate"},
      {"truncated", block->bytes.substr(0, block->bytes.size() - 1)},
      {"trailing data", block->bytes + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = Certificate::ParseDER(c.der);
    ASSERT_FALSE(cert.ok());
    EXPECT_FALSE(cert.status().Text().empty());
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left dirty";
  }
}

TEST(PemTest, FirstBlockOnly) {
  const TestIdentity id = MakeIdentity(KeyKind::kEcP256, "a@example.com", "1");
  struct Case {
    const char* name;
    std::string text;
    const char* type;  // null: no block
  };
  // The decoder reports whichever block is first and does not look for a certificate, hence
  // PRIVATE KEY in the third case; refusing that type is left to its caller.
  const Case cases[] = {
      {"certificate", id.cert_pem, "CERTIFICATE"},
      {"text before and a key after",
       "chain follows\n" + id.cert_pem + id.key_pem, "CERTIFICATE"},
      {"key first", id.key_pem + id.cert_pem, "PRIVATE KEY"},
      {"empty", "", nullptr},
      {"no block", "hello\nworld\n", nullptr},
      {"unterminated", "-----BEGIN CERTIFICATE-----\nAAAA\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = DecodeFirstPEM(c.text);
    if (c.type == nullptr) {
      EXPECT_FALSE(block.has_value());
    } else {
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(block->type, c.type);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace qcm::migrate::encrypter
