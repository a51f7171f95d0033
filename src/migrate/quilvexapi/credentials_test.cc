#include "migrate/quilvexapi/credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "util/base64url/base64url.h"

namespace qcm::migrate::quilvexapi {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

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
  const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  std::optional<std::string> claims =
      util::base64url::Decode(jwt.substr(d1 + 1, d2 - d1 - 1));
  std::optional<std::string> sig = util::base64url::Decode(jwt.substr(d2 + 1));
  if (d1 == d2 || !claims || !sig) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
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
    if (auto it = first.find(id); it != first.end()) {
      EXPECT_EQ(*jwt, it->second);
    } else {
      first[id] = *jwt;
    }
  }
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi
