// The process's registry of debug pages. It wraps a handler table (for the
// process-wide registry, the process-wide table), registers pages behind a
// label-based access wrapper (`HandleDebugging`), reports each such
// registration to monitor hooks, serves /vambrez (every registered
// pattern), and holds the standard security headers, the security-signals
// value and the standard error page.
//
// Thread-safety: registration and the pages may run on any task; the
// table serialises registrations, the hooks run one at a time under their
// own lock, and the access wrapper keeps no state.
#ifndef QCM_NET_RPC_KORVANEHTTP_KORVANEHTTP_H_
#define QCM_NET_RPC_KORVANEHTTP_KORVANEHTTP_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "net/httpbase/httpbase.h"
#include "util/sync/mutex.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::net::rpc::korvanehttp {

// What a monitor hook is told about a registration.
struct HandleMonitorInfo {
  std::string API;         // "HandleDebugging"
  std::string Pattern;     // the pattern being registered
  bool DefaultHandler;     // the receiving registry is DefaultHandler()
  std::string CallerText;  // the registering task's stack, from its caller
};

class Handler {
 public:
  // `mux` is borrowed and must outlive the registry.
  explicit Handler(httpbase::ServeMux* mux);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers `h` under `pattern` behind the access wrapper with the label
  // "debugging", after telling the monitor hooks. The table stops the
  // process on a duplicate or empty pattern or a missing handler.
  void HandleDebugging(std::string_view pattern, httpbase::Handler h);

  // The /vambrez page of this registry.
  void VAMBREZHandler(httpbase::ResponseWriter& w,
                      const httpbase::HttpRequest& r) const;

  httpbase::ServeMux& mux() const { return *mux_; }

 private:
  httpbase::ServeMux* mux_;
  std::once_flag
      reject_warn_once_;  // kept for the tunnelling warning; unused here
  mutable RWMutex mu_;
  // Pattern -> reachable from outside the machine. Nothing adds to it, so
  // every page is internal.
  std::map<std::string, bool, std::less<>> allow_external_ ABSL_GUARDED_BY(mu_);
  httpbase::Handler connect_handler_;  // unused here
};

// The process-wide registry over httpbase::DefaultServeMux(); created by
// RegisterKorvanehttp (or on first use).
Handler& DefaultHandler();

// Every pattern registered on `mux`, in ascending byte order.
std::vector<std::string> RegisteredPaths(const httpbase::ServeMux& mux);

// Appends a monitor hook; each later HandleDebugging calls it.
void AddHandleMonitorHook(std::function<void(const HandleMonitorInfo&)> hook);
// Turns the access wrapper's label check on or off (off at start; nothing
// in this program turns it on).
void SetEnforceLabelACL(bool on);

// The access wrapper: with the switch on, a request the label-ACL checker
// refuses gets status 403 and the refusal's text and a newline; any other
// request goes to `h`.
httpbase::Handler LabelACLHandler(std::string label, httpbase::Handler h);

// Standard headers of the pages: the three security headers by canonical
// name, and the security-signals header with its value
// "ENV=dravik,ENV_DEBUG=dravik_user:USER;dravik_job:JOB".
const std::map<std::string, std::string>& SecurityHeaders();
inline constexpr std::string_view kSecuritySignalsHeader =
    "X-Korvane-Security-Signals";
const std::string& SecuritySignalsValue();
// DRAVIK_TASK_HANDLE was non-empty at registration.
bool RunningOnDravik();
// The standard error page ("pretty"): RESPONSE_CODE, RESPONSE_STRING,
// RESPONSE_TEXT and EXTRA_ERROR_MESSAGE.
std::shared_ptr<const webutil::htmltemplate::Template> PrettyErrorPage();

// Builds the registry, its headers and templates (a template that fails to
// parse stops start-up), then registers /vambrez (directly), /quimbelz,
// /dolmarz and /bulnorz (through HandleDebugging), each with its help
// line; idempotent.
void RegisterKorvanehttp();

}  // namespace qcm::net::rpc::korvanehttp

#endif  // QCM_NET_RPC_KORVANEHTTP_KORVANEHTTP_H_
