#include "migrate/quilvexapi/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/msg/msg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mailservice-emulator/emulator.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::quilvexapi {
namespace {

namespace emu = tools::mailservice_emulator;
namespace msg = apps::security::cse::decrypter::msg;
namespace counters = apps::security::cse::counters;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The catalog lines of this process.
std::vector<std::string>& LogLines() { return msg::CapturedEntries(/*begin_startup=*/true); }

// Lines logged before the current test began are not counted.
size_t first_line = 0;

int CountLines(const std::string& needle) {
  int n = 0;
  for (size_t i = first_line; i < LogLines().size(); ++i) {
    n += LogLines()[i].find(needle) != std::string::npos;
  }
  return n;
}

const char kAlice[] = "alice@example.com";
const char kBob[] = "bob@example.com";
const char kCarol[] = "carol@example.com";
const char kDave[] = "dave@example.com";

std::string Raw(const std::string& id, const std::string& subject = "s") {
  return "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_line = LogLines().size();
    dir_ = ::qcm::util::testutil::MakeTempDir();
    emu::Options o;
    o.dir = dir_;
    o.users = {kAlice, kBob, kCarol, kDave};
    o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
    auto e = emu::Emulator::Start(o);
    ASSERT_TRUE(e.ok()) << e.status().Text();
    emu_ = std::move(*e);
  }
  void TearDown() override {
    emu_.reset();
    std::filesystem::remove_all(dir_);
  }

  ClientSettings Settings() {
    ClientSettings s;
    s.service.api_root = emu_->api_root();
    s.service.transport.ca_bundle = emu_->files().ca_cert;
    s.service.retry.initial_backoff = std::chrono::milliseconds(1);
    s.service.retry.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
    };
    return s;
  }

  std::unique_ptr<Client> NewClient(int quota = 0, bool dryrun = false,
                                    std::string key_file = "") {
    if (key_file.empty()) key_file = emu_->files().service_account_key;
    auto c = Client::NewClient(key_file, quota, dryrun, Settings());
    EXPECT_TRUE(c.ok()) << c.status().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string dir_;
  std::unique_ptr<emu::Emulator> emu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  Context ctx_;
};

TEST_F(ClientTest, DryRunChangesNothingAndUsesReadonlyScope) {
  std::string hit = emu_->AddMessage(kAlice, Raw("m1@x"));
  auto c = NewClient(0, /*dryrun=*/true);
  uint64_t inserts = counters::Value("quilvexapi.InsertsSkippedDryrun");
  uint64_t modifies = counters::Value("quilvexapi.ModifiesSkippedDryrun");

  auto kp = c->GetEncryptionKeyPair(ctx_, kAlice);
  ASSERT_TRUE(kp.ok()) << kp.status().Text();
  auto hits = c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"<m1@x>\"");
  ASSERT_TRUE(hits.ok()) << hits.status().Text();
  ASSERT_EQ(hits->size(), 1u);
  auto ids = c->GetLabelIDs(
      ctx_, kAlice, set::Set<std::string>().AddAll({"INBOX", "Migrated"}));
  ASSERT_TRUE(ids.ok()) << ids.status().Text();
  EXPECT_THAT(*ids, ElementsAre("INBOX", "^synthetic_Migrated"));
  EXPECT_EQ(
      CountLines("Created custom label; user account: alice@example.com; Text: "
                 "\"Migrated\"; ID: ^synthetic_Migrated"),
      1);
  // The synthetic id stands for the rest of the run.
  ids = c->GetLabelIDs(ctx_, kAlice,
                       set::Set<std::string>().AddAll({"Migrated"}));
  EXPECT_THAT(*ids, ElementsAre("^synthetic_Migrated"));
  EXPECT_EQ(CountLines("^synthetic_Migrated"), 1);

  EXPECT_TRUE(
      c->LabelMessage(ctx_, kAlice, (*hits)[0], "^synthetic_Migrated").ok());
  EXPECT_TRUE(
      c->InsertMessage(ctx_, kAlice, {"", "T1", {"INBOX"}, Raw("new@x"), {}})
          .ok());

  EXPECT_EQ(counters::Value("quilvexapi.InsertsSkippedDryrun"), inserts + 1);
  EXPECT_EQ(counters::Value("quilvexapi.ModifiesSkippedDryrun"), modifies + 1);
  EXPECT_EQ(emu_->MutatingCalls(), 0);
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 0);
  EXPECT_EQ(emu_->CountRequests("users.labels.list"), 1);
  EXPECT_EQ(emu_->Messages(kAlice).size(), 1u);
  for (const auto& r : emu_->Requests()) {
    EXPECT_EQ(r.scope, kReadonlyScope) << r.endpoint;
  }
  EXPECT_EQ(CountLines("Scope: " + std::string(kReadonlyScope)), 1);
}

