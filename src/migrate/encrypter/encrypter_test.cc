/*
 * Runs the Encrypter against a key pair source held in memory and checks the codes, counters, log
 * text and messages that come out. TestMessage builds the input, FakeKeyPairs answers the
 * certificate fetch and counts the calls, and Decrypt opens the resulting body with the matching
 * private key. The counters and the captured log are shared by the tests in the process, so the
 * tests compare counter differences and drop earlier log text before they start.
 */
#include "migrate/encrypter/encrypter.h"

#include <openssl/cms.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/msg/msg_testing.h"
#include "gtest/gtest.h"
#include "migrate/encrypter/testing_certs.h"

namespace qcm::migrate::encrypter {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
using testing::KeyKind;
using testing::MakeIdentity;
using testing::TestIdentity;

using LogCapture = msg::TestLogCapture;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(LogCapture::Start("encrypter_test").ok()); }
};
// Initialising this global registers the environment before main starts the tests; GoogleTest
// takes ownership, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Serves key pairs from a table of PEM texts or errors, counting calls.
class FakeKeyPairs : public KeyPairSource {
 public:
  StatusOr<std::string> GetEncryptionKeyPairPEM(
      std::stop_token, const std::string& user) override {
    // Counted before the lookup, so failed fetches show up in the totals too.
    ++calls[user];
    if (user == "disabled@example.com") return msg::Errorf(msg::M2142, user);
    auto it = pem.find(user);
    if (it == pem.end())
      return msg::Errorf(msg::M2141, user, Status::New("404 Not Found"));
    return it->second;
  }
  std::map<std::string, std::string> pem;
  std::map<std::string, int> calls;
};

message::Message TestMessage(const std::string& owner,
                             const std::string& text) {
  message::Message m;
  m.filename = "archive.pst";
  m.owner = owner;
  m.header.Add("Message-ID", "<id1@example.com>");
  m.header.Add("Subject", "Quarterly numbers");
  m.header.Add("Date", "Mon, 2 Jan 2006 15:04:05 -0700");
  // The field appears twice so that the header comparison also covers repeated values and their
  // order.
  m.header.Add("Received", "from a");
  m.header.Add("Received", "from b");
  m.body.header.Set("Content-Type", "text/plain; charset=utf-8");
  m.body.text = text;
  return m;
}

