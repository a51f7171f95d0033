// OAuth 2.0 service-account credentials: the key file, the signed JWT
// assertion (RS256) with a delegation subject, and the JWT-bearer grant
// (RFC 7523) that trades it for an access token.
//
// Nothing here logs, and no error text quotes the key file, the assertion or
// a token: parse failures carry fixed descriptions.
#ifndef QCM_MIGRATE_QUILVEXAPI_CREDENTIALS_H_
#define QCM_MIGRATE_QUILVEXAPI_CREDENTIALS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "migrate/quilvexapi/transport.h"
#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {

// base64url without padding.
std::string Base64UrlEncode(std::string_view in);

// The fields of a service-account key file that the client uses, with the
// parsed private key. Safe for concurrent use.
class ServiceAccountKey {
 public:
  // Parses the key file's JSON. Errors have fixed texts that never quote the
  // input: "invalid JSON in key file", "key file has no client_email", ...
  static StatusOr<std::shared_ptr<const ServiceAccountKey>> Parse(
      std::string_view json);
  ~ServiceAccountKey();

  const std::string& client_email() const { return client_email_; }
  const std::string& private_key_id() const { return private_key_id_; }
  const std::string& token_uri() const { return token_uri_; }

  // The signed assertion for `scope` acting as `subject`, issued at `now`
  // (whole seconds) and valid for one hour. An RS256 signature depends on
  // nothing but the key and the text, so the assertions made within the
  // current second are kept and handed out again: the same bytes, signed
  // once.
  StatusOr<std::string> Assertion(
      const std::string& scope, const std::string& subject,
      std::chrono::system_clock::time_point now) const;

 private:
  ServiceAccountKey() = default;
  StatusOr<std::string> Sign(const std::string& scope,
                             const std::string& subject, int64_t iat) const;

  std::string client_email_;
  std::string private_key_id_;
  std::string token_uri_;
  void* key_ = nullptr;  // EVP_PKEY*

  // The assertions issued in second `signed_at_`, by scope and subject; at
  // most kMaxKeptAssertions of them.
  static constexpr size_t kMaxKeptAssertions = 64;
  mutable std::mutex mu_;
  mutable int64_t signed_at_ = 0;  // guarded by mu_
  mutable std::map<std::pair<std::string, std::string>, std::string>
      signed_;  // guarded by mu_
};

// An access token for one subject and scope, fetched on first use and
// fetched again shortly before it expires or after Invalidate. Belongs to one
// task.
class TokenSource {
 public:
  TokenSource(std::shared_ptr<const ServiceAccountKey> key, std::string scope,
              std::string subject);

  // The current token, exchanging a new assertion when needed through
  // `http`. A refused exchange is an error naming the service's error code
  // and description (never the assertion).
  StatusOr<std::string> Token(HttpsClient& http, const RetryPolicy& retry,
                              std::stop_token stop = {});
  // Forgets the token (the service said it is no longer valid).
  void Invalidate() { token_.clear(); }

 private:
  std::shared_ptr<const ServiceAccountKey> key_;
  std::string scope_;
  std::string subject_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_;
};

}  // namespace qcm::migrate::quilvexapi

#endif  // QCM_MIGRATE_QUILVEXAPI_CREDENTIALS_H_