TEST_F(ClientTest, KeyFileProblemsAre1101AtStartWithoutTraffic) {
  // Each bad file holds a would-be secret that must never reach an error
  // text; none may hang or be read without bound.
  std::string valid;
  {
    std::ifstream in(emu_->files().service_account_key);
    valid.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto replace = [&](const std::string& from, const std::string& to) {
    auto j = nlohmann::json::parse(valid);
    j[from] = to;
    return j.dump();
  };
  auto write = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ + "/dir.json");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // after "System error: "
  } cases[] = {
      {"missing", dir_ + "/absent.json",
       "open " + dir_ + "/absent.json: no such file or directory"},
      {"directory", dir_ + "/dir.json",
       "read " + dir_ + "/dir.json: is a directory"},
      {"FIFO without a writer", fifo, "read " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", "read /dev/zero: not a regular file"},
      // A regular file whose read fails (address 0 is never mapped).
      {"read error", "/proc/self/mem",
       "read /proc/self/mem: input/output error"},
      {"over 1 MiB",
       write(dir_ + "/big.json",
             valid + std::string((1 << 20) + 1 - valid.size(), ' ')),
       "read " + dir_ + "/big.json: larger than 1048576 bytes"},
      {"empty", write(dir_ + "/empty.json", ""), "invalid JSON in key file"},
      {"not JSON",
       write(dir_ + "/bad.json",
             "{\"private_key\": \"SECRET-KEY-BYTES\", oops"),
       "invalid JSON in key file"},
      {"no client_email",
       write(dir_ + "/noemail.json", replace("client_email", "")),
       "key file has no client_email"},
      {"bad private key",
       write(dir_ + "/badkey.json",
             replace("private_key",
                     "-----BEGIN PRIVATE KEY-----\nSECRET-KEY-BYTES\n")),
       "key file's private_key is not a PEM private key"},
      {"plain http token_uri",
       write(dir_ + "/http.json",
             replace("token_uri", "http://127.0.0.1:1/token")),
       "key file's token_uri is not an https address"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::NewClient(tc.path, 0, false, Settings());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().Text(), "[1101] Can't read file \"" + tc.path +
                                     "\". System error: " + tc.error);
  }
  EXPECT_THAT(emu_->Requests(), IsEmpty());
  EXPECT_EQ(CountLines("SECRET-KEY-BYTES"), 0);

  // Exactly 1 MiB is still a key file.
  std::string padded =
      write(dir_ + "/padded.json",
            valid + std::string((1 << 20) - valid.size(), ' '));
  auto c = NewClient(0, false, padded);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->GetEncryptionKeyPair(ctx_, kAlice).ok());
}

TEST_F(ClientTest, FourUsersInTurnRebuildTheFirstHandle) {
  auto c = NewClient();
  for (const char* u : {kAlice, kBob, kCarol, kAlice, kDave, kAlice}) {
    ASSERT_TRUE(c->SearchMessages(ctx_, u, "rfc822msgid:\"none\"").ok());
  }
  // alice stays among the 3 most recent until dave is the third other user.
  EXPECT_EQ(CountLines("Opened API connection for user: alice@example.com"), 1);
  EXPECT_EQ(emu_->TokensIssued(kAlice), 1);
  for (const char* u : {kBob, kCarol, kDave, kAlice}) {
    ASSERT_TRUE(c->SearchMessages(ctx_, u, "rfc822msgid:\"none\"").ok());
  }
  EXPECT_EQ(
      CountLines("Opened API connection for user: alice@example.com; Scope: " +
                 std::string(kModifyScope)),
      2);
  EXPECT_EQ(emu_->TokensIssued(kAlice), 2);
  // Eight handles built, one connection (and TLS handshake) for them all.
  EXPECT_EQ(CountLines("Opened API connection for user"), 8);
  EXPECT_EQ(emu_->TlsHandshakes(), 1);
}

TEST_F(ClientTest, DuplicateLabelNamesMapToTheSmallestId) {
  emu_->AddLabel(kAlice, "Archive", "Label_3");
  emu_->AddLabel(kAlice, "Archive", "Label_12");
  emu_->AddLabel(kAlice, "Other", "Label_7");
  auto c = NewClient();
  auto ids = c->GetLabelIDs(
      ctx_, kAlice,
      set::Set<std::string>().AddAll({"Other", "Archive", "Fresh"}));
  ASSERT_TRUE(ids.ok()) << ids.status().Text();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], "Label_12");
  EXPECT_EQ((*ids)[2], "Label_7");
  EXPECT_EQ(emu_->CountRequests("users.labels.create"), 1);
  EXPECT_EQ(emu_->Labels(kAlice).back().name, "Fresh");
  // 9 system labels, Archive and Other.
  EXPECT_EQ(CountLines("Custom labels fetched successfully; User account: "
                       "alice@example.com; "
                       "Label count: 11"),
            1);
}

