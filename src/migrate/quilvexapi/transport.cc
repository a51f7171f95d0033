/*
 * Carries out single HTTPS requests with libcurl and decides which failed ones may be repeated. A
 * client borrows an easy handle from its pool; Send sets the options afresh, lets the callbacks in
 * the anonymous namespace feed the body in and collect the answer, and turns a libcurl failure
 * into a TransportError. NeverSent and Permanent classify that failure, and Retryable reads the
 * two flags when WithRetries asks whether to go on. Connections, TLS sessions and looked-up names
 * stay in the pool's share handle, so they can outlast the client that made them.
 */
#include "migrate/quilvexapi/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

namespace qcm::migrate::quilvexapi {
namespace {

// curl_global_init has to run before other libcurl work. Either factory may be the first one
// called, so both come through here.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Answers of the API are small JSON documents; a bigger one is a fault.
constexpr size_t kMaxBody = 64 << 20;

// libcurl takes a return value other than the byte count as a failure, so an oversized body ends
// in CURLE_WRITE_ERROR, which Permanent lists. The limit counts bytes after decompression; a body
// of exactly 67108864 bytes still passes.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxBody) return 0;  // ends the transfer
  body->append(data, size * n);
  return size * n;
}

// Called once per header line, status line included. The data has no terminating zero, hence the
// copy with an explicit length. The full count is returned whatever the line holds, so an odd
// header does not fail the transfer.
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* retry_after = static_cast<std::optional<long>*>(user);
  // A new status line (after a 100 Continue) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) retry_after->reset();
  const std::string name = "retry-after:";
  if (line.size() > name.size()) {
    std::string lower = line.substr(0, name.size());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == name) {
      std::string v = line.substr(name.size());
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() &&
             (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
        v.pop_back();
      // The date form of Retry-After, a signed number or an empty value leaves the result as it
      // was. At most nine digits are taken, so the largest value, 999999999, fits even a 32-bit
      // long and std::stol cannot throw.
      if (!v.empty() && v.size() < 10 &&
          std::all_of(v.begin(), v.end(),
                      [](unsigned char c) { return std::isdigit(c); })) {
        *retry_after = std::stol(v);
      }
    }
  }
  return size * n;
}

// The request body, handed to libcurl as it asks for it.
struct Upload {
  // A view of the caller's string, which must stay unchanged until the transfer ends.
  std::string_view body;
  size_t sent = 0;  // bytes handed out so far
};

size_t ReadBody(char* data, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  // A 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2 bytes; a further call gives
  // 0, which libcurl reads as the end of the body.
  size_t len = std::min(size * n, up->body.size() - up->sent);
  std::copy_n(up->body.data() + up->sent, len, data);
  up->sent += len;
  return len;
}

// libcurl rewinds the body to send it again on a fresh connection when a
// reused one died after the request left and before any answer byte; the
// server may have carried it out, so a body that has started to leave is
// never rewound. The transfer then fails with CURLE_SEND_FAIL_REWIND.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (origin == SEEK_SET && offset == 0 && up->sent == 0)
    return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_FAIL;
}

// Gives each new TLS context the pool's CA store instead of loading a
// bundle per connection.
CURLcode UseCaStore(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  // Null means that the CA bundle did not load. Send recognises this code and adds the pool's
  // ca_error to its message.
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The set1 form takes a reference of its own, so freeing the context later leaves the pool's
  // store intact.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Permanent lists that code, so
// WithRetries does not start a stopped call again.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Failures that happen before any byte of the request has left.
bool NeverSent(CURLcode c) {
  // CURLE_OPERATION_TIMEDOUT is not in this list although a connect timeout yields it too: the
  // same code can come after the request has left, so it counts as possibly sent.
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
         c == CURLE_COULDNT_CONNECT || c == CURLE_SSL_CONNECT_ERROR;
}

// Retryable checks this flag before the call kind, so a code listed here ends the retries even for
// reads.
bool Permanent(CURLcode c) {
  return c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_CACERT_BADFILE ||
         c == CURLE_UNSUPPORTED_PROTOCOL || c == CURLE_URL_MALFORMAT ||
         c == CURLE_ABORTED_BY_CALLBACK || c == CURLE_WRITE_ERROR;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  const std::string scheme = "https://";
  // Needs at least nine characters, which also keeps the index at scheme.size() below on a real
  // character.
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
      return false;
  }
  char c = url[scheme.size()];
  return c != '/' && c != '?' && c != '#';
}