// Opens m.body with the private key of `id`. The line breaks are removed first because
// BIO_FLAGS_BASE64_NO_NL makes the filter expect all the data on one line. A body that does not
// parse is recorded as a failure and gives an empty string.
std::string Decrypt(const message::Message& m, const TestIdentity& id) {
  std::string b64;
  for (char c : m.body.text) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  // The memory BIO reads `b64` in place, so the string must live until the chain has been read;
  // BIO_free_all then releases both BIOs.
  BIO* b = BIO_new_mem_buf(b64.data(), static_cast<int>(b64.size()));
  BIO* dec = BIO_push(BIO_new(BIO_f_base64()), b);
  BIO_set_flags(dec, BIO_FLAGS_BASE64_NO_NL);
  CMS_ContentInfo* cms = d2i_CMS_bio(dec, nullptr);
  BIO_free_all(dec);
  EXPECT_NE(cms, nullptr);
  if (cms == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(
      CMS_decrypt(cms, id.key.get(), id.cert.get(), nullptr, out, CMS_BINARY),
      1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string plain(data, static_cast<size_t>(len));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return plain;
}

// Makes an RSA identity, whose certificate can take a content key, and an EC one, whose
// certificate cannot, once for the suite.
class EncrypterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestIdentity(
        MakeIdentity(KeyKind::kRsa2048, "owner@example.com", "4660"));
    ec_ =
        new TestIdentity(MakeIdentity(KeyKind::kEcP256, "ec@example.com", "7"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  void SetUp() override { LogCapture::Take(); }

  static TestIdentity* rsa_;
  static TestIdentity* ec_;
};
TestIdentity* EncrypterTest::rsa_ = nullptr;
TestIdentity* EncrypterTest::ec_ = nullptr;

TEST_F(EncrypterTest, OneFetchPerOwnerAndTheTopLevelHeaderIsKept) {
  FakeKeyPairs keys;
  keys.pem["owner@example.com"] =
      rsa_->cert_pem + rsa_->key_pem;  // later blocks ignored
  auto enc = Encrypter::New(&keys);
  const uint64_t attempts = counters::Value("encrypter.Attempts");
  const uint64_t successes = counters::Value("encrypter.Success");

  message::Message a = TestMessage("owner@example.com", "first\n");
  message::Message b = TestMessage("owner@example.com", "first\n");
  // Taken before Encrypt replaces the body; it is the plaintext that decryption must give back,
  // part header included.
  const std::string plain_a = a.body.Raw();
  const message::Header header = a.header;
  ASSERT_TRUE(enc->Encrypt({}, a).ok());
  ASSERT_TRUE(enc->Encrypt({}, b).ok());

  // The second message is served from the certificate cache.
  EXPECT_EQ(keys.calls["owner@example.com"], 1);
  EXPECT_EQ(a.header, header);
  EXPECT_EQ(a.body.header.fields().size(), 3u);
  EXPECT_EQ(
      a.body.header.Get("Content-Type"),
      "application/pkcs7-mime; name=smime.p7m; smime-type=enveloped-data");
  EXPECT_NE(a.body.text, b.body.text) << "each message has its own content key";
  EXPECT_EQ(Decrypt(a, *rsa_), plain_a);
  EXPECT_EQ(Decrypt(b, *rsa_), plain_a);
  EXPECT_EQ(counters::Value("encrypter.Attempts") - attempts, 2u);
  EXPECT_EQ(counters::Value("encrypter.Success") - successes, 2u);

  const std::string log = LogCapture::Take();
  EXPECT_NE(log.find("2036 ["), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          "Preferred encryption cert for user: owner@example.com; Subject: "
          "\"CN=owner@example.com,O=Example Org\"; Issuer: "
          "\"CN=owner@example.com,O=Example Org\"; Serial number: \"4660\""),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "Encrypted message; File: \"archive.pst\"; Owner: owner@example.com; "
          "Message-ID: <id1@example.com>"),
      std::string::npos)
      << log;
  // PEM blocks begin with a line containing this word, so its absence rules out a logged
  // certificate or key block alike.
  EXPECT_EQ(log.find("BEGIN"), std::string::npos)
      << "no key material in the log";
}

// Sends one message twice per case. A failed fetch or an unusable certificate text blocks the
// owner, so the second try gives 2155 without a call; a failed encryption does not block, since
// the certificate is already cached, so 2154 comes back with the fetch count still 1.
TEST_F(EncrypterTest, FailuresLeaveTheMessageUnchangedAndBlockTheOwner) {
  struct Case {
    const char* name;
    std::string owner;
    std::string pem;  // "" for an owner without an entry in the table
    int first_code;
    int later_code;  // 2155 when the owner is blocked, else the same again
    int fetches;     // key pair calls after both messages
  };
  // Well-formed PEM with the right type, so the failure comes from the certificate parser (2152)
  // and not from the block check (2153).
  const std::string garbage_cert =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END "
      "CERTIFICATE-----\n";
  const Case cases[] = {
      {"no PEM block", "nopem@example.com", "just text\n", 2153, 2155, 1},
      {"a key block first", "keyfirst@example.com",
       rsa_->key_pem + rsa_->cert_pem, 2153, 2155, 1},
      {"a bad certificate", "badcert@example.com", garbage_cert, 2152, 2155, 1},
      {"a disabled key pair", "disabled@example.com", "", 2142, 2155, 1},
      {"no CSE identity", "unknown@example.com", "", 2141, 2155, 1},
      // The certificate itself was fetched; it cannot take a content key.
      {"an EC certificate", "ec@example.com", ec_->cert_pem, 2154, 2154, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source and encrypter per case, so that no cached certificate, blocked owner or call
    // count carries over.
    FakeKeyPairs keys;
    if (!c.pem.empty()) keys.pem[c.owner] = c.pem;
    auto enc = Encrypter::New(&keys);
    const uint64_t failures = counters::Value("encrypter.Failure");

    message::Message m = TestMessage(c.owner, "secret\n");
    const message::Message before = m;
    Status first = enc->Encrypt({}, m);
    EXPECT_EQ(msg::CodeOf(first), c.first_code) << first.Text();
    // The same message object goes in again, so this also relies on the first failure leaving it
    // intact.
    Status later = enc->Encrypt({}, m);
    EXPECT_EQ(msg::CodeOf(later), c.later_code) << later.Text();

    EXPECT_EQ(keys.calls[c.owner], c.fetches);
    EXPECT_EQ(m.body.header, before.body.header);
    EXPECT_EQ(m.body.text, before.body.text);
    EXPECT_EQ(m.header, before.header);
    EXPECT_EQ(counters::Value("encrypter.Failure") - failures, 2u);
    if (c.later_code == 2155) {
      EXPECT_EQ(later.Text(),
                "[2155] Abandoning message due to prior failures fetching the "
                "message owner's "
                "encryption certificate; File: \"archive.pst\"; Message-ID: "
                "<id1@example.com>; "
                "Owner: " +
                    c.owner);
    }
  }
  // Taken once after the loop, so it holds the lines of all the cases.
  const std::string log = LogCapture::Take();
  if (getenv("SHOW_LOG")) std::fputs(log.c_str(), stderr);
  EXPECT_NE(
      log.find("No encryption certificate for user: keyfirst@example.com"),
      std::string::npos);
  EXPECT_NE(
      log.find("Can't encrypt message; File: \"archive.pst\"; Message-ID: "
               "<id1@example.com>; Error: the certificate's public key is not "
               "an RSA key"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("BEGIN"), std::string::npos)
      << "no key material in the log";
}

// Blocking goes by owner: one Encrypter records the first address after its failed fetch and still
// serves the second.
TEST_F(EncrypterTest, AnotherOwnersFailureDoesNotBlockThisOwner) {
  FakeKeyPairs keys;
  keys.pem["owner@example.com"] = rsa_->cert_pem;
  auto enc = Encrypter::New(&keys);
  message::Message bad = TestMessage("disabled@example.com", "x");
  EXPECT_EQ(msg::CodeOf(enc->Encrypt({}, bad)), 2142);
  message::Message good = TestMessage("owner@example.com", "x");
  EXPECT_TRUE(enc->Encrypt({}, good).ok());
}

}  // namespace
}  // namespace qcm::migrate::encrypter
