// The encrypter and the uploader through the real mail service client,
// against the local emulator of the service.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "gtest/gtest.h"
#include "mailservice-emulator/emulator.h"
#include "migrate/encrypter/encrypter.h"
#include "migrate/quilvexapi/client.h"
#include "migrate/uploader/uploader.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::uploader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace emu = ::qcm::tools::mailservice_emulator;
namespace fs = std::filesystem;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;

constexpr char kOwner[] = "owner@example.com";
constexpr char kEcOwner[] = "ec@example.com";

// Binary mode keeps CRLF and NUL bytes as they are. A file that can't be opened gives an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The body text of a stored raw message (after the blank line), decoded
// from its base64 lines and decrypted with the PEM key in `key_file`.
std::string DecryptStoredBody(const std::string& raw,
                              const std::string& key_file) {
  const size_t split = raw.find("\r\n\r\n");
  EXPECT_NE(split, std::string::npos);
  std::string b64;
  // The decoder below is set to take its input as one unbroken line, so the line breaks must go
  // first.
  for (char c : raw.substr(split + 4)) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  const std::string key_pem = ReadFile(key_file);
  // The memory BIO reads key_pem in place, so that string has to stay alive until the key is
  // parsed. The same holds for b64 below.
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Reading from the base64 filter pulls from the memory source behind it and decodes on the way;
  // BIO_free_all later releases both links of the chain.
  BIO* in = BIO_push(BIO_new(BIO_f_base64()),
                     BIO_new_mem_buf(b64.data(), static_cast<int>(b64.size())));
  BIO_set_flags(in, BIO_FLAGS_BASE64_NO_NL);
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free_all(in);
  std::string plain;
  // If the key or the CMS structure didn't parse, the result stays empty and the caller's
  // comparison fails instead of crashing here.
  if (cms != nullptr && key != nullptr) {
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(CMS_decrypt(cms, key, nullptr, nullptr, out, CMS_BINARY), 1);
    char* data = nullptr;
    // The pointer refers to memory owned by `out`, so the bytes are copied before that BIO is
    // freed.
    const long len = BIO_get_mem_data(out, &data);
    plain.assign(data, static_cast<size_t>(len));
    BIO_free(out);
  }
  // Both free functions accept null, so the path of a failed parse needs no branch of its own.
  CMS_ContentInfo_free(cms);
  EVP_PKEY_free(key);
  return plain;
}

message::Message TestMessage(const std::string& owner) {
  message::Message m;
  m.filename = "archive.mbox";
  m.owner = owner;
  m.header.Add("Message-ID", "<m1@example.com>");
  m.header.Add("Subject", "Numbers");
  m.header.Add("Date", "Mon, 2 Jan 2006 15:04:05 -0700");
  m.body.header.Set("Content-Type", "text/plain; charset=iso-8859-1");
  // The explicit length keeps the embedded NUL, where a plain literal would end: 5 bytes to the
  // first line feed, 7 for "bare LF", 1 NUL and 4 for the rest make 17. The byte e9, the bare line
  // feeds and the NUL show whether encryption keeps the body bytes unchanged.
  m.body.text = std::string("caf\xe9\nbare LF\0NUL\n", 17);
  m.thread_id = "17a2b3c";
  return m;
}

// Each test gets its own emulator with its files in a new temporary directory. The key cache lies
// in a shared directory instead, so TearDown doesn't delete it with dir_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::qcm::util::testutil::MakeTempDir();
    emu::Options o;
    o.dir = dir_;
    o.users = {kOwner, kEcOwner};
    o.ec_users = {kEcOwner};
    o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
    auto e = emu::Emulator::Start(o);
    // A fatal failure here makes the framework skip the test body, so tests may use emu_ without a
    // check.
    ASSERT_TRUE(e.ok()) << e.status().Text();
    emu_ = std::move(*e);
  }
  void TearDown() override {
    // The emulator goes first because its directory is deleted next.
    emu_.reset();
    fs::remove_all(dir_);
  }

  // Directs a real client at the emulator through the API root and trusts the emulator's own CA.
  // On failure it returns null, which callers must assert on before use.
  std::unique_ptr<quilvexapi::Client> NewClient(bool dryrun) {
    quilvexapi::ClientSettings settings;
    settings.service.api_root = emu_->api_root();
    settings.service.transport.ca_bundle = emu_->files().ca_cert;
    auto c = quilvexapi::Client::NewClient(emu_->files().service_account_key, 0,
                                           dryrun, settings);
    EXPECT_TRUE(c.ok()) << c.status().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string dir_;
  std::unique_ptr<emu::Emulator> emu_;
};