// Label names are compared with the listed ones as header values are: a
// label listed with edge blanks is the one asked for without them, and the
// other way round; nothing is created for either.
TEST_F(ClientTest, LabelNamesMatchWithoutTheirEdgeBlanks) {
  emu_->AddLabel(kAlice, " Projects\t", "Label_5");
  emu_->AddLabel(kAlice, "Work", "Label_6");
  auto c = NewClient();
  auto ids = c->GetLabelIDs(
      ctx_, kAlice, set::Set<std::string>().AddAll({"Projects", " Work "}));
  ASSERT_TRUE(ids.ok()) << ids.status().Text();
  EXPECT_THAT(*ids, ElementsAre("Label_6", "Label_5"));
  EXPECT_EQ(emu_->CountRequests("users.labels.create"), 0);
}

// A name is looked up as the service compares names when it creates one:
// a label the mailbox holds in another letter case, a system label's among
// them, is that label, which the service would refuse to create again. An
// exact name goes first. A name that is empty once trimmed gets no id and
// creates nothing.
TEST_F(ClientTest, LabelNamesMatchInAnyLetterCase) {
  emu_->AddLabel(kAlice, "Work", "Label_6");
  emu_->AddLabel(kAlice,
                 "\xc3\x9c"
                 "ber",
                 "Label_7");  // Über
  emu_->AddLabel(kAlice, "Both", "Label_8");
  emu_->AddLabel(kAlice, "BOTH", "Label_9");
  struct Case {
    const char* asked;
    std::vector<std::string> want;
  } cases[] = {
      {"Sent", {"SENT"}},
      {"Trash", {"TRASH"}},
      {"spam", {"SPAM"}},
      {"inbox", {"INBOX"}},
      {" Inbox", {"INBOX"}},
      {"Inbox ", {"INBOX"}},
      {" Starred", {"STARRED"}},
      {"work", {"Label_6"}},
      {"WORK ", {"Label_6"}},
      {"\xc3\xbc"
       "ber",
       {"Label_7"}},  // über
      {"BOTH", {"Label_9"}},
      {"both", {"Label_8"}},
      {"", {}},
      {" \t", {}},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.asked);
    auto ids = c->GetLabelIDs(ctx_, kAlice,
                              set::Set<std::string>().AddAll({tc.asked}));
    ASSERT_TRUE(ids.ok()) << ids.status().Text();
    EXPECT_EQ(*ids, tc.want);
  }
  // Several at once: ids in the order of the names, none for the empty one.
  auto ids = c->GetLabelIDs(
      ctx_, kAlice, set::Set<std::string>().AddAll({"trash", "", "Work"}));
  ASSERT_TRUE(ids.ok()) << ids.status().Text();
  EXPECT_THAT(*ids, ElementsAre("Label_6", "TRASH"));
  EXPECT_EQ(emu_->CountRequests("users.labels.create"), 0);
  EXPECT_EQ(emu_->CountRequests("users.labels.list"), 1);
}

