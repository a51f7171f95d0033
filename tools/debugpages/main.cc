// debugpages: runs the tool's registration list and start-up, then either
// renders one request to the process-wide handler table in process
// (-get=PATH?QUERY prints "status NNN", the headers in name order, a blank
// line and the body) or serves the table on a loopback address
// (-serve=127.0.0.1:0 prints "listening on http://HOST:PORT" once it
// listens). The migration tool itself never serves these pages.
#include <cstdio>
#include <source_location>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "httplib.h"
#include "migrate/init_list.h"
#include "net/httpbase/httpbase.h"

namespace {

namespace httpbase = qcm::net::httpbase;

void Out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

int Get(const std::string& target) {
  auto r = httpbase::HttpRequest::Make("GET", target, {}, "", "127.0.0.1:0");
  if (!r.ok()) {
    std::fprintf(stderr, "debugpages: %s\n", r.status().Text().c_str());
    return 2;
  }
  httpbase::ResponseWriter w;
  httpbase::DefaultServeMux().ServeHTTP(w, *r);
  std::string out = absl::StrCat("status ", w.status(), "\n");
  for (const auto& [name, values] : w.header()) {
    for (const auto& v : values) absl::StrAppend(&out, name, ": ", v, "\n");
  }
  absl::StrAppend(&out, "\n", w.body());
  Out(out);
  return 0;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

int Serve(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  int port = 0;
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (colon == std::string::npos || !absl::SimpleAtoi(addr.substr(colon + 1), &port) ||
      port < 0 || port > 65535 || !IsLoopback(host)) {
    std::fprintf(stderr, "debugpages: -serve needs a loopback address and port, got \"%s\"\n",
                 addr.c_str());
    return 2;
  }
  httplib::Server svr;
  auto handle = [](const httplib::Request& req, httplib::Response& res) {
    httpbase::Values header;
    for (const auto& [k, v] : req.headers) header[k].push_back(v);
    auto r = httpbase::HttpRequest::Make(
        req.method, req.target, header, req.body,
        absl::StrCat(req.remote_addr, ":", req.remote_port));
    if (!r.ok()) {
      res.status = 400;
      res.set_content(r.status().Text() + "\n", "text/plain; charset=utf-8");
      return;
    }
    httpbase::ResponseWriter w;
    httpbase::DefaultServeMux().ServeHTTP(w, *r);
    res.status = w.status();
    std::string type = "text/html; charset=utf-8";
    for (const auto& [name, values] : w.header()) {
      if (name == "Content-Type" && !values.empty()) {
        type = values.front();
        continue;
      }
      for (const auto& v : values) res.set_header(name.c_str(), v);
    }
    res.set_content(w.body(), type.c_str());
  };
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
  } else if (!svr.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "debugpages: cannot listen on %s\n", addr.c_str());
    return 1;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Out(absl::StrCat("listening on http://", shown, ":", bound, "\n"));
  return svr.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = qcm::base;
  base::importpath::SetMainPackage(std::source_location::current());
  base::flag::SetOSArgs(argc, argv);
  qcm::migrate::RegisterAll();
  auto* get = base::flag::String("get", "", "render PATH?QUERY in process and print it");
  auto* serve = base::flag::String("serve", "", "serve the pages on this loopback HOST:PORT");
  base::korvane::Init();
  if (!get->value().empty()) base::exit::Exit(Get(get->value()));
  if (!serve->value().empty()) base::exit::Exit(Serve(serve->value()));
  std::fprintf(stderr, "debugpages: give -get=PATH or -serve=127.0.0.1:PORT\n");
  base::exit::Exit(2);
}