TEST_F(ServiceTest, EncryptedMessagesLandWithLabelsAndDecryptForTheOwner) {
  auto client = NewClient(false);
  ASSERT_NE(client, nullptr);
  const std::string projects = emu_->AddLabel(kOwner, "Projects");
  auto enc = encrypter::Encrypter::New(client.get());
  const fs::path out = fs::path(dir_) / "dump";
  auto up = Uploader::New(client.get(), out.string());

  message::Message a = TestMessage(kOwner);
  a.system_labels.Add(message::kInbox);
  a.system_labels.Add(message::kUnread);
  a.custom_labels.Add("Projects");
  message::Message b = TestMessage(kOwner);
  // The expected plaintext has to be taken before Encrypt replaces the body.
  const std::string plain = a.body.Raw();
  ASSERT_TRUE(enc->Encrypt({}, a).ok());
  ASSERT_TRUE(enc->Encrypt({}, b).ok());
  // Two messages of one owner cost one identity lookup and one key pair lookup, so the result of
  // the first is reused for the second.
  EXPECT_EQ(emu_->CountRequests("users.settings.cse.identities.get", kOwner),
            1);
  EXPECT_EQ(emu_->CountRequests("users.settings.cse.keypairs.get", kOwner), 1);
  // Upload empties the body, so the raw form is saved beforehand.
  const std::string a_raw = a.Raw();
  ASSERT_TRUE(up->Upload({}, a).ok());
  ASSERT_TRUE(up->Upload({}, b).ok());

  const auto stored = emu_->Messages(kOwner);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].raw, a_raw);
  // Ids arrive in byte order whatever order they were added in; the id of Projects sorts between
  // the two system labels.
  EXPECT_EQ(stored[0].label_ids,
            (std::vector<std::string>{"INBOX", projects, "UNREAD"}));
  EXPECT_EQ(stored[0].internal_date_source, "dateHeader");
  EXPECT_EQ(stored[0].thread_id, stored[1].thread_id)
      << "one migration thread, one thread";
  // Both messages have the same body, so one expected plaintext serves for either.
  for (const auto& s : stored) {
    EXPECT_EQ(DecryptStoredBody(s.raw, emu_->user_files(kOwner).key), plain);
  }

  // The dump shows the migration thread id, not the storage id.
  std::vector<std::string> dumps;
  for (const auto& f : fs::directory_iterator(out / kOwner))
    dumps.push_back(ReadFile(f.path()));
  ASSERT_EQ(dumps.size(), 2u);
  for (const std::string& d : dumps) {
    EXPECT_NE(d.find("\r\nThread ID: 17a2b3c\r\n"), std::string::npos);
  }
}

TEST_F(ServiceTest, DisabledKeyPairFailsOnceThenNoMoreCalls) {
  auto client = NewClient(false);
  ASSERT_NE(client, nullptr);
  emu::KeyPair kp;
  kp.key_pair_id = std::string("kp-rsa-") + kOwner;
  kp.enablement_state = "disabled";
  kp.pem = ReadFile(emu_->user_files(kOwner).cert);
  emu_->PutKeyPair(kOwner, kp);
  auto enc = encrypter::Encrypter::New(client.get());
  // Counters are shared by the whole process, so tests compare against a starting value.
  const uint64_t failures = counters::Value("encrypter.Failure");

  message::Message m = TestMessage(kOwner);
  // The first call learns the key pair's state from the service and fails with 2142. The log is
  // then cleared, and the second call fails with 2155 without any request, yet both count as
  // failures.
  EXPECT_EQ(msg::CodeOf(enc->Encrypt({}, m)), 2142);
  emu_->ClearLog();
  EXPECT_EQ(msg::CodeOf(enc->Encrypt({}, m)), 2155);
  EXPECT_TRUE(emu_->Requests().empty());
  EXPECT_EQ(counters::Value("encrypter.Failure") - failures, 2u);
}

TEST_F(ServiceTest, EcKeyPairIsRefusedWith2154) {
  auto client = NewClient(false);
  ASSERT_NE(client, nullptr);
  emu::Identity id;
  // Makes the EC key pair the owner's primary one, so Encrypt has to meet it.
  id.primary_key_pair_id = std::string("kp-ec-") + kEcOwner;
  emu_->SetIdentity(kEcOwner, id);
  auto enc = encrypter::Encrypter::New(client.get());
  message::Message m = TestMessage(kEcOwner);
  const std::string before = m.Raw();
  EXPECT_EQ(msg::CodeOf(enc->Encrypt({}, m)), 2154);
  // A refused message must be left exactly as it was, not half encrypted.
  EXPECT_EQ(m.Raw(), before);
}

TEST_F(ServiceTest, DryRunDumpsWithSyntheticLabelsAndInsertsNothing) {
  auto client = NewClient(true);
  ASSERT_NE(client, nullptr);
  const fs::path out = fs::path(dir_) / "dump";
  auto up = Uploader::New(client.get(), out.string());
  message::Message m = TestMessage(kOwner);
  // This label doesn't exist in the mailbox, so a real run would have to create it. The dry run
  // makes up an id instead.
  m.custom_labels.Add("Brand New");
  const uint64_t successes = counters::Value("uploader.UploadSuccesses");
  ASSERT_TRUE(up->Upload({}, m).ok());
  EXPECT_TRUE(emu_->Messages(kOwner).empty());
  // Covers label creation as well as the insert.
  EXPECT_EQ(emu_->MutatingCalls(), 0);
  EXPECT_EQ(counters::Value("uploader.UploadSuccesses") - successes, 1u);
  std::vector<std::string> dumps;
  for (const auto& f : fs::directory_iterator(out / kOwner))
    dumps.push_back(ReadFile(f.path()));
  ASSERT_EQ(dumps.size(), 1u);
  // Only the part before the raw message is compared, which holds the label and thread lines.
  EXPECT_EQ(dumps[0].substr(0, dumps[0].find("\r\nRaw:")),
            "Label IDs: [^synthetic_Brand New]\r\nThread ID: 17a2b3c");
}

}  // namespace
}  // namespace qcm::migrate::uploader
