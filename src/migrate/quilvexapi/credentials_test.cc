/*
 * Checks the two places where credentials are kept for reuse. The first test asks one key for a
 * series of assertions and verifies each signature and its claims against what was asked, so a
 * wrongly reused assertion shows up as a wrong claim. The second runs a TokenSource against a
 * local emulator with extreme token lifetimes and counts the exchanges, so a refresh time that has
 * overflowed shows up as a second request.
 */
#include "migrate/quilvexapi/credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "mailservice-emulator/emulator.h"
#include "util/base64url/base64url.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::quilvexapi {
namespace {

namespace emu = tools::mailservice_emulator;
using json = nlohmann::json;
using std::chrono::seconds;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// BIO_get_mem_data hands out a pointer into the BIO's own memory, so the text is copied before the
// BIO is freed.
std::string PrivateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The claims of `jwt` when its RS256 signature verifies under `key`, else
// null.
json VerifiedClaims(const std::string& jwt, EVP_PKEY* key) {
  // With no dot at all, both searches return npos and npos + 1 wraps to 0, so the substr calls
  // stay in range. Text with no dot or a single one leaves d1 equal to d2 and is turned down
  // below.
  const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  std::optional<std::string> claims =
      util::base64url::Decode(jwt.substr(d1 + 1, d2 - d1 - 1));
  std::optional<std::string> sig = util::base64url::Decode(jwt.substr(d2 + 1));
  if (d1 == d2 || !claims || !sig) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The signature covers the header and claims with the dot between them, which are the first d2
  // bytes of the token.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(
          ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
          reinterpret_cast<const unsigned char*>(jwt.data()), d2) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? json::parse(*claims, nullptr, false) : json(nullptr);
}

// Assertions asked for one after another: one kept for a scope and subject
// within a second must never stand in for another scope, subject or second.
TEST(ServiceAccountKeyTest, KeptAssertionsMatchWhatWasAsked) {
  PkeyPtr pkey(EVP_RSA_gen(2048));
  ASSERT_NE(pkey, nullptr);
  // The address only has to pass Parse's https check; this test makes no request to it.
  const json file{{"client_email", "svc@example.com"},
                  {"private_key_id", "k1"},
                  {"private_key", PrivateKeyPem(pkey.get())},
                  {"token_uri", "https://127.0.0.1:1/token"}};
  auto key = ServiceAccountKey::Parse(file.dump());
  ASSERT_TRUE(key.ok()) << key.status().Text();

  const auto t0 = std::chrono::system_clock::time_point(seconds(1700000000));
  struct Case {
    const char* scope;
    const char* subject;
    std::chrono::system_clock::time_point now;
  };
  // The order matters, as each case meets what the earlier ones left behind. The second and fourth
  // change only the subject or the scope within one second. The third falls 999 ms later, still in
  // the same second, and can be answered from the kept entry. The fifth starts a new second and
  // empties the map, so the sixth must not get bob's earlier assertion. The last goes back to t0,
  // which empties the map again and forces a new signature.
  const Case cases[] = {
      {"read", "alice@example.com", t0},
      {"read", "bob@example.com", t0},
      {"read", "alice@example.com", t0 + std::chrono::milliseconds(999)},
      {"modify", "alice@example.com", t0},
      {"read", "alice@example.com", t0 + seconds(1)},
      {"read", "bob@example.com", t0 + seconds(1)},
      {"read", "alice@example.com", t0},
  };
  std::map<std::string, std::string> first;  // by scope, subject and second
  for (const Case& c : cases) {
    const int64_t iat =
        std::chrono::duration_cast<seconds>(c.now.time_since_epoch()).count();
    SCOPED_TRACE(std::string(c.scope) + " " + c.subject + " " +
                 std::to_string(iat));
    StatusOr<std::string> jwt = (*key)->Assertion(c.scope, c.subject, c.now);
    ASSERT_TRUE(jwt.ok()) << jwt.status().Text();
    const json claims = VerifiedClaims(*jwt, pkey.get());
    ASSERT_TRUE(claims.is_object());
    EXPECT_EQ(claims.value("sub", ""), c.subject);
    EXPECT_EQ(claims.value("scope", ""), c.scope);
    EXPECT_EQ(claims.value("iat", int64_t{0}), iat);
    EXPECT_EQ(claims.value("exp", int64_t{0}), iat + 3600);
    // The same question gives the same answer, kept or signed again.
    const std::string id =
        std::string(c.scope) + " " + c.subject + " " + std::to_string(iat);
    // The first, third and last cases share an id. The third is a kept copy and the last a fresh
    // signature, and both must equal the first byte for byte.
    if (auto it = first.find(id); it != first.end()) {
      EXPECT_EQ(*jwt, it->second);
    } else {
      first[id] = *jwt;
    }
  }
}