// A label created by someone else between the client's listing and its
// create call (another run for the same mailbox) is answered 409: the
// client lists the labels again and takes that one; only a label still
// missing then fails.
TEST_F(ClientTest, LabelCreatedSinceTheListingIsListedAgainAndUsed) {
  struct Case {
    const char* name;
    bool created_meanwhile;  // else the service refuses the name all the same
    std::string want_error;  // "" for success
    const char* asked = "Projects";
  } cases[] = {
      {"created by another run", true, ""},
      {"created by another run in another letter case", true, "", "projects"},
      {"still missing", false,
       "Label creation failed; User account: alice@example.com; API error: "
       "HTTP 409: Injected fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mailbox and request log for each case.
    TearDown();
    SetUp();
    std::string theirs;
    if (c.created_meanwhile) {
      theirs = emu_->AddLabel(kAlice, "Projects");
      // The first listing predates it.
      emu_->InjectFault(
          {"users.labels.list", kAlice, 1, 200, R"({"labels":[]})", -1});
    } else {
      emu_->InjectFault({"users.labels.create", kAlice, 1, 409, "", -1});
    }
    auto cl = NewClient();
    auto ids = cl->GetLabelIDs(ctx_, kAlice,
                               set::Set<std::string>().AddAll({c.asked}));
    EXPECT_EQ(emu_->CountRequests("users.labels.create"), 1);
    EXPECT_EQ(emu_->CountRequests("users.labels.list"), 2);
    if (!c.want_error.empty()) {
      EXPECT_EQ(ids.status().Text(), "[2145] " + c.want_error);
      EXPECT_EQ(CountLines(c.want_error), 1);
      continue;
    }
    ASSERT_TRUE(ids.ok()) << ids.status().Text();
    EXPECT_THAT(*ids, ElementsAre(theirs));
    EXPECT_EQ(CountLines("Label creation failed"), 0);
    // Kept for the rest of the run.
    ids = cl->GetLabelIDs(ctx_, kAlice,
                          set::Set<std::string>().AddAll({c.asked}));
    EXPECT_THAT(*ids, ElementsAre(theirs));
    EXPECT_EQ(emu_->Requests().size(), 4u);  // token, list, create, list
    EXPECT_EQ(emu_->Labels(kAlice).size(), 10u);
  }
}

TEST_F(ClientTest, KeyPairSelection) {
  struct Case {
    const char* name;
    std::optional<emu::Identity> identity;
    std::optional<emu::KeyPair> key_pair;
    int code;  // 0 for success
    int keypair_calls;
  } cases[] = {
      {"primary", emu::Identity{"kp-1", std::nullopt},
       emu::KeyPair{"kp-1", "enabled", "PEM"}, 0, 1},
      {"sign and encrypt record", emu::Identity{"", "kp-2"},
       emu::KeyPair{"kp-2", "enabled", "PEM"}, 0, 1},
      {"primary wins", emu::Identity{"kp-3", "kp-other"},
       emu::KeyPair{"kp-3", "enabled", "PEM"}, 0, 1},
      {"no key pair id", emu::Identity{"", std::nullopt}, std::nullopt, 2176,
       0},
      {"disabled", emu::Identity{"kp-4", std::nullopt},
       emu::KeyPair{"kp-4", "disabled", "PEM"}, 2142, 1},
      {"upper case", emu::Identity{"kp-5", std::nullopt},
       emu::KeyPair{"kp-5", "ENABLED", "PEM"}, 2142, 1},
      {"no identity", std::nullopt, std::nullopt, 2141, 0},
      {"unknown key pair", emu::Identity{"kp-missing", std::nullopt},
       std::nullopt, 2140, 1},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    emu_->ClearLog();
    emu_->SetIdentity(kAlice, tc.identity);
    if (tc.key_pair) emu_->PutKeyPair(kAlice, *tc.key_pair);
    auto kp = c->GetEncryptionKeyPair(ctx_, kAlice);
    EXPECT_EQ(msg::CodeOf(kp.status()), tc.code) << kp.status().Text();
    if (kp.ok()) {
      EXPECT_EQ(kp->key_pair_id, tc.key_pair->key_pair_id);
      EXPECT_EQ(kp->pem, "PEM");
    }
    EXPECT_EQ(emu_->CountRequests("users.settings.cse.keypairs.get"),
              tc.keypair_calls);
  }
}

TEST_F(ClientTest, DefaultIdentityGivesTheUsersCertificate) {
  auto c = NewClient();
  auto kp = c->GetEncryptionKeyPair(ctx_, kBob);
  ASSERT_TRUE(kp.ok()) << kp.status().Text();
  std::ifstream in(emu_->user_files(kBob).cert);
  std::string cert((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kp->pem.substr(0, cert.size()), cert);
  EXPECT_EQ(
      CountLines(
          "Preferred encryption key pair fetched successfully; User account: "
          "bob@example.com; Key pair ID: kp-rsa-bob@example.com"),
      1);
}

TEST_F(ClientTest, SearchPages) {
  emu_->SetPageSize(2);
  for (int i = 0; i < 5; ++i)
    emu_->AddMessage(kAlice, Raw("dup@x", "s" + std::to_string(i)));
  auto c = NewClient();

  auto none = c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"<absent@x>\"");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(emu_->CountRequests("users.messages.list"), 1);
  EXPECT_EQ(emu_->CountRequests("users.messages.get"), 0);

  emu_->ClearLog();
  auto hits = c->SearchMessages(
      ctx_, kAlice, "rfc822msgid:\"<dup@x>\" OR rfc822msgid:\"<dup\\\"@x>\"");
  ASSERT_TRUE(hits.ok()) << hits.status().Text();
  ASSERT_EQ(hits->size(), 5u);
  std::vector<std::string> tokens;
  for (const auto& r : emu_->Requests()) {
    if (r.endpoint != "users.messages.list") continue;
    tokens.push_back(r.params.count("pageToken") ? r.params.at("pageToken")
                                                 : "");
    EXPECT_EQ(r.params.at("q"),
              "rfc822msgid:\"<dup@x>\" OR rfc822msgid:\"<dup\\\"@x>\"");
  }
  EXPECT_THAT(tokens, ElementsAre("", "page-2", "page-4"));
  EXPECT_EQ(emu_->CountRequests("users.messages.get"), 5);
  ASSERT_TRUE((*hits)[4].headers.has_value());
  EXPECT_EQ((*hits)[4].headers->at(2).name, "Subject");
  EXPECT_EQ((*hits)[4].headers->at(2).value, "s4");
  EXPECT_EQ(emu_->Requests().back().params.at("format"), "metadata");
}

TEST_F(ClientTest, FailedGetOfSecondHitFailsTheSearch) {
  for (int i = 0; i < 5; ++i) emu_->AddMessage(kAlice, Raw("dup@x"));
  std::string second = emu_->Messages(kAlice)[1].id;
  emu_->InjectFault({"users.messages.get", kAlice, 2, 404, "", -1});
  auto c = NewClient();
  uint64_t failures = counters::Value("quilvexapi.GetMessageFailures");
  auto hits = c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"<dup@x>\"");
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(msg::CodeOf(hits.status()), 2149);
  EXPECT_THAT(
      hits.status().Text(),
      HasSubstr("API ID: " + second + "; API error: HTTP 404: Injected fault"));
  EXPECT_EQ(counters::Value("quilvexapi.GetMessageFailures"), failures + 1);
  EXPECT_EQ(emu_->CountRequests("users.messages.get"), 2);
}

