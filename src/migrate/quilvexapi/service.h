// Service: one user's REST service handle for version 1 of the mail
// service's API, with the resources the tool needs (users' settings, labels,
// messages and threads). It owns its HTTPS connection and the user's OAuth
// token; the token is fetched on the first call and refreshed before it
// expires, so a refused delegation is the first call's error.
//
// Each call runs its request through the transport's retry policy. Before
// every retry it calls `charge` (the caller pays the first attempt itself),
// so every attempt costs quota; a charge error ends the call with it.
// The wall-clock time of each call, charges excluded, is added to the timer
// named after its API method.
//
// Errors: ApiError for an HTTP error answer, TransportError when no answer
// came, or the token exchange's error. None of them quotes a token.
//
// A Service belongs to one task.
#ifndef QCM_MIGRATE_QUILVEXAPI_SERVICE_H_
#define QCM_MIGRATE_QUILVEXAPI_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "migrate/quilvexapi/credentials.h"
#include "migrate/quilvexapi/transport.h"
#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {

// The context of a call: a stop request aborts the transfer.
using Context = std::stop_token;

// The service's published scopes.
inline constexpr char kReadonlyScope[] =
    "https://www.quilvexapis.com/auth/quilvex.readonly";
inline constexpr char kModifyScope[] =
    "https://www.quilvexapis.com/auth/quilvex.modify";

// The built-in REST root and the environment variable that replaces it.
inline constexpr char kDefaultApiRoot[] = "https://quilvex.quilvexapis.com/";
inline constexpr char kApiRootEnv[] = "QUILVEX_API_ROOT";

// An HTTP error answer of the service.
class ApiError final : public ErrorRep {
 public:
  ApiError(long http_status, std::string message)
      : http_status_(http_status), message_(std::move(message)) {}
  // "HTTP 404: Requested entity was not found."
  std::string Text() const override;
  long http_status() const { return http_status_; }

 private:
  long http_status_;
  std::string message_;
};

struct Label {
  std::string id;
  std::string name;
};

struct MessagePartHeader {
  std::string name;
  std::string value;
};

// A message resource. `raw` holds the message bytes (standard base64 with
// padding on the wire, one line).
// `headers` are the payload's top-level header fields, absent when the
// answer had no payload.
struct RestMessage {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string raw;
  std::optional<std::vector<MessagePartHeader>> headers;
};

struct CseIdentity {
  std::string email_address;
  std::string primary_key_pair_id;
  // encryptionKeyPairId of the signAndEncryptKeyPairs record, when present.
  std::optional<std::string> encryption_key_pair_id;
};

struct CseKeyPair {
  std::string key_pair_id;
  std::string enablement_state;
  std::string pem;  // certificate chain
};

struct MessageList {
  std::vector<RestMessage> messages;  // id and threadId only
  std::string next_page_token;
};

struct ServiceSettings {
  std::string api_root = kDefaultApiRoot;  // must be https and end in "/"
  TransportSettings transport;
  RetryPolicy retry;
};

class Service {
 public:
  using Charge = std::function<Status()>;

  // A handle acting as `user` with `scope`, its connections drawn from
  // `pool` (a pool of its own when null). Makes no network call.
  // Errors: a non-https root, or a transport that cannot be made.
  static StatusOr<std::unique_ptr<Service>> New(
      std::shared_ptr<const ServiceAccountKey> key, std::string scope,
      std::string user, ServiceSettings settings,
      std::shared_ptr<ConnectionPool> pool = nullptr);

  const std::string& user() const { return user_; }
  const std::string& scope() const { return scope_; }

  // users.settings.cse.identities.get
  StatusOr<CseIdentity> GetCseIdentity(Context ctx, const std::string& user_id,
                                       const std::string& cse_email,
                                       const Charge& charge);
  // users.settings.cse.keypairs.get
  StatusOr<CseKeyPair> GetCseKeyPair(Context ctx, const std::string& user_id,
                                     const std::string& key_pair_id,
                                     const Charge& charge);
  // users.labels.list
  StatusOr<std::vector<Label>> ListLabels(Context ctx,
                                          const std::string& user_id,
                                          const Charge& charge);
  // users.labels.create with only the name; returns the new label.
  StatusOr<Label> CreateLabel(Context ctx, const std::string& user_id,
                              const std::string& name, const Charge& charge);
  // users.messages.list with "q" and, when not empty, "pageToken".
  StatusOr<MessageList> ListMessages(Context ctx, const std::string& user_id,
                                     const std::string& query,
                                     const std::string& page_token,
                                     const Charge& charge);
  // users.messages.get with "format" = "metadata".
  StatusOr<RestMessage> GetMessageMetadata(Context ctx,
                                           const std::string& user_id,
                                           const std::string& id,
                                           const Charge& charge);
  // users.messages.modify adding `label_id`.
  Status AddLabel(Context ctx, const std::string& user_id,
                  const std::string& id, const std::string& label_id,
                  const Charge& charge);
  // users.threads.get with "format" = "minimal".
  Status GetThread(Context ctx, const std::string& user_id,
                   const std::string& id, const Charge& charge);
  // users.messages.insert with "internalDateSource" = "dateHeader"; sends
  // raw, labelIds and threadId (when not empty); returns id and threadId.
  // The raw bytes are encoded straight into the request body and released
  // before the request is sent.
  StatusOr<RestMessage> InsertMessage(Context ctx, const std::string& user_id,
                                      RestMessage&& message,
                                      const Charge& charge);

 private:
  Service(std::shared_ptr<const ServiceAccountKey> key, std::string scope,
          std::string user, ServiceSettings settings,
          std::unique_ptr<HttpsClient> http);

  // Sends one API call, a POST of `body` when it has one, and returns its
  // parsed JSON answer.
  StatusOr<nlohmann::json> Call(
      Context ctx, const char* api_method, CallKind kind,
      const std::vector<std::string>& path,
      const std::vector<std::pair<std::string, std::string>>& query,
      std::optional<std::string> body, const Charge& charge);

  std::string user_;
  std::string scope_;
  ServiceSettings settings_;
  std::unique_ptr<HttpsClient> http_;
  TokenSource token_;
};

}  // namespace qcm::migrate::quilvexapi

#endif  // QCM_MIGRATE_QUILVEXAPI_SERVICE_H_
