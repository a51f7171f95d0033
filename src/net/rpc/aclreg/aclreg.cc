/*
 * Keeps one process-wide set of access-control hooks, filled with defaults when it is first used.
 * Accessors and the page handler go through that set at the time of the call, so a replaced hook
 * takes effect for later calls. Nothing here locks the set, so replacement has to be finished
 * before other tasks read it.
 */
#include "net/rpc/aclreg/aclreg.h"

#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::aclreg {
namespace {

namespace log = ::qcm::base::log;

constexpr int64_t kPermissionDenied = 7;

// Denies every check: a program without a label ACL must not show what a
// label guards.
class NullLabelACL final : public LabelACLInterface {
 public:
  Status CheckAccess(std::string_view, std::string_view) override {
    return Deny();
  }
  Status CheckAccessHTTP(const httpbase::HttpRequest&,
                         std::string_view) override {
    return Deny();
  }

 private:
  Status Deny() {
    // The flag belongs to this object, and call_once lets concurrent first checks log a single
    // warning between them. Later checks skip the warning but still get the error.
    std::call_once(warned_, [] {
      log::Warning(
          "no label ACL is installed in this program; label ACL checks deny "
          "access");
    });
    return ::qcm::util::task::status::Error(kPermissionDenied,
                                            "no label ACL is installed");
  }
  std::once_flag warned_;
};

class NullOutboundACL final : public OutboundACLInterface {
 public:
  bool IsAllowed(const OutboundInfo&) override { return true; }
};

void FailOpenPage(httpbase::ResponseWriter& w, const httpbase::HttpRequest&) {
  w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
  w.Write(
      "<html><head><title>/quimbelz</title></head><body>\n"
      "<p>RateACLs are not enabled; RateACL checks failing open.</p>\n"
      "<pre>To enable them, link the rate-ACL package "
      "(net/rpc/rateacl) into the program.</pre>\n"
      "</body></html>\n");
}

// The member initializers install the defaults, so the hooks are non-null before any registration
// runs.
struct Hooks {
  std::unique_ptr<LabelACLInterface> label = std::make_unique<NullLabelACL>();
  std::unique_ptr<OutboundACLInterface> outbound =
      std::make_unique<NullOutboundACL>();
  httpbase::Handler rate_page = FailOpenPage;
};

// Built on first use, which lets registration code in other translation units call the setters
// during static initialization.
Hooks& TheHooks() {
  static ::qcm::util::nodestructor::NoDestructor<Hooks> hooks;
  return *hooks;
}

}  // namespace

bool HasModels(const DependencyScopes* s) {
  return s != nullptr && !s->scopes.empty();
}

std::optional<std::string> Instance(const DependencyScopes* s,
                                    std::string_view scope_id) {
  if (s == nullptr) return std::nullopt;
  auto it = s->scopes.find(std::string(scope_id));
  if (it == s->scopes.end()) return std::nullopt;
  return it->second;
}

// The reference is to the hook installed now; do not hold it across a replacement.
LabelACLInterface& LabelACL() { return *TheHooks().label; }
OutboundACLInterface& OutboundACL() { return *TheHooks().outbound; }

std::unique_ptr<LabelACLInterface> SetLabelACL(std::unique_ptr<LabelACLInterface> acl) {
  return std::exchange(TheHooks().label, std::move(acl));
}
// The assignment destroys the previous hook, unlike SetLabelACL, which hands it back to the
// caller.
void SetOutboundACL(std::unique_ptr<OutboundACLInterface> acl) {
  TheHooks().outbound = std::move(acl);
}
void SetRateACLPage(httpbase::Handler page) {
  TheHooks().rate_page = std::move(page);
}

void Quimbelz(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r) {
  TheHooks().rate_page(w, r);
}

}  // namespace qcm::net::rpc::aclreg
