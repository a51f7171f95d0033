// The HTTP base of the debug pages: a parsed request, a buffered response
// and the process-wide handler table on which pages register during package
// initialisation. Nothing here opens a socket; a server (in tests and tools)
// turns its requests into `HttpRequest`s and copies `ResponseWriter` out.
#ifndef QCM_NET_HTTPBASE_HTTPBASE_H_
#define QCM_NET_HTTPBASE_HTTPBASE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::httpbase {

// Values by key, in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;

// Decodes an application/x-www-form-urlencoded text ("a=1&b=%20x"). A bad
// percent escape fails with InvalidArgument naming it; pairs before it are
// kept in `out`.
Status ParseQuery(std::string_view text, Values& out);

// The header name in canonical form ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string Method;
  std::string URL;  // the request target as received
  std::string Path;
  std::string RawQuery;
  Values Query;
  std::string RemoteAddr;
  Values Header;  // canonical names
  std::string Body;
  // Query values, then the values of a url-encoded body.
  Values Form;

  // The first value of `key` in Form, or "".
  std::string FormValue(std::string_view key) const;

  // Builds a request from its parts. The target must be an absolute path
  // ("/x?y"); a bad target or a bad query or form escape fails with
  // InvalidArgument.
  static StatusOr<HttpRequest> Make(
      std::string_view method, std::string_view target, const Values& header,
      std::string_view body, std::string_view remote_addr);
};

class ResponseWriter {
 public:
  Values& Header() { return header_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  void Write(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const Values& header() const { return header_; }

 private:
  Values header_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// Patterns to handlers. A pattern ending in "/" names a subtree; the longest
// matching pattern wins. Thread-safe.
class ServeMux {
 public:
  // Stops the process on an empty pattern, a pattern registered twice or a
  // missing handler.
  void Handle(std::string_view pattern, Handler handler);
  // Serves `r` into `w`; "404 page not found" when nothing matches.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;
  // The registered patterns, sorted.
  std::vector<std::string> Patterns() const;

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, Handler> handlers_ ABSL_GUARDED_BY(mu_);
};

// The process-wide handler table.
ServeMux& DefaultServeMux();

// Registers the platform's request-tracing placeholder pages
// "/debug/requests" and "/debug/events"; idempotent.
void RegisterHttpbase();

}  // namespace qcm::net::httpbase

#endif  // QCM_NET_HTTPBASE_HTTPBASE_H_