TEST_F(ClientTest, InsertMapsThreads) {
  std::string existing = emu_->AddMessage(kAlice, Raw("old@x"));
  auto c = NewClient();
  auto insert = [&](const std::string& thread, const std::string& id) {
    return c->InsertMessage(ctx_, kAlice, {"", thread, {"INBOX"}, Raw(id), {}});
  };
  auto last = [&] { return emu_->Messages(kAlice).back(); };

  ASSERT_TRUE(insert("", "a@x").ok());
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 0);
  EXPECT_EQ(last().thread_id, last().id);
  EXPECT_EQ(last().internal_date_source, "dateHeader");
  EXPECT_EQ(last().raw, Raw("a@x"));

  ASSERT_TRUE(insert("f00d", "b@x").ok());
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 1);
  std::string started = last().thread_id;
  EXPECT_EQ(started, last().id);
  EXPECT_EQ(
      CountLines("Migration thread ID: f00d; Storage thread ID: " + started),
      1);
  ASSERT_TRUE(insert("f00d", "c@x").ok());
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 1);
  EXPECT_EQ(last().thread_id, started);

  ASSERT_TRUE(insert(existing, "d@x").ok());
  ASSERT_TRUE(insert(existing, "e@x").ok());
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 2);
  EXPECT_EQ(last().thread_id, existing);
  EXPECT_EQ(emu_->Threads(kAlice)[existing].size(), 3u);
}

TEST_F(ClientTest, ArchiveIdsStayInsideTheirPathSegment) {
  auto c = NewClient();
  const std::string hostile = "../../labels?x=1#y";
  ASSERT_TRUE(
      c->InsertMessage(ctx_, kAlice, {"", hostile, {}, Raw("p@x"), {}}).ok());
  RestMessage fake{hostile, "", {}, "", {}};
  Status s = c->LabelMessage(ctx_, kAlice, fake, "INBOX");
  EXPECT_EQ(msg::CodeOf(s), 2150);
  for (const auto& r : emu_->Requests()) {
    if (r.endpoint == "token") continue;
    EXPECT_NE(r.endpoint, "unknown") << r.path;
    EXPECT_EQ(r.user, kAlice);
    EXPECT_THAT(r.path, HasSubstr("/users/alice%40example%2Ecom/"));
  }
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 1);
  EXPECT_EQ(emu_->CountRequests("users.messages.modify"), 1);
  EXPECT_EQ(emu_->CountRequests("users.labels.list"), 0);
}

TEST_F(ClientTest, QuotaTenRefusesInsertsOnly) {
  auto c = NewClient(10);
  uint64_t failures = counters::Value("quilvexapi.InsertFailures");
  Status s = c->InsertMessage(ctx_, kAlice, {"", "beef", {}, Raw("q@x"), {}});
  EXPECT_EQ(msg::CodeOf(s), 2147);
  EXPECT_EQ(s.Text(),
            "[2147] Rate limiting prohibits Quilvex API call; User account: "
            "alice@example.com; "
            "Cost: 25; Limit: 10");
  EXPECT_EQ(counters::Value("quilvexapi.InsertFailures"), failures + 1);
  EXPECT_EQ(emu_->CountRequests("users.threads.get"), 1);
  EXPECT_EQ(emu_->CountRequests("users.messages.insert"), 0);
  EXPECT_TRUE(c->GetEncryptionKeyPair(ctx_, kAlice).ok());
  EXPECT_TRUE(
      c->GetLabelIDs(ctx_, kAlice, set::Set<std::string>().AddAll({"INBOX"}))
          .ok());
}

