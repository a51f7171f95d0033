// The roles accepted as the corporate access proxy: the flag calvex_roles,
// a comma-separated list whose default is every corporate-proxy group of
// this process's universe. An empty value accepts none.
//
// Thread-safe: the flag value locks its own mutex.
#ifndef QCM_NET_RPC_CALVEXUTIL_CALVEXUTIL_H_
#define QCM_NET_RPC_CALVEXUTIL_CALVEXUTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "base/flag/value.h"

namespace qcm::net::rpc::calvexutil {

inline constexpr std::string_view kCalvexRolesUsage =
    "Comma separated list of roles to accept as Calvex. Disable by setting "
    "to an empty string.";

// The parsed value of calvex_roles; empty before registration.
std::vector<std::string> CalvexRoles();

// Declares calvex_roles on the process flag set with the proxy groups as
// its default; after the groups are chosen. Idempotent.
void RegisterCalvexutil();

namespace internal {
// Declares calvex_roles on `set` with `def`.
::qcm::base::flag::StringListValue* DeclareCalvexRoles(
    ::qcm::base::flag::FlagSet& set, std::vector<std::string> def);
}  // namespace internal

}  // namespace qcm::net::rpc::calvexutil

#endif  // QCM_NET_RPC_CALVEXUTIL_CALVEXUTIL_H_
