/*
 * Turns a service-account key file into access tokens. Parse checks the JSON and loads the RSA key
 * into a shared const object, Assertion signs a JWT with that key or hands back one kept from the
 * same second, and Token posts the assertion to the key's token_uri and holds the returned token
 * until its refresh time. The kept assertions are shared between callers under a mutex, while a
 * TokenSource has no lock around its token. Wall-clock time goes into the JWT because the server
 * has to read it; steady time decides the refresh, so a clock adjustment does not shift it.
 */
#include "migrate/quilvexapi/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/base64url/base64url.h"

namespace qcm::migrate::quilvexapi {
namespace {

using json = nlohmann::json;

EVP_PKEY* Pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

std::string FormEscape(const std::string& s) {
  // The form values are an assertion (base64url and dots) and a fixed URN;
  // encode them all the same.
  return EscapePathSegment(s);
}

}  // namespace

std::string Base64UrlEncode(std::string_view in) { return util::base64url::Encode(in); }

StatusOr<std::shared_ptr<const ServiceAccountKey>> ServiceAccountKey::Parse(
    std::string_view text) {
  // nlohmann's exception texts quote the input, which holds the private key:
  // parse without exceptions and report fixed descriptions only.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return Status::New("invalid JSON in key file");
  // A missing field and a field of another type both come back as an empty string, so the
  // emptiness checks below cover both. private_key_id has no such check and stays optional.
  auto field = [&](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // The constructor is private, which rules out make_shared. An early return below destroys the
  // object while key_ is still null, which EVP_PKEY_free accepts.
  std::shared_ptr<ServiceAccountKey> key(new ServiceAccountKey());
  key->client_email_ = field("client_email");
  key->private_key_id_ = field("private_key_id");
  key->token_uri_ = field("token_uri");
  std::string pem = field("private_key");
  if (key->client_email_.empty())
    return Status::New("key file has no client_email");
  if (pem.empty()) return Status::New("key file has no private_key");
  if (key->token_uri_.empty()) return Status::New("key file has no token_uri");
  if (!IsHttpsUrl(key->token_uri_))
    return Status::New("key file's token_uri is not an https address");
  // The BIO reads pem's buffer in place, so pem must stay alive and unchanged until the key has
  // been read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A failed read leaves entries in OpenSSL's per-thread error queue, where a later call on this
  // thread could take them for its own.
  ERR_clear_error();
  OPENSSL_cleanse(pem.data(), pem.size());
  if (pkey == nullptr)
    return Status::New("key file's private_key is not a PEM private key");
  // Sign states RS256 in its header, which needs an RSA key. The object does not own pkey yet, so
  // this return frees it by hand.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return Status::New("key file's private_key is not an RSA key");
  }
  // Ownership passes to the object here; its destructor frees the key.
  key->key_ = pkey;
  return std::shared_ptr<const ServiceAccountKey>(std::move(key));
}

ServiceAccountKey::~ServiceAccountKey() { EVP_PKEY_free(Pkey(key_)); }

StatusOr<std::string> ServiceAccountKey::Assertion(
    const std::string& scope, const std::string& subject,
    std::chrono::system_clock::time_point now) const {
  // The cast drops the fraction: 1700000000.999 s gives 1700000000, so calls within one second
  // share an iat.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  std::pair<std::string, std::string> key(scope, subject);
  {
    std::lock_guard lock(mu_);
    if (signed_at_ == iat) {
      auto it = signed_.find(key);
      if (it != signed_.end()) return it->second;
    }
  }
  // Signing runs without the lock, so the RSA work does not hold up other callers. Two threads may
  // sign the same text at once; both get identical bytes, so it does not matter which one stores
  // last.
  ASSIGN_OR_RETURN(std::string assertion, Sign(scope, subject, iat));
  std::lock_guard lock(mu_);
  // Another thread may have changed signed_at_ while the lock was released, so it is compared
  // again. Clearing on a change of second, forwards or backwards, keeps the map to a single iat.
  if (signed_at_ != iat || signed_.size() >= kMaxKeptAssertions) {
    signed_.clear();
    signed_at_ = iat;
  }
  signed_.insert_or_assign(std::move(key), assertion);
  return assertion;
}

StatusOr<std::string> ServiceAccountKey::Sign(const std::string& scope,
                                              const std::string& subject,
                                              int64_t iat) const {
  json header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!private_key_id_.empty()) header["kid"] = private_key_id_;
  json claims{{"iss", client_email_},
              {"scope", scope},
              {"aud", token_uri_},
              {"iat", iat},
              {"exp", iat + 3600}};
  // Without a subject the claim is left out altogether rather than sent empty.
  if (!subject.empty()) claims["sub"] = subject;
  // Scope and subject come from the caller and may hold invalid UTF-8, on which a plain dump()
  // throws; the replace handler substitutes those bytes instead.
  std::string input = Base64UrlEncode(header.dump()) + "." +
                      Base64UrlEncode(claims.dump(
                          -1, ' ', false, json::error_handler_t::replace));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // With a null buffer EVP_DigestSign only reports the room a signature needs, 256 bytes for a
  // 2048-bit key. The second call below signs and sets len to the length written.
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr,
                               Pkey(key_)) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()),
                        input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok)
    return Status::New(
        "cannot sign the token request with the key file's private_key");
  return input + "." + Base64UrlEncode(sig);
}