std::string EscapePathSegment(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a negative char would be out of range for isalnum and for the index
  // into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A '%' in the input is encoded as well, so callers must pass raw text; an already encoded
      // "%2F" becomes "%252F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

StatusOr<std::shared_ptr<ConnectionPool>> ConnectionPool::New(
    const TransportSettings& settings) {
  GlobalInit();
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  CURLSH* share = curl_share_init();
  if (share == nullptr) return Status::New("cannot create an HTTPS client");
  // Stored before the options are set, so that on an early return below the pool's destructor
  // frees the share handle.
  pool->share_ = share;
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION,
                           CURL_LOCK_DATA_DNS}) {
    if (curl_share_setopt(share, CURLSHOPT_SHARE, d) != CURLSHE_OK)
      return Status::New("cannot create an HTTPS client");
  }
  X509_STORE* store = X509_STORE_new();
  bool loaded =
      store != nullptr &&
      (settings.ca_bundle.empty()
           ? X509_STORE_set_default_paths(store) == 1
           : X509_STORE_load_file(store, settings.ca_bundle.c_str()) == 1);
  // A failed load leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  if (loaded) {
    pool->ca_store_ = store;
  } else {
    X509_STORE_free(store);
    pool->ca_error_ = "cannot load the CA bundle " + settings.ca_bundle;
  }
  return pool;
}

ConnectionPool::~ConnectionPool() {
  // The spares go before the share handle they were attached to.
  for (void* c : spare_) curl_easy_cleanup(static_cast<CURL*>(c));
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  X509_STORE_free(static_cast<X509_STORE*>(ca_store_));
}

void* ConnectionPool::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      void* c = spare_.back();
      spare_.pop_back();
      return c;
    }
  }
  // Runs after the lock is released, so building a handle does not hold up other clients.
  return curl_easy_init();
}

void ConnectionPool::GiveBack(void* curl) {
  CURL* c = static_cast<CURL*>(curl);
  // A reset handle keeps only its caches (and the internal machinery that
  // a new one would build again); the next client sets every option anew.
  curl_easy_reset(c);
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareHandles) {
    spare_.push_back(c);
  } else {
    curl_easy_cleanup(c);
  }
}

StatusOr<std::unique_ptr<HttpsClient>> HttpsClient::New(
    TransportSettings settings, std::shared_ptr<ConnectionPool> pool) {
  GlobalInit();
  if (pool == nullptr) {
    // This pool goes away with its client. When the caller passes a pool instead,
    // settings.ca_bundle is not read, as the pool already has its store.
    ASSIGN_OR_RETURN(pool, ConnectionPool::New(settings));
  }
  CURL* curl = static_cast<CURL*>(pool->TakeHandle());
  if (curl == nullptr) return Status::New("cannot create an HTTPS client");
  return std::unique_ptr<HttpsClient>(
      new HttpsClient(curl, std::move(settings), std::move(pool)));
}

HttpsClient::HttpsClient(void* curl, TransportSettings settings,
                         std::shared_ptr<ConnectionPool> pool)
    : pool_(std::move(pool)), curl_(curl), settings_(std::move(settings)) {}

// pool_ is still alive while this body runs. If it holds the last reference, the pool is destroyed
// right afterwards and cleans up the handle just given back.
HttpsClient::~HttpsClient() { pool_->GiveBack(curl_); }

