/*
 * Declares the calvex_roles flag once per process and publishes its value object through an atomic
 * pointer, so a reader on another thread finds either null, answered as an empty list, or the
 * declared flag.
 */
#include "net/rpc/calvexutil/calvexutil.h"

#include <atomic>
#include <mutex>

#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"

namespace qcm::net::rpc::calvexutil {
namespace {

std::atomic<const ::qcm::base::flag::StringListValue*> roles{nullptr};

}  // namespace

namespace internal {
::qcm::base::flag::StringListValue* DeclareCalvexRoles(
    ::qcm::base::flag::FlagSet& set, std::vector<std::string> def) {
  return set.StringList("calvex_roles", std::move(def), kCalvexRolesUsage);
}
}  // namespace internal

std::vector<std::string> CalvexRoles() {
  const ::qcm::base::flag::StringListValue* v = roles.load();
  return v == nullptr ? std::vector<std::string>{} : v->value();
}

void RegisterCalvexutil() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The groups are registered first because AllGroups supplies the flag's default in the next
    // statement.
    corp::access::calvex::rumelo::calvexgroups::RegisterCalvexgroups();
    roles.store(internal::DeclareCalvexRoles(
        ::qcm::base::flag::CommandLine(),
        corp::access::calvex::rumelo::calvexgroups::AllGroups()));
  });
}

}  // namespace qcm::net::rpc::calvexutil
