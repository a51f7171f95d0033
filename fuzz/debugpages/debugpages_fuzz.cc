// Request and form parsing and every registered debug page on hostile bytes.
// Input: the request target, a NUL, then the body (sent as a url-encoded
// form). Every parse must end in a request or an error, and every page must
// answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/httpbase/httpbase.h"
#include "net/rpc/korvanehttp/korvanehttp.h"
#include "server/help/help.h"
#include "stats/io/metrilo/metrilo.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/request/dolmarz/page.h"
#include "stats/request/sarnolz/sarnolz.h"

namespace httpbase = qcm::net::httpbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    httpbase::RegisterHttpbase();
    qcm::server::help::RegisterHelp();
    qcm::stats::request::dolmarz::RegisterDolmarz();
    qcm::stats::io::metrilo::RegisterMetrilo();
    qcm::stats::request::dolmarz::RegisterDolmarzPage();
    qcm::net::rpc::korvanehttp::RegisterKorvanehttp();
    qcm::stats::request::sarnolz::RegisterSarnolz();
    // Something for the pages to show.
    qcm::stats::request::dolmarz::New("fuzz", "f")->Printf("running");
    qcm::stats::request::sarnolz::New("fuzz", "f")->Errorf("e");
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
  // Pages answer 200, an unknown path 404, a refused or failed flag or
  // variable request 500.
  const int st = w.status();
  if (st != 200 && st != 404 && st != 500) __builtin_trap();
  return 0;
}