StatusOr<HttpResponse> HttpsClient::Send(const HttpRequest& request,
                                         std::stop_token stop) {
  if (!IsHttpsUrl(request.url)) {
    return Status(std::make_shared<TransportError>(
        "refusing a non-https address", true, true));
  }
  CURL* c = static_cast<CURL*>(curl_);
  // Reset clears the options; the caches live in the pool's share handle.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(pool_->share()));
  HttpResponse response;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // No bundle is read per connection: the pool's store is handed to each
  // new TLS context.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseCaStore);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, pool_->ca_store());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  // Bounds the whole transfer, the connecting phase included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(settings_.request_timeout.count()));
  // The empty string offers every encoding that this libcurl can decode, and turns decoding on.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.retry_after_seconds);
  // Without this libcurl would not call Progress, and a stop request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers)
    headers = curl_slist_append(headers, h.c_str());
  if (!request.content_type.empty()) {
    // curl_slist_append copies the text, so the temporary string may die here. The list itself is
    // not copied by the option and is freed only after the transfer.
    headers = curl_slist_append(
        headers, ("Content-Type: " + request.content_type).c_str());
  }
  // No "Expect: 100-continue" round trip for large inserts.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  Upload upload{request.body};
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body goes through callbacks and not as a plain buffer, which libcurl could rewind by
    // itself without asking SeekBody.
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // libcurl's detail (the certificate problem, the refused address) helps
  // the administrator more than the bare code; it never holds the request.
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  long opened = 0;
  // Zero when a kept-alive connection was reused. Failed transfers are counted as well.
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
  connections_opened_ += opened;
  // The handle outlives this call but detail does not, so the pointer is withdrawn.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text =
        std::string("HTTPS request failed: ") + curl_easy_strerror(rc);
    // Neither NeverSent nor Permanent lists this code, so a read may be repeated and a mutating
    // call may not.
    if (rc == CURLE_SEND_FAIL_REWIND) {
      text =
          "HTTPS request failed: the connection closed before the answer "
          "came; the request may have been carried out and is not sent again";
    } else if (rc == CURLE_SSL_CACERT_BADFILE && !pool_->ca_error().empty()) {
      text += " (" + pool_->ca_error() + ")";
    } else if (detail[0] != '\0') {
      text += std::string(" (") + detail + ")";
    }
    return Status(
        std::make_shared<TransportError>(text, NeverSent(rc), Permanent(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool Retryable(CallKind kind, const StatusOr<HttpResponse>& result) {
  if (!result.ok()) {
    // Errors of another type carry no word on whether the request left, so they are final.
    const TransportError* t = result.status().As<TransportError>();
    if (t == nullptr || t->permanent()) return false;
    return kind == CallKind::kRead || t->never_sent();
  }
  long s = result->status;
  if (s == 429) return true;
  return kind == CallKind::kRead &&
         (s == 500 || s == 502 || s == 503 || s == 504);
}

StatusOr<HttpResponse> WithRetries(
    CallKind kind, const RetryPolicy& policy,
    const std::function<StatusOr<HttpResponse>()>& attempt) {
  std::chrono::milliseconds backoff = policy.initial_backoff;
  for (int retry = 0;; ++retry) {
    StatusOr<HttpResponse> result = attempt();
    // With max_retries at 3 there are at most four attempts; the last result is returned as it is,
    // even if retryable.
    if (retry >= policy.max_retries || !Retryable(kind, result)) return result;
    std::chrono::milliseconds wait = std::min(backoff, policy.max_backoff);
    // The server's value replaces the backoff even when it is shorter: 0 means no wait.
    if (result.ok() && result->retry_after_seconds) {
      wait = std::min<std::chrono::milliseconds>(
          std::chrono::seconds(*result->retry_after_seconds),
          policy.max_retry_after);
    }
    if (policy.sleep) {
      policy.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    // Doubles after each wait, also one set by Retry-After. With the default policy the waits are
    // 500, 1000 and 2000 ms.
    backoff *= 2;
  }
}

}  // namespace qcm::migrate::quilvexapi
