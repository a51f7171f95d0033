/*
 * Keeps the process's debug pages and the headers and templates that go with them. A page
 * registered through HandleDebugging is first announced to the monitor hooks, then wrapped in a
 * label check and put in the handler table; the check itself runs per request. RegisterKorvanehttp
 * fills the one shared Standard record that the header, signals and template accessors read, so it
 * must run before them. The hook list and that record are function-local statics that are never
 * destroyed.
 */
#include "net/rpc/korvanehttp/korvanehttp.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/exit/exit.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "net/rpc/aclreg/aclreg.h"
#include "rezadudiz/tracing/trace/span.h"
#include "server/help/help.h"
#include "stats/request/dolmarz/page.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::korvanehttp {
namespace {

namespace log = ::qcm::base::log;
using ::qcm::util::nodestructor::NoDestructor;
using webutil::htmltemplate::Template;

// PATHS repeats once for each row dictionary, and a row prints just the one of EXTERNAL and
// INTERNAL that VAMBREZHandler shows. The names here must match those set there, or the cell stays
// empty.
constexpr std::string_view kVambrez =
    "<html>\n<head>\n<title>vambrez</title>\n<style>\n"
    "body { font-family: sans-serif; }\n"
    "table#paths { margin: 1em; }\n"
    "table#paths td { padding-right: 1em; }\n"
    "</style>\n</head>\n<body>\n<h1>vambrez</h1>\n<table id=\"paths\">\n"
    "{{#PATHS}}<tr><td>{{PATH}}</td><td>{{#EXTERNAL}}<b>externally "
    "accessible</b>"
    "{{/EXTERNAL}}{{#INTERNAL}}internal{{/INTERNAL}}</td></tr>\n{{/PATHS}}"
    "</table>\n</body>\n</html>\n";

// The images and the home page are the program's own placeholders.
constexpr std::string_view kPretty =
    "<!DOCTYPE html>\n<html lang=en>\n  <meta charset=utf-8>\n"
    "  <meta name=viewport content=\"initial-scale=1, minimum-scale=1, "
    "width=device-width\">\n"
    "  <title>Error {{RESPONSE_CODE}} ({{RESPONSE_STRING}})!!1</title>\n"
    "  <style>\n"
    "    *{margin:0;padding:0}html,code{font:15px/22px arial,sans-serif}"
    "html{background:#fff;color:#222;padding:15px}"
    "body{margin:7% auto 0;max-width:390px;min-height:180px;padding:30px 0 "
    "15px}"
    "* > body{background:url(/images/errors/robot.png) 100% 5px "
    "no-repeat;padding-right:205px}"
    "p{margin:11px 0 22px;overflow:hidden}ins{color:#777;text-decoration:none}"
    "a img{border:0}"
    "@media screen and "
    "(max-width:772px){body{background:none;margin-top:0;max-width:none;"
    "padding-right:0}}"
    "#logo{background:url(/images/branding/logo_150x54dp.png) "
    "no-repeat;margin-left:-5px}"
    "@media only screen and (min-resolution:192dpi){#logo{background:"
    "url(/images/branding/logo_150x54dp_2x.png) no-repeat 0% 0%/100% 100%}}"
    "@media only screen and "
    "(-webkit-min-device-pixel-ratio:2){#logo{background:"
    "url(/images/branding/logo_150x54dp_2x.png) no-repeat}}"
    "#logo{display:inline-block;height:54px;width:150px}\n"
    "  </style>\n"
    "  <a href=\"/\"><span id=logo aria-label=Home></span></a>\n"
    "  <p><b>{{RESPONSE_CODE}}.</b> <ins>That\xE2\x80\x99s an error.</ins>\n"
    "  <p>{{RESPONSE_TEXT}} {{EXTRA_ERROR_MESSAGE}} "
    "<ins>That\xE2\x80\x99s all we know.</ins>\n";

// Relaxed order is enough because the flag guards no other data; a request running during a change
// may see either value.
std::atomic<bool> g_enforce_label_acl{false};

struct Hooks {
  RWMutex mu;
  std::vector<std::function<void(const HandleMonitorInfo&)>> hooks
      ABSL_GUARDED_BY(mu);
};
Hooks& TheHooks() {
  static NoDestructor<Hooks> h;
  return *h;
}

bool HaveHandleMonitorHooks() {
  Hooks& h = TheHooks();
  ReaderLock l(&h.mu);
  return !h.hooks.empty();
}

// Takes the writer lock although the list is only read, so that hooks run one at a time. A hook
// must not call AddHandleMonitorHook or HandleDebugging, since both take this same lock.
void HandleMonitorHook(const HandleMonitorInfo& info) {
  Hooks& h = TheHooks();
  WriterLock l(&h.mu);
  for (const auto& hook : h.hooks) hook(info);
}

// Written by BuildStandard inside call_once and read without a lock afterwards, so nothing may
// change it later. Before that the map and string are empty and the templates null.
struct Standard {
  std::map<std::string, std::string> security_headers;
  std::string signals_value;
  bool running_on_dravik = false;
  std::shared_ptr<const Template> vambrez;
  std::shared_ptr<const Template> pretty;
};
Standard& Std() {
  static NoDestructor<Standard> s;
  return *s;
}

// Stops the process on a parse error, so a broken built-in template shows up at start-up and not
// on the first request.
std::shared_ptr<const Template> MustParse(std::string_view name,
                                          std::string_view text) {
  auto t = Template::Parse(name, text);
  if (!t.ok()) ::qcm::base::exit::Panic(t.status().Text());
  return *std::move(t);
}

void BuildStandard() {
  Standard& s = Std();
  s.security_headers = {
      {httpbase::CanonicalHeaderKey("x-content-type-options"), "nosniff"},
      {httpbase::CanonicalHeaderKey("x-xss-protection"), "0"},
      {httpbase::CanonicalHeaderKey("x-frame-options"), "SAMEORIGIN"},
  };
  s.signals_value = absl::StrFormat(
      "ENV=dravik,ENV_DEBUG=dravik_user:%s;dravik_job:%s",
      dravik::dravikletlib::DravikUser(), dravik::dravikletlib::DravikJob());
  // An unset and an empty variable both count as not running there. The answer is fixed here, so
  // later changes to the environment are not seen.
  const char* handle = std::getenv("DRAVIK_TASK_HANDLE");
  s.running_on_dravik = handle != nullptr && *handle != '\0';
  s.vambrez = MustParse("vambrez", kVambrez);
  s.pretty = MustParse("pretty", kPretty);
}

}  // namespace