TokenSource::TokenSource(std::shared_ptr<const ServiceAccountKey> key,
                         std::string scope, std::string subject)
    : key_(std::move(key)),
      scope_(std::move(scope)),
      subject_(std::move(subject)) {}

StatusOr<std::string> TokenSource::Token(HttpsClient& http,
                                         const RetryPolicy& retry,
                                         std::stop_token stop) {
  // Taken before the exchange, so time spent on the network counts against the lifetime and the
  // refresh comes early rather than late.
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < refresh_at_) return token_;
  token_.clear();
  ASSIGN_OR_RETURN(
      std::string assertion,
      key_->Assertion(scope_, subject_, std::chrono::system_clock::now()));
  HttpRequest req{
      "POST",
      key_->token_uri(),
      {"Accept: application/json"},
      "grant_type=" +
          FormEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
          "&assertion=" + FormEscape(assertion),
      "application/x-www-form-urlencoded"};
  // The request is built once outside the lambda, so each attempt sends the same assertion.
  ASSIGN_OR_RETURN(HttpResponse res, WithRetries(CallKind::kRead, retry, [&] {
                     return http.Send(req, stop);
                   }));
  // Parsed before the status check because a refusal may carry a JSON error too. A body that is
  // not JSON yields a discarded value, which fails is_object() in both places below.
  json j = json::parse(res.body, nullptr, false);
  if (res.status != 200) {
    std::string text =
        "token exchange refused: HTTP " + std::to_string(res.status);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      text += ": " + j["error"].get<std::string>().substr(0, 100);
      if (j.contains("error_description") &&
          j["error_description"].is_string()) {
        text += ": " + j["error_description"].get<std::string>().substr(0, 300);
      }
    }
    return Status::New(text);
  }
  if (!j.is_object() || !j.contains("access_token") ||
      !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty()) {
    return Status::New("token exchange answer has no access_token");
  }
  // The stated lifetime is held to a day: a token is fetched anew at least
  // that often, and a larger one would carry the refresh time past the
  // clock's range.
  constexpr int64_t kMaxLifetime = 24 * 3600;
  // Used when expires_in is missing or is not an integer.
  int64_t expires_in = 3600;
  if (j.contains("expires_in") && j["expires_in"].is_number_integer()) {
    const json& e = j["expires_in"];
    // The unsigned case is limited before the cast: 18446744073709551615 becomes 86400, where
    // casting first would give -1. A negative value becomes 0, which makes the next call fetch
    // again.
    expires_in = e.is_number_unsigned()
                     ? static_cast<int64_t>(
                           std::min<uint64_t>(e.get<uint64_t>(), kMaxLifetime))
                     : std::clamp<int64_t>(e.get<int64_t>(), 0, kMaxLifetime);
  }
  // Refresh a minute early (a quarter of the lifetime for short-lived tokens)
  // so a token never expires in flight.
  std::chrono::milliseconds lifetime = std::chrono::seconds(expires_in);
  // A lifetime of 3600 s gives a margin of 60 s and a refresh after 3540 s; 100 s gives 25 s and a
  // refresh after 75 s. The quarter applies below 240 s.
  std::chrono::milliseconds margin = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(60), lifetime / 4);
  refresh_at_ = now + lifetime - margin;
  token_ = j["access_token"].get<std::string>();
  return token_;
}

}  // namespace qcm::migrate::quilvexapi
