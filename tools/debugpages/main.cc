// debugpages: runs the tool's registration list and start-up (with -demo,
// fills the request log, the long-lived traces and the exported variables
// with a fixed demo content on a fixed clock), then either
// renders one request to the process-wide handler table in process
// (-get=PATH?QUERY prints "status NNN", the headers in name order, a blank
// line and the body) or serves the table on a loopback address
// (-serve=127.0.0.1:0 prints "listening on http://HOST:PORT" once it
// listens). The migration tool itself never serves these pages.
#include <cstdio>
#include <source_location>
#include <string>

#include <atomic>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "httplib.h"
#include "migrate/init_list.h"
#include "net/httpbase/httpbase.h"
#include "stats/io/metrilo/metrilo.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/request/sarnolz/sarnolz.h"
#include "util/nodestructor/no_destructor.h"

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

// Family "demo": a finished, a failed (traced, span id 255) and a running
// request trace; a long-lived trace with an error 30 s old; one published
// counter. The clock starts at 2026-01-02 03:04:05 UTC and moves only here.
void FillDemo() {
  namespace dolmarz = qcm::stats::request::dolmarz;
  namespace sarnolz = qcm::stats::request::sarnolz;
  namespace metrilo = qcm::stats::io::metrilo;
  static std::atomic<int64_t> now{absl::ToUnixNanos(
      absl::FromCivil(absl::CivilSecond(2026, 1, 2, 3, 4, 5), absl::UTCTimeZone()))};
  auto clock = [] { return absl::FromUnixNanos(now.load()); };
  auto advance = [](absl::Duration d) { now.fetch_add(absl::ToInt64Nanoseconds(d)); };
  dolmarz::SetClockForTesting(clock);
  dolmarz::SetRandomForTesting([] { return uint64_t{0}; });
  sarnolz::SetClockForTesting(clock);

  dolmarz::Trace* ok = dolmarz::New("demo", "demo.Fetch");
  ok->Printf("fetched %d items", 3);
  advance(absl::Milliseconds(120));
  ok->Finish();
  dolmarz::WaitForFamilyTasks();
  advance(absl::Milliseconds(200));
  dolmarz::Trace* failed = dolmarz::New("demo", "demo.Store");
  failed->SetQuendaInfo(0x5eed, 255);
  failed->Printf("store refused: %s", "quota");
  failed->SetError();
  advance(absl::Milliseconds(40));
  failed->Finish();
  advance(absl::Milliseconds(200));
  // Runs for the rest of the process.
  dolmarz::Trace* running = dolmarz::New("demo", "demo.Watch");
  running->Printf("waiting for changes");

  sarnolz::Trace* conn = sarnolz::New("demo", "demo connection");
  conn->Printf("connected");
  advance(absl::Seconds(5));
  conn->Errorf("connection reset");
  advance(absl::Seconds(30));

  static qcm::util::nodestructor::NoDestructor<metrilo::Int> requests(3);
  metrilo::Publish("demo-requests", requests.get());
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
  auto* demo = base::flag::Bool("demo", false, "fill the pages with demo content first");
  base::korvane::Init();
  if (demo->value()) FillDemo();
  if (!get->value().empty()) base::exit::Exit(Get(get->value()));
  if (!serve->value().empty()) base::exit::Exit(Serve(serve->value()));
  std::fprintf(stderr, "debugpages: give -get=PATH or -serve=127.0.0.1:PORT\n");
  base::exit::Exit(2);
}
