// The tool end to end: the real program against the local mail service
// emulator, over the demo archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "mailservice-emulator/dropping_proxy.h"
#include "mailservice-emulator/emulator.h"
#include "migrate/mboxreader/mboxreader.h"
#include "migrate/pstreader/testarchive.h"
#include "testing/pstwriter/mailbox.h"
#include "util/mail/message.h"
#include "util/testutil/subprocess.h"

namespace qcm::migrate {
namespace {

namespace emu = tools::mailservice_emulator;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::Run;
using util::testutil::RunResult;

const std::string kTool = TOOL_PATH;
const char kAlice[] = "alice@example.com";
const char kBob[] = "bob@example.com";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body's Raw form of every message of the demo archives, by Message-ID,
// as the mbox reader builds it.
std::map<std::string, std::string> ExpectedBodies(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const char* name : {"alice.mbox", "bob.mbox"}) {
    mboxreader::Reader reader(dir + "/" + name);
    auto stream = reader.Stream();
    while (auto m = stream.messages.Receive()) {
      if (m->ok()) out[m->value().MessageID()] = m->value().body.Raw();
    }
    EXPECT_TRUE(stream.group.Wait().ok());
  }
  return out;
}

// Decrypts a stored S/MIME message with the user's key; "" on failure.
std::string Decrypt(const std::string& raw, const emu::UserFiles& f) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(raw.data(), raw.size()), BIO_free);
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      SMIME_read_CMS(in.get(), nullptr), CMS_ContentInfo_free);
  if (!cms) return "";
  std::string key_pem = Slurp(f.key), cert_pem = Slurp(f.cert);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), key_pem.size()),
                                              BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), cert_pem.size()),
                                              BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY)) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, n);
}

// The report part of the tool's standard output: from COMPLETED to the blank
// line after the verdict.
std::string ReportOf(const std::string& out) {
  size_t at = out.find("COMPLETED\n");
  size_t end = out.find("\n\nLOG FILE WRITTEN TO");
  if (at == std::string::npos || end == std::string::npos) return out;
  return out.substr(at, end + 1 - at);
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::testutil::MakeTempDir();
    inputs_ = dir_ + "/archives";
    std::filesystem::create_directories(inputs_);
    for (const char* name : {"alice.mbox", "bob.mbox"}) {
      std::filesystem::copy_file(std::string("testdata/demo/") + name, inputs_ + "/" + name);
    }
    emu::Options o;
    o.dir = dir_ + "/emu";
    o.users = {kAlice, kBob};
    o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
    auto e = emu::Emulator::Start(o);
    ASSERT_TRUE(e.ok()) << e.status().Text();
    emu_ = std::move(*e);
  }

  // Starts the emulator afresh with these mailboxes.
  void Restart(std::vector<std::string> users, bool log_bodies) {
    emu_.reset();
    emu::Options o;
    o.dir = dir_ + "/emu";
    o.users = std::move(users);
    o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
    o.log_bodies = log_bodies;
    auto e = emu::Emulator::Start(o);
    ASSERT_TRUE(e.ok()) << e.status().Text();
    emu_ = std::move(*e);
  }

  // Replaces the archives with one mbox file of `text`.
  void UseMbox(const std::string& text) {
    std::filesystem::remove_all(inputs_);
    std::filesystem::create_directories(inputs_);
    std::ofstream(inputs_ + "/one.mbox", std::ios::binary) << text;
  }

  RunResult Tool(std::vector<std::string> args, std::string api_root = "") {
    args.insert(args.begin(), kTool);
    if (api_root.empty()) api_root = emu_->api_root();
    return util::testutil::Run(args, {{"QUILVEX_API_ROOT", api_root},
                                      {"SSL_CERT_FILE", emu_->files().ca_cert},
                                      {"KORVANE_STATUS_DIR", ""},
                                      {"TMPDIR", dir_}});
  }

  RunResult Migrate(std::vector<std::string> extra = {},
                    std::string api_root = "") {
    std::vector<std::string> args = {"-input=" + inputs_,
                                     "-api-credential=" + emu_->files().service_account_key,
                                     "-logfile=" + dir_ + "/log.[TIMESTAMP].txt", "-quota=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args, api_root);
  }

  // Runs the tool over one mbox file holding `content`, alone in its
  // directory.
  RunResult MigrateMbox(const std::string& content, std::vector<std::string> extra = {}) {
    return MigrateOne("in.mbox", content, std::move(extra));
  }

  // Runs the tool over one file `name` holding `content`, alone in its
  // directory.
  RunResult MigrateOne(const std::string& name, const std::string& content,
                       std::vector<std::string> extra = {}) {
    return MigrateFiles({{name, content}}, std::move(extra));
  }

  // Runs the tool over a directory holding these files (name, content).
  RunResult MigrateFiles(
      const std::vector<std::pair<std::string, std::string>>& files,
      std::vector<std::string> extra = {}) {
    const std::string in = dir_ + "/one";
    std::filesystem::remove_all(in);
    std::filesystem::create_directories(in);
    for (const auto& [name, content] : files)
      std::ofstream(in + "/" + name, std::ios::binary) << content;
    std::vector<std::string> args = {"-input=" + in,
                                     "-api-credential=" + emu_->files().service_account_key,
                                     "-logfile=" + dir_ + "/one.[TIMESTAMP].log", "-quota=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }

  // Runs the tool `runs` times over an archive of one message (an mbox
  // unless `name` says otherwise): the first run migrates it, every later
  // one finds it; none fails.
  void ExpectMigratedOnce(const std::string& archive, int runs,
                          const std::string& name = "in.mbox") {
    ExpectEachMigratedOnce({{name, archive}}, 1, runs);
  }

  // Runs the tool `runs` times over these files (name, content): the first
  // run migrates `messages` messages, every later one finds them all; no
  // run fails a message.
  void ExpectEachMigratedOnce(
      const std::vector<std::pair<std::string, std::string>>& files,
      int messages, int runs = 3) {
    const std::string first =
        messages == 1 ? "1 message" : std::to_string(messages) + " messages";
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(run);
      RunResult r = MigrateFiles(files);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string report = ReportOf(r.out);
      EXPECT_THAT(report, HasSubstr("  Migrated:  " +
                                    (run == 0 ? first : "0 messages") + "\n"));
      EXPECT_THAT(report, Not(HasSubstr("Failures")));
      EXPECT_THAT(report, HasSubstr("\nSUCCESS\n"));
    }
  }

  // Label ids of Alice's mailbox by name, in listing order.
  std::vector<std::string> AliceLabelIDs(const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& l : emu_->Labels(kAlice)) {
      if (l.name == name) ids.push_back(l.id);
    }
    return ids;
  }

  std::string dir_, inputs_;
  std::unique_ptr<emu::Emulator> emu_;
};

constexpr char kSourceLabel[] = "Quilvex CSE Migration Source Messages";

// One mbox message for Alice: a separator, `fields` (each ending in a line
// feed), then a short body.
std::string AliceMessage(const std::string& fields, const std::string& body = "Hello.\n") {
  return "From 1@xxx Thu Nov 07 09:07:03 +0000 2024\n"
         "Delivered-To: alice@example.com\n"
         "From: Bob <bob@example.com>\n" +
         fields + "Content-Type: text/plain\n\n" + body + "\n";
}

// The first Message-ID field of a stored message.
std::string StoredID(const emu::StoredMessage& m) {
  auto parsed = util::mail::ReadMessage(m.raw);
  return parsed.ok() ? parsed->header.Get("Message-Id") : "";
}

// The id the tool gives a copy it inserts beside a plain copy of id `m`.
std::string DerivedID(const std::string& m) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), digest);
  std::string b64(45, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 32);
  b64.resize(static_cast<size_t>(n));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "<" + b64 + "@cse-migration.korvane.com>";
}


TEST_F(RunTest, MigratesEveryMessageOnceAndEachDecryptsToItsBody) {
  RunResult r = Migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReportOf(r.out),
            "COMPLETED\n"
            "  Inspected: 2 files in 1 directory\n"
            "  Found:     4 messages in 2 .mbox files\n"
            "\n"
            "MIGRATION\n"
            "  Processed: 3 messages\n"
            "  Migrated:  3 messages\n"
            "  Skipped:   1 already encrypted message was not migrated\n"
            "\n"
            "SUCCESS\n");
  // The last output names the log file, whose [TIMESTAMP] was replaced.
  size_t at = r.out.rfind("LOG FILE WRITTEN TO\n  ");
  ASSERT_NE(at, std::string::npos);
  std::string log_path = r.out.substr(at + 22);
  ASSERT_TRUE(log_path.ends_with(".txt\n\n"));
  log_path.resize(log_path.size() - 2);
  EXPECT_THAT(log_path, Not(HasSubstr("[TIMESTAMP]")));
  std::string log = Slurp(log_path);
  EXPECT_THAT(log, HasSubstr("Command-line arguments:"));
  EXPECT_THAT(log, HasSubstr("  argv[1]: \"-input=" + inputs_ + "\""));
  EXPECT_THAT(log, HasSubstr("Message not uploaded because it is already encrypted"));
  EXPECT_THAT(log, HasSubstr("Status information\n[Counters]\n"));
  EXPECT_THAT(log, HasSubstr("migrator.Success: 3\n"));

  std::map<std::string, std::string> bodies = ExpectedBodies(inputs_);
  int decrypted = 0;
  for (const char* user : {kAlice, kBob}) {
    for (const auto& m : emu_->Messages(user)) {
      auto parsed = util::mail::ReadMessage(m.raw);
      ASSERT_TRUE(parsed.ok());
      std::string id = parsed->header.Get("Message-Id");
      SCOPED_TRACE(id);
      EXPECT_THAT(parsed->header.Get("Content-Type"), HasSubstr("enveloped-data"));
      EXPECT_EQ(parsed->header.Get("X-Qvx-Thrid"), "");
      EXPECT_EQ(Decrypt(m.raw, emu_->user_files(user)), bodies[id]);
      ++decrypted;
    }
  }
  EXPECT_EQ(decrypted, 3);
  // Alice's two messages share the export's thread; custom labels exist.
  EXPECT_EQ(emu_->Threads(kAlice).size(), 1u);
  bool projects = false;
  for (const auto& l : emu_->Labels(kAlice)) projects |= l.name == "Projects";
  EXPECT_TRUE(projects);

  // A second run finds every migrated copy and inserts nothing.
  RunResult again = Migrate();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReportOf(again.out),
            "COMPLETED\n"
            "  Inspected: 2 files in 1 directory\n"
            "  Found:     4 messages in 2 .mbox files\n"
            "\n"
            "MIGRATION\n"
            "  Migrated:  0 messages\n"
            "  Skipped:   1 already encrypted message was not migrated\n"
            "\n"
            "SUCCESS\n");
  EXPECT_EQ(emu_->Messages(kAlice).size(), 2u);
  EXPECT_EQ(emu_->Messages(kBob).size(), 1u);
}