TEST_F(ClientTest, RefusedDelegationIsTheCallsApiError) {
  emu_->RefuseDelegation(kBob);
  auto c = NewClient();
  uint64_t ok = counters::Value("apiclient.ClientConnectionsSucceeded");
  auto kp = c->GetEncryptionKeyPair(ctx_, kBob);
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(msg::CodeOf(kp.status()), 2141);
  EXPECT_THAT(kp.status().Text(),
              HasSubstr("API error: token exchange refused: HTTP 401: "
                        "unauthorized_client"));
  EXPECT_EQ(counters::Value("apiclient.ClientConnectionsSucceeded"), ok + 1);
  // The user is not blocked: the next call tries again.
  auto hits = c->SearchMessages(ctx_, kBob, "rfc822msgid:\"x\"");
  EXPECT_EQ(msg::CodeOf(hits.status()), 2148);
}

TEST_F(ClientTest, RetriesReadsButNeverRepeatsAnInsert) {
  auto c = NewClient();
  emu_->InjectFault({"users.labels.list", kAlice, 1, 503, "", -1});
  auto ids =
      c->GetLabelIDs(ctx_, kAlice, set::Set<std::string>().AddAll({"INBOX"}));
  ASSERT_TRUE(ids.ok()) << ids.status().Text();
  EXPECT_EQ(emu_->CountRequests("users.labels.list"), 2);
  EXPECT_THAT(sleeps_, ElementsAre(std::chrono::milliseconds(1)));

  struct Case {
    const char* name;
    int status;
    int retry_after;
    int requests;
    bool ok;
  } cases[] = {
      {"500 is not retried", 500, -1, 1, false},
      {"503 is not retried", 503, -1, 1, false},
      {"429 is retried after Retry-After", 429, 2, 2, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    emu_->ClearLog();
    emu_->ClearFaults();
    sleeps_.clear();
    emu_->InjectFault(
        {"users.messages.insert", kAlice, 1, tc.status, "", tc.retry_after});
    Status s = c->InsertMessage(ctx_, kAlice, {"", "", {}, Raw("r@x"), {}});
    EXPECT_EQ(s.ok(), tc.ok) << s.Text();
    if (!s.ok()) {
      EXPECT_EQ(msg::CodeOf(s), 2143);
    }
    EXPECT_EQ(emu_->CountRequests("users.messages.insert"), tc.requests);
    if (tc.retry_after > 0) {
      EXPECT_THAT(sleeps_, ElementsAre(std::chrono::seconds(tc.retry_after)));
    }
  }
}

// A quota clock that does not sleep but advances by the time asked for.
class SteppingClock final : public ratelimit::Clock {
 public:
  ratelimit::Time Now() override { return now_; }
  void Sleep(ratelimit::Duration d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  std::vector<ratelimit::Duration> sleeps;

 private:
  ratelimit::Time now_ = ratelimit::Time(std::chrono::seconds(1'700'000'000));
};

TEST_F(ClientTest, EveryRetryIsChargedToTheQuota) {
  SteppingClock clock;
  ClientSettings s = Settings();
  s.quota_clock = &clock;
  auto c = Client::NewClient(emu_->files().service_account_key, 5, false, s);
  ASSERT_TRUE(c.ok());
  // Two failed attempts, then the answer: each attempt pays 5 units on a
  // 5-unit bucket, so each of the two retries waits a full second.
  emu_->InjectFault({"users.messages.list", kAlice, 1, 503, "", -1});
  emu_->InjectFault({"users.messages.list", kAlice, 2, 503, "", -1});
  uint64_t attempts = counters::Value("quilvexapi.ListMessagesAttempts");
  uint64_t successes = counters::Value("quilvexapi.ListMessagesSuccesses");
  ASSERT_TRUE((*c)->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"").ok());
  EXPECT_EQ(emu_->CountRequests("users.messages.list"), 3);
  EXPECT_THAT(clock.sleeps,
              ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1)));
  // The operation is counted once, whatever its retries.
  EXPECT_EQ(counters::Value("quilvexapi.ListMessagesAttempts"), attempts + 1);
  EXPECT_EQ(counters::Value("quilvexapi.ListMessagesSuccesses"), successes + 1);
}

TEST_F(ClientTest, EachCallPaysItsCost) {
  // With a quota one unit below a call's cost the call is refused naming
  // its cost; with a quota equal to it, every further call of that cost
  // waits a full second.
  for (int i = 0; i < 5; ++i) emu_->AddMessage(kAlice, Raw("five@x"));
  std::string hit = emu_->Messages(kAlice)[0].id;
  emu_->SetPageSize(2);
  using Op = std::function<Status(Client&)>;
  Op keypair = [&](Client& c) {
    return c.GetEncryptionKeyPair(ctx_, kAlice).status();
  };
  Op search = [&](Client& c) {
    return c.SearchMessages(ctx_, kAlice, "rfc822msgid:\"<five@x>\"").status();
  };
  Op labels = [&](Client& c) {
    return c.GetLabelIDs(ctx_, kAlice, set::Set<std::string>().AddAll({"New"}))
        .status();
  };
  Op modify = [&](Client& c) {
    return c.LabelMessage(ctx_, kAlice, {hit, "", {}, "", {}}, "INBOX");
  };
  Op insert_in_thread = [&](Client& c) {
    return c.InsertMessage(ctx_, kAlice, {"", "cafe", {}, Raw("i@x"), {}});
  };
  struct Case {
    const char* name;
    Op op;
    int quota;
    std::string refusal;  // "Cost: c; Limit: q" or empty
    int sleeps;           // of one second each, when not refused
  } cases[] = {
      {"identity 1, key pair 1", keypair, 1, "", 1},
      {"3 list pages and 5 gets, 5 each", search, 5, "", 7},
      {"list page 5", search, 4, "Cost: 5; Limit: 4", 0},
      {"labels list 1, label create 5", labels, 4, "Cost: 5; Limit: 4", 0},
      {"modify 5", modify, 4, "Cost: 5; Limit: 4", 0},
      {"thread lookup 10", insert_in_thread, 9, "Cost: 10; Limit: 9", 0},
      {"insert 25", insert_in_thread, 24, "Cost: 25; Limit: 24", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SteppingClock clock;
    ClientSettings s = Settings();
    s.quota_clock = &clock;
    auto c = Client::NewClient(emu_->files().service_account_key, tc.quota,
                               false, s);
    ASSERT_TRUE(c.ok());
    Status st = tc.op(**c);
    if (tc.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.Text();
      EXPECT_EQ(clock.sleeps, std::vector<ratelimit::Duration>(
                                  tc.sleeps, std::chrono::seconds(1)));
    } else {
      EXPECT_EQ(msg::CodeOf(st), 2147);
      EXPECT_THAT(st.Text(), HasSubstr(tc.refusal));
    }
  }
}

TEST_F(ClientTest, TokenIsRefreshedBeforeItExpires) {
  emu_->SetTokenLifetime(std::chrono::seconds(1));
  auto c = NewClient();
  ASSERT_TRUE(c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"").ok());
  ASSERT_TRUE(c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"").ok());
  EXPECT_EQ(emu_->TokensIssued(kAlice), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"").ok());
  EXPECT_EQ(emu_->TokensIssued(kAlice), 2);
  EXPECT_EQ(CountLines("Bearer"), 0);
  EXPECT_EQ(CountLines("emu."), 0);
}

