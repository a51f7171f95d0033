#include "migrate/quilvexapi/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace qcm::migrate::quilvexapi {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Answers of the API are small JSON documents; a bigger one is a fault.
constexpr size_t kMaxBody = 64 << 20;

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxBody) return 0;  // ends the transfer
  body->append(data, size * n);
  return size * n;
}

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
      if (!v.empty() && v.size() < 10 &&
          std::all_of(v.begin(), v.end(),
                      [](unsigned char c) { return std::isdigit(c); })) {
        *retry_after = std::stol(v);
      }
    }
  }
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Failures that happen before any byte of the request has left.
bool NeverSent(CURLcode c) {
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
         c == CURLE_COULDNT_CONNECT || c == CURLE_SSL_CONNECT_ERROR;
}

bool Permanent(CURLcode c) {
  return c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_CACERT_BADFILE ||
         c == CURLE_UNSUPPORTED_PROTOCOL || c == CURLE_URL_MALFORMAT ||
         c == CURLE_ABORTED_BY_CALLBACK || c == CURLE_WRITE_ERROR;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  const std::string scheme = "https://";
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
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

StatusOr<std::unique_ptr<HttpsClient>> HttpsClient::New(
    TransportSettings settings) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Status::New("cannot create an HTTPS client");
  return std::unique_ptr<HttpsClient>(
      new HttpsClient(curl, std::move(settings)));
}

HttpsClient::HttpsClient(void* curl, TransportSettings settings)
    : curl_(curl), settings_(std::move(settings)) {}

HttpsClient::~HttpsClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

StatusOr<HttpResponse> HttpsClient::Send(const HttpRequest& request,
                                         std::stop_token stop) {
  if (!IsHttpsUrl(request.url)) {
    return Status(std::make_shared<TransportError>(
        "refusing a non-https address", true, true));
  }
  CURL* c = static_cast<CURL*>(curl_);
  // Reset clears the options but keeps the connection and TLS session caches.
  curl_easy_reset(c);
  HttpResponse response;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_bundle.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(settings_.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.retry_after_seconds);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers)
    headers = curl_slist_append(headers, h.c_str());
  if (!request.content_type.empty()) {
    headers = curl_slist_append(
        headers, ("Content-Type: " + request.content_type).c_str());
  }
  // No "Expect: 100-continue" round trip for large inserts.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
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
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
  connections_opened_ += opened;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text =
        std::string("HTTPS request failed: ") + curl_easy_strerror(rc);
    if (detail[0] != '\0') text += std::string(" (") + detail + ")";
    return Status(
        std::make_shared<TransportError>(text, NeverSent(rc), Permanent(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool Retryable(CallKind kind, const StatusOr<HttpResponse>& result) {
  if (!result.ok()) {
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
    if (retry >= policy.max_retries || !Retryable(kind, result)) return result;
    std::chrono::milliseconds wait = std::min(backoff, policy.max_backoff);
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
    backoff *= 2;
  }
}

}  // namespace qcm::migrate::quilvexapi
