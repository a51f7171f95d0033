// HTTPS transport of the mail service client: one libcurl handle per service
// handle, all of a client's handles drawing on one ConnectionPool (kept-alive
// connections, TLS sessions, name lookups and the trusted CA store), and the
// retry policy of the REST calls.
//
// A request body is sent at most once per Send: libcurl's own resend of a
// request whose reused connection died before the answer is refused, as the
// server may have carried it out. Whether to send it again is the retry
// policy's decision alone.
//
// TLS is always verified: the peer's chain against the system store, or
// against the CA bundle of TransportSettings::ca_bundle, and its name against
// the host. Only https addresses are accepted; redirects are not followed.
//
// An HttpsClient, and the pool it draws on, belong to one task at a time.
#ifndef QCM_MIGRATE_QUILVEXAPI_TRANSPORT_H_
#define QCM_MIGRATE_QUILVEXAPI_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {

struct TransportSettings {
  // PEM bundle of trusted CAs; empty for the system store.
  std::string ca_bundle;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{300'000};
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Extra header lines ("Name: value"); may hold the Authorization header,
  // so requests are never logged.
  std::vector<std::string> headers;
  std::string body;
  std::string content_type;  // for a body
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The Retry-After header in seconds, when it held a number.
  std::optional<long> retry_after_seconds;
};

// A failure below HTTP: no answer came back. `never_sent` tells that the
// request cannot have reached the server (name resolution, connection or TLS
// handshake failed), so that even a mutating call may be sent again.
// `permanent` marks failures that another attempt cannot mend (the peer's
// certificate did not verify, the address was refused).
class TransportError final : public ErrorRep {
 public:
  TransportError(std::string text, bool never_sent, bool permanent = false)
      : text_(std::move(text)),
        never_sent_(never_sent),
        permanent_(permanent) {}
  std::string Text() const override { return text_; }
  bool never_sent() const { return never_sent_; }
  bool permanent() const { return permanent_; }

 private:
  std::string text_;
  bool never_sent_;
  bool permanent_;
};

// True when `url` is an absolute https:// address with a host.
bool IsHttpsUrl(const std::string& url);

// Percent-encodes `s` as one URL path segment (or query value): everything
// but the unreserved characters is encoded, "/" and "." included, so no input
// can change the request's path.
std::string EscapePathSegment(const std::string& s);

// What the HTTPS clients of one mail service client share: libcurl's
// connection cache, TLS session cache and name cache, the store of trusted
// CAs, loaded once from TransportSettings::ca_bundle (or the system store),
// and the easy handles of closed clients, handed to the next ones. Lives as
// long as its longest-lived client. Safe for concurrent use.
class ConnectionPool {
 public:
  // Errors: libcurl cannot make a share handle. A CA bundle that cannot be
  // loaded is not an error here: every TLS connection then fails as
  // unverifiable.
  static StatusOr<std::shared_ptr<ConnectionPool>> New(
      const TransportSettings& settings);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void* share() const { return share_; }        // CURLSH*
  void* ca_store() const { return ca_store_; }  // X509_STORE*, or null
  const std::string& ca_error() const { return ca_error_; }

  // An easy handle (CURL*) for a new client: one a closed client gave back,
  // or a new one; null when libcurl cannot make one.
  void* TakeHandle();
  // Takes back the easy handle of a closing client; beyond kSpareHandles
  // spares it is cleaned up.
  void GiveBack(void* curl);

 private:
  static constexpr size_t kSpareHandles = 4;
  ConnectionPool() = default;
  void* share_ = nullptr;
  void* ca_store_ = nullptr;
  std::string ca_error_;
  std::mutex mu_;
  std::vector<void*> spare_;  // CURL*, reset; guarded by mu_
};

class HttpsClient {
 public:
  // A client drawing on `pool`, or on a pool of its own when it is null.
  static StatusOr<std::unique_ptr<HttpsClient>> New(
      TransportSettings settings,
      std::shared_ptr<ConnectionPool> pool = nullptr);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends one request. Returns the response whatever its HTTP status, or a
  // TransportError; a stop request on `stop` aborts the transfer.
  StatusOr<HttpResponse> Send(const HttpRequest& request,
                              std::stop_token stop = {});

  // Connections opened so far (reused connections are not counted).
  long connections_opened() const { return connections_opened_; }

 private:
  HttpsClient(void* curl, TransportSettings settings,
              std::shared_ptr<ConnectionPool> pool);
  // Declared first so that it outlives the easy handle.
  std::shared_ptr<ConnectionPool> pool_;
  void* curl_;
  TransportSettings settings_;
  long connections_opened_ = 0;
};

enum class CallKind {
  kRead,      // retried on 429, 500, 502, 503, 504 and transport failures
  kMutating,  // retried only on 429 and failures before the request was sent
};

struct RetryPolicy {
  int max_retries = 3;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{8'000};
  // Longer Retry-After values are cut to this.
  std::chrono::milliseconds max_retry_after{30'000};
  // How to wait; tests make it record or shorten the waits.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Whether an attempt that ended with `result` may be repeated for `kind`.
bool Retryable(CallKind kind, const StatusOr<HttpResponse>& result);

// Runs `attempt` until it gives a final result: a success, an error that is
// not retryable for `kind`, or the last of policy.max_retries retries. The
// n-th retry waits the response's Retry-After (bounded), or else
// initial_backoff * 2^(n-1) (bounded by max_backoff).
StatusOr<HttpResponse> WithRetries(
    CallKind kind, const RetryPolicy& policy,
    const std::function<StatusOr<HttpResponse>()>& attempt);

}  // namespace qcm::migrate::quilvexapi

#endif  // QCM_MIGRATE_QUILVEXAPI_TRANSPORT_H_
