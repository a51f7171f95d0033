// Request and form parsing and the registered debug pages on hostile bytes.
// Input: the request target, a NUL, then the body (sent as a url-encoded
// form). Every parse must end in a request or an error, and every page must
// answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/httpbase/httpbase.h"
#include "server/help/help.h"

namespace httpbase = qcm::net::httpbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    httpbase::RegisterHttpbase();
    qcm::server::help::RegisterHelp();
    return true;
  }();
  (void)registered;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view target = in, body;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    target = in.substr(0, nul);
    body = in.substr(nul + 1);
  }
  httpbase::Values values;
  (void)httpbase::ParseQuery(body, values);
  auto r = httpbase::HttpRequest::Make(
      "POST", target, {{"content-type", {"application/x-www-form-urlencoded"}}}, body,
      "127.0.0.1:1");
  if (!r.ok()) return 0;
  httpbase::ResponseWriter w;
  httpbase::DefaultServeMux().ServeHTTP(w, *r);
  if (w.status() != 200 && w.status() != 404) __builtin_trap();
  return 0;
}