TEST_F(ClientTest, RevokedTokenIsReplacedOnce) {
  auto c = NewClient();
  ASSERT_TRUE(c->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"").ok());
  emu_->RevokeTokens();
  ASSERT_TRUE(
      c->InsertMessage(ctx_, kAlice, {"", "", {}, Raw("t@x"), {}}).ok());
  EXPECT_EQ(emu_->TokensIssued(kAlice), 2);
  EXPECT_EQ(emu_->Messages(kAlice).size(), 1u);
}

TEST_F(ClientTest, InsertIsRetriedOnlyWhenItNeverLeft) {
  ClientSettings s = Settings();
  // Nothing listens on port 1; the token still comes from the emulator.
  s.service.api_root = "https://127.0.0.1:1/";
  auto c = Client::NewClient(emu_->files().service_account_key, 0, false, s);
  ASSERT_TRUE(c.ok());
  Status st = (*c)->InsertMessage(ctx_, kAlice, {"", "", {}, Raw("c@x"), {}});
  EXPECT_EQ(msg::CodeOf(st), 2143);
  EXPECT_THAT(st.Text(), HasSubstr("HTTPS request failed"));
  EXPECT_EQ(sleeps_.size(), 3u);
}

TEST_F(ClientTest, UntrustedServerIsRefused) {
  ClientSettings s = Settings();
  s.service.transport.ca_bundle
      .clear();  // the system store does not know the test CA
  auto c = Client::NewClient(emu_->files().service_account_key, 0, false, s);
  ASSERT_TRUE(c.ok());
  auto kp = (*c)->GetEncryptionKeyPair(ctx_, kAlice);
  EXPECT_EQ(msg::CodeOf(kp.status()), 2141);
  EXPECT_THAT(kp.status().Text(), HasSubstr("HTTPS request failed"));
  EXPECT_THAT(emu_->Requests(), IsEmpty());
  EXPECT_THAT(sleeps_, IsEmpty());  // a failed verification is not retried

  s = Settings();
  s.service.api_root = "http://127.0.0.1:" + std::to_string(emu_->port()) + "/";
  c = Client::NewClient(emu_->files().service_account_key, 0, false, s);
  uint64_t failed = counters::Value("apiclient.ClientConnectionsFailed");
  uint64_t skipped = counters::Value("apiclient.ClientConnectionsNotAttempted");
  auto hits = (*c)->SearchMessages(ctx_, kAlice, "rfc822msgid:\"x\"");
  EXPECT_EQ(msg::CodeOf(hits.status()), 505);
  EXPECT_EQ(counters::Value("apiclient.ClientConnectionsFailed"), failed + 1);
  // The user is blocked from then on, with no traffic.
  auto again = (*c)->GetEncryptionKeyPair(ctx_, kAlice);
  EXPECT_EQ(msg::CodeOf(again.status()), 2160);
  EXPECT_EQ(counters::Value("apiclient.ClientConnectionsNotAttempted"),
            skipped + 1);
  EXPECT_THAT(emu_->Requests(), IsEmpty());
}