Handler::Handler(httpbase::ServeMux* mux) : mux_(mux) {}

// The closure owns its label and handler, so it can outlive the caller's. The switch and the
// checker are consulted on each request, so a change also reaches pages registered earlier. A
// refusal returns before `h` runs, so the page has no effect and adds nothing to the 403 body.
httpbase::Handler LabelACLHandler(std::string label, httpbase::Handler h) {
  return [label = std::move(label), h = std::move(h)](
             httpbase::ResponseWriter& w, const httpbase::HttpRequest& r) {
    if (g_enforce_label_acl.load(std::memory_order_relaxed)) {
      if (Status s = aclreg::LabelACL().CheckAccessHTTP(r, label); !s.ok()) {
        w.WriteHeader(403);
        w.Write(absl::StrCat(s.Text(), "\n"));
        return;
      }
    }
    h(w, r);
  };
}

void Handler::HandleDebugging(std::string_view pattern, httpbase::Handler h) {
  // The caller's stack text means reading the program's debug information,
  // a quarter of a second at start-up: only made when a hook will read it.
  if (HaveHandleMonitorHooks()) {
    HandleMonitorInfo info{"HandleDebugging", std::string(pattern),
                           this == &DefaultHandler(),
                           ::qcm::base::stackdump::CallerText(1)};
    // The hooks run before the table sees the pattern, so they also hear of one that the table
    // then rejects.
    HandleMonitorHook(info);
  }
  mux_->Handle(pattern, LabelACLHandler("debugging", std::move(h)));
}

