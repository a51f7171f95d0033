/*
 * Drives a live emulator over HTTPS on loopback and checks its answers, stored messages, counters
 * and request log. The fixture gives each test its own emulator, directory and client; a test
 * signs an assertion with the service account key the emulator wrote, trades it at the token
 * endpoint, then sends the access token as a bearer header. Messages, labels and faults can also
 * be planted through the emulator object, bypassing HTTP. The paging checks rest on the page size
 * of 2 set in the fixture.
 */
#include "mailservice-emulator/emulator.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "util/testutil/tempdir.h"

namespace qcm::tools::mailservice_emulator {
namespace {

using json = nlohmann::json;

// Encodes as unpadded base64url, the form JWT parts use: plain base64 first, then the padding is
// cut and the two alphabet-specific characters are swapped. For example "hi" gives "aGk=" and then
// "aGk".
std::string B64Url(std::string_view in) {
  // Four characters per started group of three bytes, plus one because EVP_EncodeBlock also writes
  // a terminating NUL. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::qcm::util::testutil::MakeTempDir();
    Options o;
    o.dir = dir_;
    o.users = {"alice@example.com", "bob@example.com"};
    o.ec_users = {"bob@example.com"};
    o.page_size = 2;
    o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
    auto e = Emulator::Start(o);
    ASSERT_TRUE(e.ok()) << e.status().Text();
    emu_ = std::move(*e);
    std::ifstream in(emu_->files().service_account_key);
    key_file_ = json::parse(in);
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", emu_->port());
    // Verification is on, so requests succeed only if the server's certificate chains to this CA
    // file and names 127.0.0.1.
    client_->set_ca_cert_path(emu_->files().ca_cert.c_str());
    client_->enable_server_certificate_verification(true);
  }
  void TearDown() override {
    // The emulator is destroyed before the directory it was given disappears.
    emu_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A signed assertion with `claims` merged over valid defaults.
  std::string Assertion(json overrides, bool corrupt_signature = false) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    json claims{{"iss", key_file_["client_email"]},
                {"aud", key_file_["token_uri"]},
                {"scope", kModifyScope},
                {"sub", "alice@example.com"},
                {"iat", now},
                {"exp", now + 3600}};
    // An override replaces the default of the same name or adds a new claim; no claim can be
    // removed this way.
    for (auto& [k, v] : overrides.items()) claims[k] = v;
    json header{
        {"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_file_["private_key_id"]}};
    std::string input = B64Url(header.dump()) + "." + B64Url(claims.dump());
    std::string pem = key_file_["private_key"];
    // The BIO reads from pem without copying it, so pem has to outlive it. The parsed key stands
    // on its own, and the BIO can go right after.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With a null buffer this only reports the largest signature size, 256 bytes for a 2048-bit
    // RSA key. The second call signs and sets len to the size really used.
    EVP_DigestSign(ctx, nullptr, &len,
                   reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    sig.resize(len);
    if (corrupt_signature) sig[0] ^= 1;
    return input + "." + B64Url(sig);
  }

  // Returns the raw result so that callers can test refusals. It is false when no HTTP answer
  // arrived at all, which is different from an error status.
  httplib::Result Exchange(const std::string& assertion,
                           const std::string& grant =
                               "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    httplib::Params form{{"grant_type", grant}, {"assertion", assertion}};
    return client_->Post("/token", form);
  }

  // Gets an access token, by default for Alice with the modify scope. A failed exchange is
  // recorded without ending the test, since gtest's fatal macros need a void function; with no
  // answer the token is empty.
  std::string Token(json overrides = json::object()) {
    auto r = Exchange(Assertion(overrides));
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body).value("access_token", "") : "";
  }

  httplib::Headers Bearer(const std::string& t) {
    return {{"Authorization", "Bearer " + t}};
  }

  // The header values of Alice's message `id` as a metadata get answers
  // them, by name (of a repeated name the last); none when the get fails or
  // its answer is no JSON.
  std::map<std::string, std::string> HeaderValues(const std::string& token,
                                                  const std::string& id) {
    std::map<std::string, std::string> out;
    auto r = client_->Get(("/quilvex/v1/users/alice%40example.com/messages/" +
                           id + "?format=metadata")
                              .c_str(),
                          Bearer(token));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r || r->status != 200) return out;
    // The false turns exceptions off: malformed JSON yields a discarded value, so the check below
    // can report the body.
    json m = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(m.is_discarded()) << r->body;
    if (m.is_discarded()) return out;
    for (const auto& h : m["payload"]["headers"])
      out[h["name"].get<std::string>()] = h["value"].get<std::string>();
    return out;
  }

  std::string dir_;
  std::unique_ptr<Emulator> emu_;
  json key_file_;
  std::unique_ptr<httplib::SSLClient> client_;
};

// Sends one assertion per case, each with one defect, so a wrong status points at one check.
// Faulty assertions get 400, while subjects the account may not act for get 401.
TEST_F(EmulatorTest, TokenEndpointChecksTheAssertion) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Bob is a known user, so his 401 comes from this refusal; Carol's comes from not being listed
  // at all.
  emu_->RefuseDelegation("bob@example.com");
  struct Case {
    const char* name;
    json overrides;
    bool corrupt = false;
    std::string grant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
    int status;
  } cases[] = {
      {"valid", json::object(), false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer", 200},
      {"bad signature", json::object(), true,
       "urn:ietf:params:oauth:grant-type:jwt-bearer", 400},
      {"wrong grant", json::object(), false, "client_credentials", 400},
      {"wrong issuer",
       {{"iss", "other@example.com"}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       400},
      {"wrong audience",
       {{"aud", "https://elsewhere/token"}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       400},
      {"expired",
       {{"iat", now - 7200}, {"exp", now - 3600}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       400},
      {"too long",
       {{"exp", now + 7200}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       400},
      {"unknown scope",
       {{"scope", "https://elsewhere/all"}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       400},
      {"unknown subject",
       {{"sub", "carol@example.com"}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       401},
      {"refused delegation",
       {{"sub", "bob@example.com"}},
       false,
       "urn:ietf:params:oauth:grant-type:jwt-bearer",
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(Assertion(c.overrides, c.corrupt), c.grant);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  EXPECT_EQ(emu_->TokensIssued(), 1);
  // The log never holds the assertion or the token.
  std::string dump = emu_->Dump().dump();
  EXPECT_EQ(dump.find("emu."), std::string::npos);
  // The encoded header begins with the bytes {"a, which base64url turns into eyJh, so this search
  // would find a logged assertion.
  EXPECT_EQ(dump.find("eyJ"), std::string::npos);
}

TEST_F(EmulatorTest, TokenIsBoundToSubjectAndScope) {
  std::string alice_ro = Token({{"scope", kReadonlyScope}});
  std::string raw = B64Url("Message-ID: <a@x>\r\n\r\nhi\r\n");
  std::string body = json{{"raw", raw}}.dump();

  auto r = client_->Get("/quilvex/v1/users/bob%40example.com/labels",
                        Bearer(alice_ro));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = client_->Get("/quilvex/v1/users/alice%40example.com/labels",
                   Bearer(alice_ro));
  EXPECT_EQ(r->status, 200);
  r = client_->Post("/quilvex/v1/users/alice%40example.com/messages",
                    Bearer(alice_ro), body, "application/json");
  EXPECT_EQ(r->status, 403);
  // Only the insert counts as denied for being read-only; the 403 on Bob's mailbox does not. The
  // refused insert still counts as a mutating call.
  EXPECT_EQ(emu_->ReadonlyDenied(), 1);
  EXPECT_EQ(emu_->MutatingCalls(), 1);
  // An unknown token gets 401, not the 403 of a genuine token used outside its rights.
  r = client_->Get("/quilvex/v1/users/alice%40example.com/labels",
                   Bearer("forged"));
  EXPECT_EQ(r->status, 401);

  std::string alice = Token();
  r = client_->Post("/quilvex/v1/users/alice%40example.com/messages",
                    Bearer(alice), body, "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(emu_->Messages("alice@example.com").size(), 1u);
  EXPECT_EQ(emu_->Messages("alice@example.com")[0].raw,
            "Message-ID: <a@x>\r\n\r\nhi\r\n");
}

TEST_F(EmulatorTest, SearchPagesThreadsAndFaults) {
  std::string t = Token();
  for (int i = 0; i < 3; ++i) {
    emu_->AddMessage("alice@example.com",
                     "Message-ID: <dup@x>\r\nSubject: s\r\n\r\nbody");
  }
  emu_->AddMessage("alice@example.com", "Message-ID: <other@x>\r\n\r\nbody");
  // The second term holds an escaped quote inside its quoted id. It matches nothing here, so the
  // query must parse and still find just the three duplicates.
  const std::string q =
      "rfc822msgid:\"<dup@x>\" OR rfc822msgid:\"<dup\\\"@x>\"";
  auto r = client_->Get(("/quilvex/v1/users/alice%40example.com/messages?q=" +
                         httplib::detail::encode_query_param(q))
                            .c_str(),
                        Bearer(t));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json page = json::parse(r->body);
  // Three hits at two a page: two now with a page token, then one without.
  EXPECT_EQ(page["messages"].size(), 2u);
  std::string next = page.value("nextPageToken", "");
  ASSERT_FALSE(next.empty());
  r = client_->Get(
      ("/quilvex/v1/users/alice%40example.com/messages?q=" +
       httplib::detail::encode_query_param(q) + "&pageToken=" + next)
          .c_str(),
      Bearer(t));
  page = json::parse(r->body);
  EXPECT_EQ(page["messages"].size(), 1u);
  EXPECT_FALSE(page.contains("nextPageToken"));

  // Any other query is refused rather than guessed at.
  r = client_->Get("/quilvex/v1/users/alice%40example.com/messages?q=from%3Ame",
                   Bearer(t));
  EXPECT_EQ(r->status, 400);

  // An unknown thread id is refused on insert.
  std::string body =
      json{{"raw", B64Url("Subject: x\r\n\r\n")}, {"threadId", "nope"}}.dump();
  r = client_->Post("/quilvex/v1/users/alice%40example.com/messages", Bearer(t),
                    body, "application/json");
  EXPECT_EQ(r->status, 404);

  // An encoded slash stays inside its segment.
  r = client_->Get("/quilvex/v1/users/alice%40example.com/threads/..%2Flabels",
                   Bearer(t));
  EXPECT_EQ(r->status, 404);
  // A 404 would also fit an unknown path, so the log is asked which endpoint took the request. It
  // must be the thread lookup, with "../labels" as the id.
  EXPECT_EQ(emu_->Requests().back().endpoint, "users.threads.get");

  // Aimed at the second labels call, with status 503 and a Retry-After of 1, hence the sequence
  // 200, 503, 200 below.
  emu_->InjectFault({"users.labels.list", "alice@example.com", 2, 503, "", 1});
  EXPECT_EQ(
      client_->Get("/quilvex/v1/users/alice%40example.com/labels", Bearer(t))
          ->status,
      200);
  r = client_->Get("/quilvex/v1/users/alice%40example.com/labels", Bearer(t));
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  EXPECT_EQ(
      client_->Get("/quilvex/v1/users/alice%40example.com/labels", Bearer(t))
          ->status,
      200);
}

TEST_F(EmulatorTest, InsertTakesEitherBase64FormAndRecordsIt) {
  const std::string t = Token();
  // Bytes whose encoding uses both alphabet-specific characters and padding.
  const std::string raw = "\xfb\xff\xbf\xfb";
  // The bytes fb ff bf fb split into the six-bit values 62 63 62 63 62 48, which is +/+/+w in
  // base64 and -_-_-w in base64url. Four bytes leave one over after a group of three, hence two
  // padding characters. The last case mixes both alphabets and is refused.
  struct Case {
    const char* encoded;
    int status;
    const char* form;
  } cases[] = {
      {"+/+/+w==", 200, "base64 padded"},
      {"+/+/+w", 200, "base64 unpadded"},
      {"-_-_-w==", 200, "base64url padded"},
      {"-_-_-w", 200, "base64url unpadded"},
      {"+/-_+w==", 400, ""},
  };
  // Number of messages accepted so far; a refused insert must leave the mailbox at this size.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto r = client_->Post("/quilvex/v1/users/alice%40example.com/messages",
                           Bearer(t), json{{"raw", c.encoded}}.dump(),
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto messages = emu_->Messages("alice@example.com");
    if (c.status != 200) {
      EXPECT_EQ(messages.size(), stored);
      continue;
    }
    ASSERT_EQ(messages.size(), ++stored);
    EXPECT_EQ(messages.back().raw, raw);
    EXPECT_EQ(messages.back().raw_form, c.form);
  }
}

TEST_F(EmulatorTest, SearchMatchesTheWholeMessageID) {
  const std::string t = Token();
  emu_->AddMessage("alice@example.com", "Message-ID: <a@x>\r\n\r\nbody");
  emu_->AddMessage("alice@example.com", "Message-ID:  <a@x> \r\n\r\nbody");
  emu_->AddMessage("alice@example.com", "Message-ID: a@x\r\n\r\nbody");
  // Of two Message-ID fields the first is the one searched, so this message answers to <b@x> and
  // not to <a@x>.
  emu_->AddMessage("alice@example.com",
                   "Subject: s\r\nMessage-ID: <b@x>\r\nMessage-ID: <a@x>\r\n\r\n");
  emu_->AddMessage("alice@example.com", "Message-ID: <caf\xe9@x>\r\n\r\nbody");
  auto count = [&](const std::string& q) -> size_t {
    auto r = client_->Get(("/quilvex/v1/users/alice%40example.com/messages?q=" +
                           httplib::detail::encode_query_param(q))
                              .c_str(),
                          Bearer(t));
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return 0;
    // Pages hold two messages here; the estimate counts every hit.
    return json::parse(r->body).value("resultSizeEstimate", size_t{0});
  };
  // For <a@x> the hits are the first two messages, as blanks around an id are ignored in message
  // and query alike. Brackets and letter case do count. An OR gives the union, 2 + 1 = 3, and a
  // repeated term adds nothing. An empty id matches no message.
  struct Case {
    const char* query;
    size_t hits;
  } cases[] = {
      {"rfc822msgid:\"<a@x>\"", 2},
      {"rfc822msgid:\" <a@x>\t\"", 2},
      {"rfc822msgid:\"a@x\"", 1},
      {"rfc822msgid:\"<A@x>\"", 0},
      {"rfc822msgid:\"<b@x>\"", 1},
      {"rfc822msgid:\"<a@x>\" OR rfc822msgid:\"a@x\"", 3},
      {"rfc822msgid:\"<a@x>\" OR rfc822msgid:\"<a@x>\"", 2},
      {"rfc822msgid:\"\"", 0},
      // An 8-bit id is found by the text the service made of it, whether
      // the query holds that text or the byte.
      {"rfc822msgid:\"<caf\xef\xbf\xbd@x>\"", 1},
      {"rfc822msgid:\"<caf\xe9@x>\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(count(c.query), c.hits);
  }
}

// The service answers header values without their leading blanks and
// tabs, also after an empty first line; inner and trailing ones stay.
TEST_F(EmulatorTest, HeaderValuesComeBackWithoutLeadingBlanks) {
  const std::string t = Token();
  // In the last case the line break goes and the blanks on both sides of it stay, so "pha " and "
  // beta " join with two blanks between them.
  struct Case {
    const char* name;
    std::string field;  // the Subject field as stored
    std::string want;   // its value in the answer
  } cases[] = {
      {"blanks", "Subject:   Alpha", "Alpha"},
      {"tab and blank", "Subject:\t Alpha", "Alpha"},
      {"empty first line", "Subject:\r\n Alpha", "Alpha"},
      {"blank first line, tab", "Subject:  \r\n\tAlpha", "Alpha"},
      {"blanks only", "Subject:    ", ""},
      {"inner and trailing", "Subject: Al  pha \r\n beta ", "Al  pha  beta "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = emu_->AddMessage(
        "alice@example.com",
        "Message-ID: <s@x>\r\n" + c.field + "\r\nDate:  x\r\n\r\nbody");
    std::map<std::string, std::string> values = HeaderValues(t, id);
    EXPECT_EQ(values["Subject"], c.want);
    // Date follows the tested field, which shows that unfolding stops at the next field; its own
    // two leading blanks go as well.
    EXPECT_EQ(values["Date"], "x");
  }
}

// A lone byte e9 is not valid UTF-8 and so cannot stand in JSON. The service answers U+FFFD, the
// bytes ef bf bd, in its place, in header values and label names alike.
TEST_F(EmulatorTest, EightBitHeaderAnswersValidJSON) {
  const std::string t = Token();
  std::string id = emu_->AddMessage(
      "alice@example.com",
      "Message-ID: <l@x>\r\nSubject: Caf\xe9\r\n\r\nbody");
  emu_->AddLabel("alice@example.com", "Caf\xe9", "Label_9");
  EXPECT_EQ(HeaderValues(t, id)["Subject"], "Caf\xef\xbf\xbd");
  auto r =
      client_->Get("/quilvex/v1/users/alice%40example.com/labels", Bearer(t));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("Caf\xef\xbf\xbd"), std::string::npos);
}

// The request log keeps what a client sent, 8-bit bytes included; the
// state dump the program writes at exit must still come out.
TEST_F(EmulatorTest, EightBitRequestDoesNotStopTheDump) {
  const std::string t = Token();
  auto r = client_->Get(
      "/quilvex/v1/users/alice%40example.com/messages?q="
      "rfc822msgid%3A%22%3Ccaf%E9%40x%3E%22",
      Bearer(t));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string text;
  // The JSON library's dump throws on invalid UTF-8 by default, so the logged byte e9 needs
  // handling for any text to come out.
  ASSERT_NO_THROW(text = emu_->DumpText());
  json dump = json::parse(text, nullptr, false);
  ASSERT_FALSE(dump.is_discarded());
  EXPECT_EQ(dump["requests"].back()["params"]["q"],
            "rfc822msgid:\"<caf\xef\xbf\xbd@x>\"");
}

}  // namespace
}  // namespace qcm::tools::mailservice_emulator
