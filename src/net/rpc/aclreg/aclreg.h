// The registry of the RPC framework's access-control hooks: the label ACL
// (default: deny, with one WARNING per process), the outbound ACL (default:
// allow) and the rate-ACL status page (default: rate ACLs fail open). An ACL
// implementation linked into a program replaces them during registration;
// none is linked into this one.
//
// Thread-safety: the hooks are replaced only during registration and read
// from any task afterwards; the defaults are safe for concurrent use.
#ifndef QCM_NET_RPC_ACLREG_ACLREG_H_
#define QCM_NET_RPC_ACLREG_ACLREG_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/httpbase/httpbase.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::aclreg {

class LabelACLInterface {
 public:
  virtual ~LabelACLInterface() = default;
  // OK when `user` may see what `label` guards; an error denies.
  virtual Status CheckAccess(std::string_view user, std::string_view label) = 0;
  // The same for the sender of an HTTP request (labels "debugging",
  // "admin"); an error denies or redacts.
  virtual Status CheckAccessHTTP(const httpbase::HttpRequest& r,
                                 std::string_view label) = 0;
};

// Scope id to instance.
struct DependencyScopes {
  std::map<std::string, std::string> scopes;
};
// True when `s` is present and names any scope.
bool HasModels(const DependencyScopes* s);
// The instance of `scope_id`, if named.
std::optional<std::string> Instance(const DependencyScopes* s,
                                    std::string_view scope_id);

// What an outbound check is told about a call about to be sent.
struct OutboundInfo {
  std::string service;
  std::string method;
  std::string dravik_cell;
  std::string unauthenticated_host;
  std::string username;
  std::string remote_address;
  bool is_dravik_job = false;
  double server_layer = 0;
  const DependencyScopes* server_scopes = nullptr;  // borrowed; may be null
  bool is_exempt = false;
  // PROTOCOL_UNKNOWN 0, PROTOCOL_PELLIN 1, PROTOCOL_GRPC 2.
  int protocol = 0;
  std::string dial_addr;
  std::string proto_package_name;
  std::string dravik_job_name;
};

class OutboundACLInterface {
 public:
  virtual ~OutboundACLInterface() = default;
  virtual bool IsAllowed(const OutboundInfo& info) = 0;
};

// The installed hooks (the defaults unless replaced).
LabelACLInterface& LabelACL();
OutboundACLInterface& OutboundACL();
// Replace the hooks; during registration only (tests: before any page
// request). SetLabelACL returns the hook it replaced, so a test can put it
// back.
std::unique_ptr<LabelACLInterface> SetLabelACL(std::unique_ptr<LabelACLInterface> acl);
void SetOutboundACL(std::unique_ptr<OutboundACLInterface> acl);
void SetRateACLPage(httpbase::Handler page);

// The rate-ACL status page's handler; the debug-page registry serves it
// under "/quimbelz".
void Quimbelz(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r);

}  // namespace qcm::net::rpc::aclreg

#endif  // QCM_NET_RPC_ACLREG_ACLREG_H_