TEST_F(ClientTest, InsertBodyIsPaddedStandardBase64OnOneLine) {
  emu_.reset();
  emu::Options o;
  o.dir = dir_;
  o.users = {kAlice};
  o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
  o.log_bodies = true;
  auto e = emu::Emulator::Start(o);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  emu_ = std::move(*e);
  std::string thread = emu_->AddMessage(kAlice, Raw("old@x"));
  // Bytes whose encoding needs "+", "/" and one "=".
  const std::string small("\xfb\xff\xfe\x3e\x3f", 5);
  // Over 3 MiB and not a multiple of 3: the encoder's chunks must join
  // without padding inside.
  std::string big((3 << 20) + 8, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  struct Case {
    const char* name;
    std::string raw;
    std::string thread;
    std::string body_prefix, body_suffix;
  } cases[] = {
      {"no thread", small, "",
       "{\"raw\":\"+//+Pj8=\",\"labelIds\":[\"INBOX\"]}", ""},
      {"in a thread", small, thread,
       "{\"raw\":\"+//+Pj8=\",\"labelIds\":[\"INBOX\"],\"threadId\":\"" +
           thread + "\"}",
       ""},
      {"large", big, "", "{\"raw\":\"", "=\",\"labelIds\":[\"INBOX\"]}"},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    emu_->ClearLog();
    ASSERT_TRUE(
        c->InsertMessage(ctx_, kAlice, {"", tc.thread, {"INBOX"}, tc.raw, {}})
            .ok());
    EXPECT_EQ(emu_->Messages(kAlice).back().raw, tc.raw);
    std::string body;
    for (const auto& r : emu_->Requests()) {
      if (r.endpoint == "users.messages.insert") body = r.body;
    }
    if (tc.body_suffix.empty()) {
      EXPECT_EQ(body, tc.body_prefix);
      continue;
    }
    ASSERT_TRUE(body.starts_with(tc.body_prefix));
    ASSERT_TRUE(body.ends_with(tc.body_suffix));
    std::string b64 =
        body.substr(tc.body_prefix.size(), body.size() - tc.body_prefix.size() -
                                               tc.body_suffix.size() + 1);
    EXPECT_EQ(b64.size(), (tc.raw.size() + 2) / 3 * 4);
    EXPECT_EQ(b64.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789+/"),
              b64.size() - 1);
  }
}

TEST_F(ClientTest, QuotaBeyond32BitsIsKept) {
  // 4294967320 cut to 32 bits is 24, which refuses every insert (25).
  SteppingClock clock;
  ClientSettings s = Settings();
  s.quota_clock = &clock;
  auto c = Client::NewClient(emu_->files().service_account_key, 4294967320,
                             false, s);
  ASSERT_TRUE(c.ok());
  Status st = (*c)->InsertMessage(ctx_, kAlice, {"", "", {}, Raw("q@x"), {}});
  EXPECT_TRUE(st.ok()) << st.Text();
  EXPECT_THAT(clock.sleeps, IsEmpty());
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi
