// A local emulator of the hosted mail service for tests and demos: an HTTPS
// server on 127.0.0.1 that speaks version 1 of the mail REST API (the calls the
// migration tool makes) and the OAuth 2.0 JWT-bearer token endpoint.
//
// Start() generates into Options::dir a test CA (ca.pem), the server's
// certificate, a service-account key file (service-account.json) whose
// token_uri points at this server, and for every user a CSE key pair
// (<user>.cert.pem + <user>.key.pem, RSA; with Options::ec_users also
// <user>.ec.cert.pem + <user>.ec.key.pem). Each user's mailbox starts with
// the system labels, a CSE identity whose primaryKeyPairId names the RSA key
// pair ("kp-rsa-<user>"), and that key pair enabled.
//
// The token endpoint verifies the assertion's RS256 signature, iss, aud, exp,
// iat and grant_type, and binds the token to its subject and scopes. API
// calls need a bearer token whose subject is the path's {userId}; mutating
// calls under the read-only scope get 403 and are counted.
//
// Thread-safety: every method may be called from any thread while the server
// runs; the state is guarded by one mutex. Request logs never hold tokens,
// assertions or Authorization headers.
#ifndef QCM_TOOLS_MAILSERVICE_EMULATOR_EMULATOR_H_
#define QCM_TOOLS_MAILSERVICE_EMULATOR_EMULATOR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::tools::mailservice_emulator {

// The service's two OAuth scopes.
inline constexpr char kReadonlyScope[] =
    "https://www.quilvexapis.com/auth/quilvex.readonly";
inline constexpr char kModifyScope[] =
    "https://www.quilvexapis.com/auth/quilvex.modify";

struct Options {
  // Directory for the generated files; created when missing.
  std::string dir;
  // Mailboxes, each with an RSA CSE key pair.
  std::vector<std::string> users;
  // Users (also listed in `users`) that get an extra EC key pair
  // ("kp-ec-<user>"), not referenced by their identity.
  std::vector<std::string> ec_users;
  // 0 picks a free port.
  int port = 0;
  // Most messages per list page.
  int page_size = 100;
  std::chrono::seconds token_lifetime{3600};
  // When set, RSA keys (the slow ones to make) are taken from and kept in
  // this directory, so that test processes share them.
  std::string key_cache;
  // Keep the body of every API POST in the request log (off by default: a
  // long run would keep every inserted message twice).
  bool log_bodies = false;
};

struct GeneratedFiles {
  std::string ca_cert;              // PEM of the test CA
  std::string server_cert;          // PEM
  std::string server_key;           // PEM
  std::string service_account_key;  // JSON key file
};

struct UserFiles {
  std::string cert, key;        // RSA
  std::string ec_cert, ec_key;  // empty unless an EC user
};

struct StoredMessage {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string raw;  // the message bytes as inserted
  std::string internal_date_source;
  // How an inserted message's `raw` arrived: "base64" or "base64url", then
  // " padded" or " unpadded"; empty for messages added by AddMessage.
  std::string raw_form;
};

struct StoredLabel {
  std::string id;
  std::string name;
  std::string type;  // "system" or "user"
};

struct KeyPair {
  std::string key_pair_id;
  std::string enablement_state = "enabled";
  std::string pem;  // certificate chain
};

// A CSE identity. With no primary id, `sign_and_encrypt` (when present) holds
// the encryptionKeyPairId of the signAndEncryptKeyPairs record.
struct Identity {
  std::string primary_key_pair_id;
  std::optional<std::string> sign_and_encrypt;
};

// One API or token request as the emulator saw it.
struct LoggedRequest {
  std::string method;
  std::string endpoint;  // API method name ("users.messages.list"), "token" or
                         // "unknown"
  std::string user;  // decoded {userId}, or the assertion's subject for "token"
  std::string path;  // the request path as sent, still percent-encoded
  std::map<std::string, std::string> params;  // query parameters
  std::string scope;  // scopes of the bearer token (or requested)
  int status = 0;
  bool mutating = false;
  std::string body = {};  // of an API POST, with Options::log_bodies
};

// A canned failure: the `nth` (1-based; 0 = every) call of `endpoint` for
// `user` (empty = any user) gets `status` with `body` (a JSON error when
// empty) and, when `retry_after` >= 0, a Retry-After header.
struct Fault {
  std::string endpoint;
  std::string user;
  int nth = 1;
  int status = 500;
  std::string body;
  int retry_after = -1;
};

class Emulator {
 public:
  // Generates the files and starts serving; the server is ready on return.
  static StatusOr<std::unique_ptr<Emulator>> Start(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops serving; idempotent.
  void Stop();

  int port() const;
  // "https://127.0.0.1:<port>/": the REST root; API paths follow it.
  std::string api_root() const;
  // "https://127.0.0.1:<port>/token".
  std::string token_uri() const;
  const GeneratedFiles& files() const;
  // Files of one of Options::users.
  UserFiles user_files(const std::string& user) const;
  // The service account's client_email.
  std::string client_email() const;

  // Behaviour.
  void SetPageSize(int n);
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // The token endpoint refuses to act as `user` (unauthorized_client).
  void RefuseDelegation(const std::string& user, bool refuse = true);
  void InjectFault(Fault fault);
  // Forgets every issued token: the next API call of each holder gets 401.
  void RevokeTokens();
  void ClearFaults();

  // Mailbox set-up (the user must be one of Options::users).
  // Adds a label and returns its id (`id` when given, else "Label_<n>").
  std::string AddLabel(const std::string& user, const std::string& name,
                       const std::string& id = "");
  // Stores a message as if inserted; a new thread unless `thread_id` is given.
  std::string AddMessage(const std::string& user, const std::string& raw,
                         const std::vector<std::string>& label_ids = {},
                         const std::string& thread_id = "");
  void SetIdentity(const std::string& user, std::optional<Identity> identity);
  void PutKeyPair(const std::string& user, KeyPair key_pair);

  // Inspection.
  std::vector<StoredMessage> Messages(const std::string& user) const;
  std::vector<StoredLabel> Labels(const std::string& user) const;
  // Thread id -> message ids.
  std::map<std::string, std::vector<std::string>> Threads(
      const std::string& user) const;
  std::vector<LoggedRequest> Requests() const;
  // Requests of `endpoint` (for `user` when not empty).
  int CountRequests(const std::string& endpoint,
                    const std::string& user = "") const;
  // Mutating API calls received, whatever their outcome.
  int MutatingCalls() const;
  // Mutating calls refused because the token had only the read-only scope.
  int ReadonlyDenied() const;
  // Tokens issued (for `user` when not empty).
  int TokensIssued(const std::string& user = "") const;
  // TLS handshakes completed (full or resumed) since the start: one per
  // connection the server accepted.
  int TlsHandshakes() const;
  // Drops the request log and counters; mailboxes stay.
  void ClearLog();
  // The whole state (mailboxes with base64url raw bytes, request log,
  // counters) as JSON; no secrets.
  nlohmann::json Dump() const;
  // Dump() as the program writes it: indented JSON text, every invalid UTF-8
  // byte sequence (the request log keeps what clients sent) replaced by
  // U+FFFD as in the service's answers.
  std::string DumpText() const;

  struct Impl;

 private:
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qcm::tools::mailservice_emulator

#endif  // QCM_TOOLS_MAILSERVICE_EMULATOR_EMULATOR_H_