void Handler::VAMBREZHandler(httpbase::ResponseWriter& w,
                             const httpbase::HttpRequest&) const {
  const std::vector<std::string> paths = RegisteredPaths(*mux_);
  ctemplate::TemplateDictionary dict("vambrez");
  {
    ReaderLock l(&mu_);
    for (const std::string& p : paths) {
      ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("PATHS");
      // A trailing slash gets dots added: "/alpha/" is listed as "/alpha/..." and "/zeta" as it
      // is. The emptiness test guards back().
      row->SetValue("PATH", !p.empty() && p.back() == '/' ? p + "..." : p);
      // Looked up by the raw pattern, not the dotted text; a pattern with no entry counts as
      // internal.
      auto it = allow_external_.find(p);
      row->ShowSection(it != allow_external_.end() && it->second ? "EXTERNAL"
                                                                 : "INTERNAL");
    }
  }
  // Needs BuildStandard to have run, as the template pointer is null until then.
  if (Status s = Std().vambrez->ExecuteToResponse(dict, w); !s.ok()) {
    log::Errorf("vambrez: Failed executing template: %v", s.Text());
  }
}

Handler& DefaultHandler() {
  static NoDestructor<Handler> h(&httpbase::DefaultServeMux());
  return *h;
}

std::vector<std::string> RegisteredPaths(const httpbase::ServeMux& mux) {
  // The table keeps its patterns ordered by bytes already.
  return mux.Patterns();
}

void AddHandleMonitorHook(std::function<void(const HandleMonitorInfo&)> hook) {
  Hooks& h = TheHooks();
  WriterLock l(&h.mu);
  h.hooks.push_back(std::move(hook));
}

void SetEnforceLabelACL(bool on) {
  g_enforce_label_acl.store(on, std::memory_order_relaxed);
}

const std::map<std::string, std::string>& SecurityHeaders() {
  return Std().security_headers;
}
const std::string& SecuritySignalsValue() { return Std().signals_value; }
bool RunningOnDravik() { return Std().running_on_dravik; }
std::shared_ptr<const Template> PrettyErrorPage() { return Std().pretty; }

// call_once makes a second call return without registering again, which matters because the table
// stops the process on a duplicate pattern. Concurrent callers wait until the first has finished.
void RegisterKorvanehttp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes first so that the /vambrez template exists before the page can be requested.
    BuildStandard();
    namespace help = ::qcm::server::help;
    Handler& d = DefaultHandler();
    // Goes straight to the table, so monitor hooks are not told of it. The reference to `d` stays
    // valid because the default registry is never destroyed.
    httpbase::DefaultServeMux().Handle(
        "/vambrez",
        [&d](httpbase::ResponseWriter& w, const httpbase::HttpRequest& r) {
          d.VAMBREZHandler(w, r);
        });
    help::Add("/vambrez",
              std::string("shows information about registered HTTP handlers."));
    // This page and the two after it go through HandleDebugging, so a hook added before this call
    // hears of them.
    d.HandleDebugging("/quimbelz", &aclreg::Quimbelz);
    help::Add("/quimbelz",
              std::string("prints the RateACL configuration and statistics."));
    d.HandleDebugging("/dolmarz", &::qcm::stats::request::dolmarz::Handler);
    help::Add("/dolmarz",
              std::string("prints traces for Pellin RPCs and other requests "
                          "involving this server."));
    d.HandleDebugging("/bulnorz", &::qcm::rezadudiz::tracing::trace::ZHandler);
    help::Add(
        "/bulnorz",
        std::string(
            "provides temporary control over tracing behavior at runtime."));
  });
}

}  // namespace qcm::net::rpc::korvanehttp
