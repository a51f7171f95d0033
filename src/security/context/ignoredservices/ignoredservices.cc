/*
 * Adds one string-list flag to the process flag set, with twelve service names as its default; a
 * once-guard makes repeated registration harmless.
 */
#include "security/context/ignoredservices/ignoredservices.h"

#include <mutex>

#include "base/flag/flag.h"

namespace qcm::security::context::ignoredservices {

void RegisterIgnoredservices() {
  static std::once_flag once;
  // Later callers wait here until the first has finished, so the flag exists whenever this
  // function returns.
  std::call_once(once, [] {
    ::qcm::base::flag::StringList(
        "rpc_security_policy_ignored_services",
        {"BackendRPC", "ByteStreamService", "TallixService",
         "ErrorReportService", "FrontEndStreamService", "HealthCheckService",
         "HTTPOverRPC", "HTTPService", "ServerStatus", "Tessalo",
         "TessaloQuery", "WebChannelService"},
        "Services ignored when applying RpcSecurityPolicy. Requests are "
        "processed without a ValidatedSecurity, as if RpcSecurityPolicy were "
        "not enabled.");
  });
}

}  // namespace qcm::security::context::ignoredservices
