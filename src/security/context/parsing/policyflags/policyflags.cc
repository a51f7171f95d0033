/*
 * Adds one boolean flag, false by default, to the process flag set; a once-guard makes repeated
 * registration harmless.
 */
#include "security/context/parsing/policyflags/policyflags.h"

#include <mutex>

#include "base/flag/flag.h"

namespace qcm::security::context::parsing::policyflags {

void RegisterPolicyflags() {
  static std::once_flag once;
  // Declares the flag on the first call only. A concurrent caller waits for that call to end, so
  // the flag exists once this function returns.
  std::call_once(once, [] {
    ::qcm::base::flag::Bool(
        "rpc_use_rpc_security_policy", false,
        "Enables Pellin-level RpcSP configuration and ensures all exported "
        "service have RpcSP coverage, \n"
        "\t\totherwise fails server initialization.\n"
        "\t\tSuch coverage can be provided by using RpcSP 2.0's Central Repo "
        "configuration (live or darklaunch),\n"
        "\t\tor RpcSP 1.0's flag configuration go/rpcsp-flag-config (live "
        "only).\n"
        "\t\tShould be false for IamValidator integration tests.");
  });
}

}  // namespace qcm::security::context::parsing::policyflags