// A token whose stated lifetime is beyond the clocks' range is kept, not
// fetched again for every call: the refresh time once overflowed (and so
// did the emulator's expiry).
TEST(TokenSourceTest, HugeLifetimeKeepsTheToken) {
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  emu::Options o;
  o.dir = dir;
  o.users = {"alice@example.com"};
  o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
  auto e = emu::Emulator::Start(o);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  std::unique_ptr<emu::Emulator> emulator = std::move(*e);
  std::ifstream in(emulator->files().service_account_key);
  const std::string key_json((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto key = ServiceAccountKey::Parse(key_json);
  ASSERT_TRUE(key.ok()) << key.status().Text();
  TransportSettings settings;
  // The client needs the emulator's CA certificate to accept its TLS connection.
  settings.ca_bundle = emulator->files().ca_cert;
  auto http = HttpsClient::New(settings);
  ASSERT_TRUE(http.ok()) << http.status().Text();

  struct Case {
    const char* name;
    seconds lifetime;    // of the emulator's own tokens
    std::string answer;  // a canned answer of the token endpoint instead
  };
  // At nanosecond ticks a signed 64-bit clock ends near 9.22e9 s, so 9.3e9 s is just past it. The
  // last case sends 2^64 - 1, which does not fit a signed integer and takes the unsigned branch in
  // Token. It needs a canned answer because the lifetime setting is a signed count of seconds.
  const Case cases[] = {
      {"9.3e9 s", seconds(9'300'000'000), ""},
      {"largest signed", seconds::max(), ""},
      {"beyond signed", seconds(3600),
       R"({"access_token":"canned","expires_in":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One emulator serves all the cases, so faults and logged requests are cleared before each;
    // otherwise the count below would include earlier exchanges.
    emulator->ClearFaults();
    emulator->ClearLog();
    emulator->SetTokenLifetime(c.lifetime);
    if (!c.answer.empty()) {
      emu::Fault canned;
      canned.endpoint = "token";
      canned.nth = 0;  // every exchange
      canned.status = 200;
      canned.body = c.answer;
      emulator->InjectFault(canned);
    }
    // A new source holds no token, so its first call has to make an exchange.
    TokenSource tokens(*key, emu::kReadonlyScope, "alice@example.com");
    StatusOr<std::string> first = tokens.Token(**http, RetryPolicy());
    ASSERT_TRUE(first.ok()) << first.status().Text();
    // The lifetime is held to 86400 s and the margin is 60 s, so the refresh lies 86340 s ahead
    // and this call should return the kept token.
    StatusOr<std::string> second = tokens.Token(**http, RetryPolicy());
    ASSERT_TRUE(second.ok()) << second.status().Text();
    EXPECT_EQ(*second, *first);
    // Equal tokens alone would not prove reuse, since the canned answer is the same each time; the
    // count shows that the second call made no exchange.
    EXPECT_EQ(emulator->CountRequests("token"), 1);
    // The canned token was not issued by the emulator, so only the other cases try theirs on an
    // API request.
    if (c.answer.empty()) {
      // The emulator takes its own token as valid.
      HttpRequest req;
      req.method = "GET";
      req.url =
          emulator->api_root() + "quilvex/v1/users/alice@example.com/labels";
      req.headers = {"Authorization: Bearer " + *first};
      StatusOr<HttpResponse> res = (*http)->Send(req);
      ASSERT_TRUE(res.ok()) << res.status().Text();
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }
  // The emulator was started on this directory, so it is destroyed before the directory is
  // removed.
  emulator.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi
