/*
 * Supplies default implementations for three replaceable function values: a base64 decoder over
 * EVP_DecodeBlock, and HTTP calls that share one libcurl helper. The values are empty until
 * RegisterVestra runs, and calling an empty std::function throws. Failures come back as a Status;
 * for HTTP these are setup and transfer errors, so a reply with status 404 still yields its body.
 */
#include "apps/security/cse/decrypter/vestra/vestra.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "util/gofmt/format.h"

namespace qcm::apps::security::cse::decrypter::vestra {

std::function<StatusOr<std::string>(std::string_view)> DecodeBase64;
std::function<StatusOr<std::string>(const std::string&, const std::string&, std::string_view)>
    HTTPPost;
std::function<StatusOr<std::string>(const std::string&)> HTTPGet;

namespace {

StatusOr<std::string> StdDecode(std::string_view in) {
  if (in.size() % 4 != 0) return Status::New("illegal base64 data: length");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Status::New("illegal base64 data");
  // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so the padding's
  // bytes are cut off here: "aGk=" gives n = 3 and pad = 1, which leaves "hi".
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * n;
}

// One request through libcurl with certificate checks on (the platform's
// default client behaviour).
StatusOr<std::string> Do(const std::string& url, const std::string* content_type,
                         std::string_view body, bool post) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Status::New("curl_easy_init failed");
  std::string answer;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &answer);
  if (post) {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `body` must stay alive until the transfer
    // ends. The explicit size below lets it hold zero bytes and lack a terminator.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, ("Content-Type: " + *content_type).c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c.get());
  // The list must outlive the transfer that reads it; for a GET it is null, which this call
  // accepts.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return fmt::Errorf("%s %s: %s", post ? "Post" : "Get", url, curl_easy_strerror(rc));
  return answer;
}

}  // namespace

void RegisterVestra() {
  static std::once_flag once;
  // Later calls change nothing, so a function value replaced after the first registration keeps
  // its replacement.
  std::call_once(once, [] {
    DecodeBase64 = &StdDecode;
    HTTPPost = [](const std::string& url, const std::string& type, std::string_view body) {
      return Do(url, &type, body, true);
    };
    HTTPGet = [](const std::string& url) { return Do(url, nullptr, {}, false); };
  });
}

}  // namespace qcm::apps::security::cse::decrypter::vestra