TEST_F(RunTest, DryRunChangesNoMailbox) {
  RunResult r = Migrate({"-dryrun"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Skipped:   3 messages were not uploaded due to dryrun\n"));
  EXPECT_THAT(ReportOf(r.out), Not(HasSubstr("Migrated:")));
  EXPECT_EQ(emu_->MutatingCalls(), 0);
  EXPECT_TRUE(emu_->Messages(kAlice).empty());
  EXPECT_TRUE(emu_->Messages(kBob).empty());
}

TEST_F(RunTest, SearchFailureCountsAsAFailedMessage) {
  emu::Fault f;
  f.endpoint = "users.messages.list";
  f.user = kBob;
  f.status = 400;
  emu_->InjectFault(f);
  RunResult r = Migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Migrated:  2 messages\n"));
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Failures:  1 message failed to migrate\n"));
  EXPECT_THAT(ReportOf(r.out), HasSubstr("PARTIAL SUCCESS\n"));
  EXPECT_TRUE(emu_->Messages(kBob).empty());
}

TEST_F(RunTest, SetUpFailuresEndTheRun) {
  // An unreadable key file: the error's text and FAILURE, status 1.
  RunResult r = Tool({"-input=" + inputs_, "-api-credential=" + dir_ + "/absent.json",
                      "-logfile=" + dir_ + "/log.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Can't read file \"" + dir_ + "/absent.json\". System error: "));
  EXPECT_THAT(r.out, HasSubstr("\nFAILURE\n\nLOG FILE WRITTEN TO\n  " + dir_ + "/log.txt\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("COMPLETED")));

  // A log file that cannot be created: status 1 and the message on stderr.
  RunResult nolog = Tool({"-input=" + inputs_, "-api-credential=x",
                          "-logfile=/proc/no-such-dir/log.txt"});
  EXPECT_EQ(nolog.status, 1);
  EXPECT_THAT(nolog.err, HasSubstr("Can't create log file. System error: "));
  EXPECT_THAT(nolog.err, HasSubstr("\n\nFAILED\n\n"));
}

TEST_F(RunTest, SharedPSTSampleFailsEveryItemOnItsOwner) {
  // The sample's owner folder is not an address, so every message fails
  // with the owner error and the verdict says so.
  std::string sample;
  for (const char* root : {"../shared", "../../shared"}) {
    std::string p = std::string(root) + "/fixtures/pst/pstextractor-enron-lokay.pst";
    if (std::filesystem::exists(p)) sample = p;
  }
  if (sample.empty()) GTEST_SKIP() << "shared PST fixtures not present";
  std::string pst_dir = dir_ + "/pst";
  std::filesystem::create_directories(pst_dir);
  std::filesystem::copy_file(sample, pst_dir + "/enron.pst");
  RunResult r = Tool({"-input=" + pst_dir, "-api-credential=" + emu_->files().service_account_key,
                      "-logfile=" + dir_ + "/pst.log"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReportOf(r.out),
            "COMPLETED\n"
            "  Inspected: 1 file in 1 directory\n"
            "  Found:     0 messages in 1 .pst file\n"
            "  Failures:  71 messages in .pst files failed to parse\n"
            "\n"
            "MIGRATION\n"
            "  Migrated:  0 messages\n"
            "\n"
            "FAILURE\n");
  EXPECT_THAT(Slurp(dir_ + "/pst.log"), HasSubstr("Can't parse an owner address"));
  EXPECT_EQ(emu_->MutatingCalls(), 0);
}

TEST_F(RunTest, WriterMadePSTArchiveIsMigratedOnceAndDecrypts) {
  std::string pst_dir = dir_ + "/pst";
  std::filesystem::create_directories(pst_dir);
  {
    std::ofstream out(pst_dir + "/mailbox.pst", std::ios::binary);
    out << pstreader::testarchive::Mailbox();
  }
  std::vector<std::string> args = {"-input=" + pst_dir,
                                   "-api-credential=" + emu_->files().service_account_key,
                                   "-logfile=" + dir_ + "/pst.log", "-quota=0"};
  // A dry run first: nothing reaches a mailbox.
  args.push_back("-dryrun");
  RunResult dry = Tool(args);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(ReportOf(dry.out), HasSubstr("  Skipped:   8 messages were not uploaded due to dryrun\n"));
  EXPECT_EQ(emu_->MutatingCalls(), 0);
  args.pop_back();

  RunResult r = Tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // One row of the archive names no item: a parse failure, so the verdict is
  // a partial success.
  EXPECT_EQ(ReportOf(r.out),
            "COMPLETED\n"
            "  Inspected: 1 file in 1 directory\n"
            "  Found:     8 messages in 1 .pst file\n"
            "  Skipped:   1 duplicate message\n"
            "  Failures:  1 message in a .pst file failed to parse\n"
            "\n"
            "MIGRATION\n"
            "  Processed: 8 messages\n"
            "  Migrated:  8 messages\n"
            "\n"
            "PARTIAL SUCCESS\n");
  int stored = 0;
  for (const char* user : {kAlice, kBob}) {
    for (const auto& m : emu_->Messages(user)) {
      std::string plain = Decrypt(m.raw, emu_->user_files(user));
      EXPECT_TRUE(util::mail::ReadMessage(plain).ok()) << plain.substr(0, 200);
      ++stored;
    }
  }
  EXPECT_EQ(stored, 8);

  // Again: every message is found migrated.
  RunResult again = Tool(args);
  EXPECT_THAT(ReportOf(again.out), HasSubstr("  Migrated:  0 messages\n"));
  int after = static_cast<int>(emu_->Messages(kAlice).size() + emu_->Messages(kBob).size());
  EXPECT_EQ(after, 8);
}

TEST_F(RunTest, PlainCopyGetsAMigratedCopyInItsThreadThenNothingChanges) {
  const std::string fields =
      "Date: Thu, 07 Nov 2024 01:07:03 -0800\n"
      "Subject: Quarterly figures\n"
      "Message-ID: <q4-figures@example.com>\n";
  const std::string plain_id = emu_->AddMessage(
      kAlice,
      "Message-ID: <q4-figures@example.com>\r\nDate: Thu, 07 Nov 2024 01:07:03 -0800\r\n"
      "Subject: Quarterly figures\r\nContent-Type: text/plain\r\n\r\nHello.\r\n",
      {"INBOX"});
  RunResult r = MigrateMbox(AliceMessage(fields));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Processed: 1 message\n  Migrated:  1 message\n"));
  EXPECT_THAT(ReportOf(r.out), HasSubstr("\nSUCCESS\n"));

  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_EQ(box.size(), 2u);
  const emu::StoredMessage& plain = box[0];
  const emu::StoredMessage& copy = box[1];
  EXPECT_EQ(StoredID(copy), DerivedID("<q4-figures@example.com>"));
  EXPECT_EQ(copy.thread_id, plain.thread_id);
  const std::vector<std::string> source = AliceLabelIDs(kSourceLabel);
  ASSERT_EQ(source.size(), 1u);
  EXPECT_EQ(plain.id, plain_id);
  EXPECT_EQ(plain.label_ids, (std::vector<std::string>{"INBOX", source[0]}));
  EXPECT_EQ(emu_->CountRequests("users.labels.create", kAlice), 1);
  EXPECT_EQ(emu_->CountRequests("users.messages.modify", kAlice), 1);

  // The next run finds both copies and changes nothing.
  emu_->ClearLog();
  RunResult again = MigrateMbox(AliceMessage(fields));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(ReportOf(again.out), HasSubstr("MIGRATION\n  Migrated:  0 messages\n\nSUCCESS\n"));
  EXPECT_EQ(emu_->MutatingCalls(), 0);
  std::vector<emu::StoredMessage> after = emu_->Messages(kAlice);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].label_ids, plain.label_ids);
  EXPECT_EQ(AliceLabelIDs(kSourceLabel), source);
}

TEST_F(RunTest, MessageWithoutMessageIDIsMigratedOnce) {
  const std::string mbox = AliceMessage("Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: no id\n");
  ExpectMigratedOnce(mbox, 2);
  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_THAT(StoredID(box[0]), ::testing::EndsWith("@cse-migration.korvane.com>"));
}

TEST_F(RunTest, LatinOneSubjectAndLabelMigrateOnceOverThreeRuns) {
  const std::string mbox = AliceMessage(
      "X-Quilvex-Labels: Inbox,Caf\xe9\n"
      "Date: Thu, 07 Nov 2024 01:07:03 -0800\n"
      "Subject: Caf\xe9 menu\n"
      "Message-ID: <latin1@example.com>\n");
  ExpectMigratedOnce(mbox, 3);
  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_EQ(box.size(), 1u);
  const std::vector<std::string> label = AliceLabelIDs("Caf\xef\xbf\xbd");
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(box[0].label_ids, (std::vector<std::string>{"INBOX", label[0]}));
}

// One read item of Alice's PST archive: the folder below "Top of
// Information Store" that holds it, its subject and its Message-ID as
// stored.
struct AliceItem {
  std::string folder, subject, id;
};

// An ANSI archive, as pst-writer --ansi writes one, holding these items.
std::string AlicePST(const std::vector<AliceItem>& items) {
  namespace pw = ::qcm::testing::pstwriter;
  pw::Options o;
  o.format = pw::Format::kANSI;
  pw::MailboxWriter mb(o);
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t owner = mb.AddFolder(personal, kAlice);
  uint32_t store = mb.AddFolder(owner, "Top of Information Store");
  std::map<std::string, uint32_t> folders;
  for (const AliceItem& item : items) {
    auto [it, added] = folders.emplace(item.folder, 0);
    if (added) it->second = mb.AddFolder(store, item.folder);
    pw::MessageSpec m;
    m.props = {pw::Text(w, 0x001A, "IPM.Note"),
               pw::Text(w, 0x0037, item.subject),
               pw::Time(0x0039, 132593872500000000),  // 2021-03-05 03:07:30
               pw::Text(w, 0x1035, item.id),
               pw::Text(w, 0x1000, "Hello.\r\n"),
               pw::Int32(0x0E07, 0x01)};
    mb.AddMessage(it->second, m);
  }
  return mb.Finish();
}

// An archive holding a single item of Alice's Inbox.
std::string AlicePSTItem(const std::string& subject, const std::string& id) {
  return AlicePST({{"Inbox", subject, id}});
}

// Header quirks that must not make a stored copy look like another
// message to the next run's search.
TEST_F(RunTest, HeaderQuirksMigrateOnceOverThreeRuns) {
  const std::string date = "Date: Thu, 07 Nov 2024 01:07:03 -0800\n";
  const std::string nul(1, '\0');
  struct PSTItem {
    std::string subject, id;
  };
  struct Case {
    const char* name;
    std::string fields;  // the mbox message's
    // An item of a PST archive, read in place of the mbox message.
    std::optional<PSTItem> pst = std::nullopt;
  } cases[] = {
      {"two subjects",
       "Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: first\nSubject: "
       "second\n"
       "Message-ID: <two-subjects@example.com>\n"},
      {"two dates",
       "Date: Thu, 07 Nov 2024 01:07:03 -0800\nDate: Fri, 08 Nov 2024 01:07:03 "
       "-0800\n"
       "Subject: two dates\nMessage-ID: <two-dates@example.com>\n"},
      {"two dates and two subjects",
       "Date: Thu, 07 Nov 2024 01:07:03 -0800\nDate: Fri, 08 Nov 2024 01:07:03 "
       "-0800\n"
       "Subject: first\nSubject: second\n"
       "Message-ID: <two-of-each@example.com>\n"},
      {"backslash in Message-ID",
       "Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: backslash\n"
       "Message-ID: <back\\slash@example.org>\n"},
      {"8-bit Message-ID",
       "Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: 8-bit id\n"
       "Message-ID: <caf\351@example.org>\n"},
      // The readers make a bare CR or a NUL after the colon, and a PST
      // item's line breaks, blanks; the service hands values back without
      // their leading ones.
      {"CR before the subject",
       date + "Subject:\rAlpha\nMessage-ID: <cr-subject@example.com>\n"},
      {"NUL before the subject", date + "Subject:" + nul +
                                     "Alpha\nMessage-ID: "
                                     "<nul-subject@example.com>\n"},
      {"subject of CRs only",
       date + "Subject:\r\r\nMessage-ID: <cr-only@example.com>\n"},
      {"CR before the date",
       "Date:\rThu, 07 Nov 2024 01:07:03 -0800\nSubject: cr date\n"
       "Message-ID: <cr-date@example.com>\n"},
      {"CR before the Message-ID",
       date + "Subject: cr id\nMessage-ID:\r<cr-id@example.com>\n"},
      {"Message-ID of a CR only",
       date + "Subject: cr only id\nMessage-ID:\r\r\n"},
      {"PST subject with leading blanks", "",
       PSTItem{"  Alpha", "<pst-blanks@example.com>"}},
      {"PST subject with leading tab", "",
       PSTItem{"\tAlpha", "<pst-tab@example.com>"}},
      {"PST subject with leading CR LF", "",
       PSTItem{"\r\nAlpha", "<pst-crlf@example.com>"}},
      {"PST subject of blanks only", "",
       PSTItem{"   ", "<pst-blank-subject@example.com>"}},
      {"PST Message-ID with leading blank", "",
       PSTItem{"blank id", " <pst-blank-id@example.com>"}},
      {"PST Message-ID with leading CR", "",
       PSTItem{"cr id", "\r<pst-cr-id@example.com>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart({kAlice}, false);
    if (c.pst) {
      ExpectMigratedOnce(AlicePSTItem(c.pst->subject, c.pst->id), 3, "in.pst");
    } else {
      ExpectMigratedOnce(AliceMessage(c.fields), 3);
    }
    EXPECT_EQ(emu_->Messages(kAlice).size(), 1u);
  }
}

// Two different messages with one Message-ID that repeat Date and Subject
// and share their first values are each migrated once: a stored copy of one
// is not the other's.
TEST_F(RunTest, MessagesSharingTheirFirstRepeatedFieldsAreEachMigratedOnce) {
  const std::string mbox =
      AliceMessage(
          "Date: Thu, 07 Nov 2024 01:07:03 -0800\nDate: Fri, 08 Nov 2024 "
          "01:07:03 -0800\nSubject: A\nSubject: B\n"
          "Message-ID: <shared@example.com>\n",
          "First.\n") +
      AliceMessage(
          "Date: Thu, 07 Nov 2024 01:07:03 -0800\nDate: Sat, 09 Nov 2024 "
          "01:07:03 -0800\nSubject: A\nSubject: C\n"
          "Message-ID: <shared@example.com>\n",
          "Second.\n");
  ExpectEachMigratedOnce({{"in.mbox", mbox}}, 2);
  EXPECT_EQ(emu_->Messages(kAlice).size(), 2u);
}

// The last message of a CRLF file, one body line without its line end, is
// the same message once mail is appended after it.
TEST_F(RunTest, LastMessageWithoutLineEndIsNotInsertedAgainWhenMailIsAppended) {
  auto message = [](const std::string& n, const std::string& body) {
    return "From 1@xxx Thu Nov 07 09:07:03 +0000 2024\r\nDelivered-To: "
           "alice@example.com\r\n"
           "Date: Thu, 07 Nov 2024 01:07:03 -0800\r\nSubject: no id " +
           n + "\r\n\r\n" + body;
  };
  const std::string first = message("1", "Hello.");
  const std::string grown = first + "\r\n\r\n" + message("2", "Again.\r\n\r\n");
  RunResult r = MigrateMbox(first);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Migrated:  1 message\n"));
  r = MigrateMbox(grown);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Migrated:  1 message\n"));
  EXPECT_EQ(emu_->Messages(kAlice).size(), 2u);
}

// A -logfile that names something the run must not write over is refused
// before anything is truncated; an earlier log is simply reused.
TEST_F(RunTest, LogFileThatIsNotAFreshOrEarlierLogIsRefusedUntouched) {
  const std::string key = emu_->files().service_account_key;
  const std::string mbox = inputs_ + "/alice.mbox";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/linked.txt";
  std::filesystem::create_hard_link(mbox, link);
  const std::string earlier = dir_ + "/earlier.log";
  std::ofstream(earlier) << "an earlier run's log\n";
  struct Case {
    const char* name;
    std::string log;
    std::string error;  // "" when the run goes on
  } cases[] = {
      {"named pipe", fifo, "open " + fifo + ": not a regular file"},
      {"directory", inputs_, "open " + inputs_ + ": not a regular file"},
      {"input mbox", mbox, "open " + mbox + ": is the input file " + mbox},
      {"input under another name", link,
       "open " + link + ": is the input file " + mbox},
      {"key file", key, "open " + key + ": is the key file " + key},
      {"earlier log", earlier, ""},
  };
  const std::string mbox_bytes = Slurp(mbox), key_bytes = Slurp(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tool({"-input=" + inputs_, "-api-credential=" + key,
                        "-logfile=" + c.log, "-quota=0", "-dryrun"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(Slurp(c.log), HasSubstr("Command-line arguments:"));
      EXPECT_THAT(Slurp(c.log), Not(HasSubstr("an earlier run's log")));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Can't create log file. System error: " + c.error +
                           "\n\nFAILED\n\n");
      EXPECT_THAT(r.out, Not(HasSubstr("COMPLETED")));
    }
    EXPECT_EQ(Slurp(mbox), mbox_bytes);
    EXPECT_EQ(Slurp(key), key_bytes);
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(RunTest, OverLongLineFailsOnlyItsMessage) {
  std::string mbox;
  for (int i = 1; i <= 4; ++i) {
    std::string body = i == 2 ? std::string(70000, 'x') + "\n" : "Hello.\n";
    mbox += AliceMessage("Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: m" + std::to_string(i) +
                             "\nMessage-ID: <m" + std::to_string(i) + "@example.com>\n",
                         body);
  }
  RunResult r = MigrateMbox(mbox);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReportOf(r.out),
            "COMPLETED\n"
            "  Inspected: 1 file in 1 directory\n"
            "  Found:     3 messages in 1 .mbox file\n"
            "  Failures:  1 message in an .mbox file failed to parse\n"
            "\n"
            "MIGRATION\n"
            "  Processed: 3 messages\n"
            "  Migrated:  3 messages\n"
            "\n"
            "PARTIAL SUCCESS\n");
  std::vector<std::string> ids;
  for (const auto& m : emu_->Messages(kAlice)) ids.push_back(StoredID(m));
  EXPECT_EQ(ids, (std::vector<std::string>{"<m1@example.com>", "<m3@example.com>", "<m4@example.com>"}));
}

// The insert body carries `raw` in standard base64 with padding.
TEST_F(RunTest, InsertSendsStandardPaddedBase64) {
  RunResult r = Migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_FALSE(box.empty());
  for (const auto& m : box) EXPECT_EQ(m.raw_form, "base64 padded");
}

TEST_F(RunTest, MissingFlagsPrintTheirMessages) {
  RunResult r = Tool({"-quota=1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("\n\nFlag -input is required.\nFlag -api-credential is required.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("LOG FILE")));
}

// Administrators run the tool from scripts and run it again until it is
// done: the exit status says whether the run failed.
TEST_F(RunTest, ExitStatusSaysWhetherTheRunFailed) {
  const std::string key =
      "-api-credential=" + emu_->files().service_account_key;
  const std::string input = "-input=" + inputs_;
  const std::string log = "-logfile=" + dir_ + "/log.[TIMESTAMP].txt";
  emu::Fault every_insert;
  every_insert.endpoint = "users.messages.insert";
  every_insert.nth = 0;
  every_insert.status = 400;
  emu::Fault bobs_search;
  bobs_search.endpoint = "users.messages.list";
  bobs_search.user = kBob;
  bobs_search.status = 400;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<emu::Fault> fault;
    int status;
    std::string out;  // a part of standard output
  } cases[] = {
      {"version", {"-version"}, {}, 0, "Download URI:"},
      {"only check args", {"-only_check_args", input}, {}, 0, ""},
      {"no input", {key}, {}, 2, "Flag -input is required.\n"},
      {"no key file", {input}, {}, 2, "Flag -api-credential is required.\n"},
      {"unknown flag", {input, key, "-no_such_flag"}, {}, 2, ""},
      {"unreadable key file",
       {input, "-api-credential=" + dir_ + "/absent.json", log},
       {},
       1,
       "\nFAILURE\n"},
      {"nothing migrated, all failed",
       {input, key, log},
       every_insert,
       1,
       "\nFAILURE\n"},
      {"some failed", {input, key, log}, bobs_search, 0, "\nPARTIAL SUCCESS\n"},
      {"nothing failed", {input, key, log}, {}, 0, "\nSUCCESS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart({kAlice, kBob}, false);
    if (c.fault) emu_->InjectFault(*c.fault);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
}

// Messages without a Message-ID are known by an id derived from their
// content, which must not follow what changes between runs over the same
// items: a PST item's multipart boundaries are drawn afresh for every build;
// an mbox file grows by appended mail and may lose its final line end.
TEST_F(RunTest, ItemsWithoutMessageIDAreHeldOnceOverRuns) {
  const std::string pst_path = dir_ + "/sample.pst";
  RunResult written =
      util::testutil::Run({PST_WRITER_PATH, "--owner=alice@example.com",
                           "--no-message-ids", pst_path});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string pst = Slurp(pst_path);
  std::string three, four;
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    std::string m = AliceMessage(
        "Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: no id " + n + "\n",
        "Hello " + n + ".\n");
    if (i < 4) three += m;
    four += m;
  }
  ASSERT_TRUE(four.ends_with(".\n\n"));
  const std::string four_cut = four.substr(0, four.size() - 1);
  struct Pass {
    std::string file, content;
    size_t held;  // distinct items in the mailbox after the run
  };
  struct Case {
    const char* name;
    std::vector<Pass> runs;
  } cases[] = {
      // The sample message has two attachments: a multipart body.
      {"pst",
       {{"sample.pst", pst, 42},
        {"sample.pst", pst, 42},
        {"sample.pst", pst, 42}}},
      {"mbox",
       {{"in.mbox", three, 3}, {"in.mbox", four, 4}, {"in.mbox", four_cut, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart({kAlice}, false);
    for (size_t run = 0; run < c.runs.size(); ++run) {
      SCOPED_TRACE(run);
      const Pass& p = c.runs[run];
      std::filesystem::remove_all(inputs_);
      std::filesystem::create_directories(inputs_);
      std::ofstream(inputs_ + "/" + p.file, std::ios::binary) << p.content;
      RunResult r = Migrate();
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(ReportOf(r.out), HasSubstr("\nSUCCESS\n"));
      std::set<std::string> ids, subjects;
      std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
      for (const auto& m : box) {
        ids.insert(StoredID(m));
        auto parsed = util::mail::ReadMessage(m.raw);
        subjects.insert(parsed.ok() ? parsed->header.Get("Subject") : "");
      }
      EXPECT_EQ(box.size(), p.held);
      EXPECT_EQ(subjects.size(), p.held);
      EXPECT_EQ(ids.size(), p.held);
    }
  }
}

// Label names the mailbox holds in another letter case, system labels
// among them, are those labels; empty names make none. Each message is
// migrated once, with those labels, and no run fails one.
TEST_F(RunTest, LabelsInOtherLetterCaseOrEmptyMigrateOnceOverThreeRuns) {
  const std::string work = emu_->AddLabel(kAlice, "Work");
  // PST folders of archives converted from other mail systems, and one
  // named with blanks only.
  const std::vector<AliceItem> items = {
      {"Sent", "pst sent", "<pst-sent@example.com>"},
      {"Trash", "pst trash", "<pst-trash@example.com>"},
      {"Spam", "pst spam", "<pst-spam@example.com>"},
      {"inbox", "pst inbox", "<pst-inbox@example.com>"},
      {"   ", "pst blank", "<pst-blank@example.com>"},
  };
  struct Labelled {
    const char* labels;  // the export's label list
    const char* id;
  } mbox_messages[] = {
      {"trash", "trash"},
      {"Inbox, Starred", "starred"},
      {"Inbox,Work,", "trailing-comma"},
      {"Inbox,,Important", "adjacent-commas"},
      {"Inbox, ", "blank-piece"},
      {"work", "work"},
      {"Projects", "projects-1"},
      {"projects", "projects-2"},
  };
  std::string mbox;
  for (const Labelled& m : mbox_messages) {
    mbox += AliceMessage(std::string("X-Quilvex-Labels: ") + m.labels +
                         "\nDate: Thu, 07 Nov 2024 01:07:03 -0800\n"
                         "Subject: " +
                         m.id + "\nMessage-ID: <" + m.id + "@example.com>\n");
  }
  ExpectEachMigratedOnce({{"alice.pst", AlicePST(items)}, {"alice.mbox", mbox}},
                         13);
  // The mailbox's labels: the system ones, Work, and one of the two
  // spellings of Projects, the first message's.
  const std::vector<std::string> projects = AliceLabelIDs("Projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(emu_->Labels(kAlice).size(), 11u);
  EXPECT_EQ(AliceLabelIDs("Work"), std::vector<std::string>{work});
  const std::map<std::string, std::vector<std::string>> want = {
      {"<pst-sent@example.com>", {"SENT"}},
      {"<pst-trash@example.com>", {"TRASH"}},
      {"<pst-spam@example.com>", {"SPAM"}},
      {"<pst-inbox@example.com>", {"INBOX"}},
      {"<pst-blank@example.com>", {}},
      {"<trash@example.com>", {"TRASH"}},
      {"<starred@example.com>", {"INBOX", "STARRED"}},
      {"<trailing-comma@example.com>", {"INBOX", work}},
      {"<adjacent-commas@example.com>", {"IMPORTANT", "INBOX"}},
      {"<blank-piece@example.com>", {"INBOX"}},
      {"<work@example.com>", {work}},
      {"<projects-1@example.com>", projects},
      {"<projects-2@example.com>", projects},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const emu::StoredMessage& m : emu_->Messages(kAlice)) {
    std::vector<std::string> ids = m.label_ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(got.emplace(StoredID(m), ids).second) << StoredID(m);
  }
  EXPECT_EQ(got, want);
}

// An archive holding one message twice, once with its Message-ID after a
// bare CR (which the reader makes a blank), beside the message's plain copy
// in the mailbox: one encrypted copy, found again by each, and found by an
// earlier version's copy id too.
TEST_F(RunTest, MessageWhoseIDHasAnEdgeBlankSharesItsCopy) {
  const std::string fields =
      "Date: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: Quarterly figures\n";
  const std::string plain =
      "Message-ID: <o@example.com>\r\nDate: Thu, 07 Nov 2024 01:07:03 "
      "-0800\r\nSubject: Quarterly figures\r\nContent-Type: "
      "text/plain\r\n\r\nHello.\r\n";
  const std::string twice =
      AliceMessage(fields + "Message-ID: <o@example.com>\n") +
      AliceMessage(fields + "Message-ID:\r<o@example.com>\n");
  emu_->AddMessage(kAlice, plain, {"INBOX"});
  ExpectMigratedOnce(twice, 3);
  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(StoredID(box[1]), DerivedID("<o@example.com>"));

  // A mailbox where an earlier version put the copy, its id derived from
  // the id's bytes with the blank: nothing more is inserted.
  Restart({kAlice}, false);
  emu_->AddMessage(kAlice, plain, {"INBOX"});
  emu_->AddMessage(kAlice,
                   "Message-ID: " + DerivedID(" <o@example.com>") +
                       "\r\nDate: Thu, 07 Nov 2024 01:07:03 -0800\r\nSubject: "
                       "Quarterly figures\r\n\r\nearlier copy\r\n");
  RunResult r =
      MigrateMbox(AliceMessage(fields + "Message-ID:\r<o@example.com>\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out),
              HasSubstr("  Migrated:  0 messages\n\nSUCCESS\n"));
  EXPECT_EQ(emu_->Messages(kAlice).size(), 2u);
}

// The label of a message created by someone else (another run for the same
// mailbox) after the tool listed the labels and before it created the label:
// the service answers 409, and the tool takes that label.
TEST_F(RunTest, LabelCreatedByAnotherRunMeanwhileIsUsed) {
  const std::string theirs = emu_->AddLabel(kAlice, "Projects");
  emu::Fault before_theirs;  // the first listing predates the label
  before_theirs.endpoint = "users.labels.list";
  before_theirs.user = kAlice;
  before_theirs.status = 200;
  before_theirs.body = R"({"labels":[]})";
  emu_->InjectFault(before_theirs);
  RunResult r = MigrateMbox(
      AliceMessage("X-Quilvex-Labels: Inbox,Projects\nDate: Thu, 07 Nov 2024 "
                   "01:07:03 -0800\n"
                   "Subject: labelled\nMessage-ID: <labelled@example.com>\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out),
              HasSubstr("  Migrated:  1 message\n\nSUCCESS\n"));
  EXPECT_EQ(emu_->CountRequests("users.labels.create", kAlice), 1);
  std::vector<emu::StoredMessage> box = emu_->Messages(kAlice);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].label_ids, (std::vector<std::string>{"INBOX", theirs}));
  EXPECT_EQ(AliceLabelIDs("Projects"), std::vector<std::string>{theirs});
}

// Two runs over the same messages at once: every label one run creates
// first, the other finds taken; no message fails for it.
TEST_F(RunTest, TwoRunsAtOnceFailNoMessageOverTheirLabels) {
  std::string mbox;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    mbox += AliceMessage("X-Quilvex-Labels: Inbox,Projects,Note " + n +
                         "\nDate: Thu, 07 Nov 2024 01:07:03 -0800\nSubject: m" +
                         n + "\nMessage-ID: <m" + n + "@example.com>\n");
  }
  UseMbox(mbox);
  RunResult a, b;
  {
    std::jthread other([&] { b = Migrate({"-logfile=" + dir_ + "/b.log"}); });
    a = Migrate({"-logfile=" + dir_ + "/a.log"});
  }
  for (const RunResult* r : {&a, &b}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_THAT(ReportOf(r->out), Not(HasSubstr("Failures")));
    EXPECT_THAT(ReportOf(r->out), HasSubstr("\nSUCCESS\n"));
  }
  for (const char* log : {"/a.log", "/b.log"}) {
    // Not the whole log on failure: it is long.
    EXPECT_EQ(Slurp(dir_ + log).find("Label creation failed"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(AliceLabelIDs("Projects").size(), 1u);
  EXPECT_EQ(AliceLabelIDs("Note 299").size(), 1u);
}

// One mbox message for `owner` with the given id and body.
std::string MboxMessage(const std::string& owner, const std::string& id,
                        const std::string& body = "Hello.\n") {
  return "From sender@example.org Thu Nov 07 09:07:03 +0000 2024\n"
         "Delivered-To: " +
         owner +
         "\n"
         "Date: Thu, 07 Nov 2024 01:07:03 -0800\n"
         "From: Sender <sender@example.org>\n"
         "To: " +
         owner +
         "\n"
         "Subject: Note " +
         id +
         "\n"
         "Message-ID: <" +
         id +
         ">\n"
         "Content-Type: text/plain; charset=\"UTF-8\"\n"
         "\n" +
         body + "\n";
}

TEST_F(RunTest, DroppedInsertAnswerIsACountedFailureThenFound) {
  Restart({kAlice}, false);
  std::string body;
  for (int i = 0; body.size() < 40'000; ++i)
    body += "Line " + std::to_string(i) + " of a long note.\n";
  UseMbox(MboxMessage(kAlice, "long@example.org", body));
  // Only the insert carries over 32 KiB; its answer never comes back.
  auto proxy = emu::DroppingProxy::Start(emu_->port(), 32 << 10);
  ASSERT_TRUE(proxy.ok()) << proxy.status().Text();
  const std::string via =
      "https://127.0.0.1:" + std::to_string((*proxy)->port()) + "/";

  RunResult first = Migrate({}, via);
  ASSERT_EQ(first.status, 1) << first.err;
  EXPECT_EQ((*proxy)->dropped(), 1);
  EXPECT_EQ(emu_->Messages(kAlice).size(), 1u);
  EXPECT_EQ(emu_->CountRequests("users.messages.insert"), 1);
  EXPECT_THAT(ReportOf(first.out),
              HasSubstr("  Failures:  1 message failed to migrate\n"));
  EXPECT_THAT(ReportOf(first.out), Not(HasSubstr("SUCCESS\n")));

  RunResult second = Migrate({}, via);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(emu_->Messages(kAlice).size(), 1u);
  EXPECT_EQ(emu_->CountRequests("users.messages.insert"), 1);
  EXPECT_EQ(ReportOf(second.out),
            "COMPLETED\n"
            "  Inspected: 1 file in 1 directory\n"
            "  Found:     1 message in 1 .mbox file\n"
            "\n"
            "MIGRATION\n"
            "  Migrated:  0 messages\n"
            "\n"
            "SUCCESS\n");
}

TEST_F(RunTest, QuotaBeyond32BitsIsNotCut) {
  // Cut to 32 bits, 4294967320 is 24: every insert (25 units) refused.
  RunResult r = Migrate({"-quota=4294967320"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Migrated:  3 messages\n"));
  EXPECT_THAT(ReportOf(r.out), HasSubstr("\nSUCCESS\n"));
}

TEST_F(RunTest, UnusableKeyFileEndsTheRunAtStart) {
  std::filesystem::create_directories(dir_ + "/keydir");
  { std::ofstream(dir_ + "/empty.json"); }
  { std::ofstream(dir_ + "/corrupt.json") << "{\"private_key\": \"SECRET\""; }
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"directory", dir_ + "/keydir",
       "read " + dir_ + "/keydir: is a directory"},
      {"empty", dir_ + "/empty.json", "invalid JSON in key file"},
      {"corrupt", dir_ + "/corrupt.json", "invalid JSON in key file"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunResult r = Tool({"-input=" + inputs_, "-api-credential=" + tc.path,
                        "-logfile=" + dir_ + "/log.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Can't read file \"" + tc.path +
                                 "\". System error: " + tc.error + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\nFAILURE\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("COMPLETED")));
  }
  EXPECT_TRUE(emu_->Requests().empty());
}

TEST_F(RunTest, FourInterleavedOwnersShareConnections) {
  const std::vector<std::string> owners = {kAlice, kBob, "carol@example.com",
                                           "dave@example.com"};
  Restart(owners, /*log_bodies=*/true);
  std::string mbox;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& o : owners) {
      mbox += MboxMessage(o, "r" + std::to_string(round) + "." +
                                 o.substr(0, o.find('@')) + "@example.org");
    }
  }
  UseMbox(mbox);
  RunResult r = Migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReportOf(r.out), HasSubstr("  Migrated:  12 messages\n"));

  // Every message needs a handle the cache of 3 no longer holds: a token
  // exchange, the search, on the owner's first message the key pair and the
  // labels, then the insert.
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& o : owners) {
      want.push_back("token " + o);
      want.push_back("users.messages.list " + o);
      if (round == 0) {
        want.push_back("users.settings.cse.identities.get " + o);
        want.push_back("users.settings.cse.keypairs.get " + o);
        want.push_back("users.labels.list " + o);
      }
      want.push_back("users.messages.insert " + o);
    }
  }
  std::vector<std::string> got;
  std::map<std::string, size_t> inserted;  // per owner
  for (const auto& q : emu_->Requests()) {
    got.push_back(q.endpoint + " " + q.user);
    SCOPED_TRACE(got.back());
    EXPECT_EQ(q.status, 200);
    if (q.endpoint == "users.messages.list") {
      std::string id = "r" + std::to_string(inserted[q.user]) + "." +
                       q.user.substr(0, q.user.find('@')) + "@example.org";
      EXPECT_THAT(q.params.at("q"),
                  ::testing::StartsWith("rfc822msgid:\"<" + id + ">\" OR "));
    }
    if (q.endpoint != "users.messages.insert") continue;
    EXPECT_EQ(q.params, (std::map<std::string, std::string>{
                            {"internalDateSource", "dateHeader"}}));
    // {"raw":"<standard base64, padded, one line>","labelIds":["INBOX"]}
    const std::string head = "{\"raw\":\"",
                      tail = "\",\"labelIds\":[\"INBOX\"]}";
    ASSERT_TRUE(q.body.starts_with(head) && q.body.ends_with(tail))
        << q.body.substr(0, 100);
    std::string b64 =
        q.body.substr(head.size(), q.body.size() - head.size() - tail.size());
    ASSERT_EQ(b64.size() % 4, 0u);
    size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    EXPECT_LE(pad, 2u);
    EXPECT_EQ(b64.substr(0, b64.size() - pad)
                  .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno"
                                     "pqrstuvwxyz0123456789+/"),
              std::string::npos);
    std::string raw(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    raw.resize(static_cast<size_t>(n) - pad);
    EXPECT_EQ(raw, emu_->Messages(q.user).at(inserted[q.user]++).raw);
  }
  EXPECT_EQ(got, want);
  // A connection and its TLS session outlive the handle that opened them.
  EXPECT_EQ(emu_->TokensIssued(), 12);
  EXPECT_LE(emu_->TlsHandshakes(), 2);
}

}  // namespace
}  // namespace qcm::migrate
