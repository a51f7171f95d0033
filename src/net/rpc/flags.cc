#include "net/rpc/flags.h"

#include <atomic>
#include <mutex>

#include "base/flag/flag.h"

namespace qcm::net::rpc {

namespace {

std::atomic<base::flag::BoolValue*>& DefaultIntegrityFlag() {
  static std::atomic<base::flag::BoolValue*> flag{nullptr};
  return flag;
}

}  // namespace

void RegisterRpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::RegisterFlag();
    DefaultIntegrityFlag().store(base::flag::Bool(
        "rpc_security_level_default_integrity", true,
        "If true, sets the default security level for rpcs to INTEGRITY "
        "instead of NONE. Please consult the RPC team and the security team "
        "before overriding this flag. This flag is TEMPORARY and will be "
        "removed and INTEGRITY will be the default in the future."));
  });
}

bool SecurityLevelDefaultIntegrity() {
  base::flag::BoolValue* flag = DefaultIntegrityFlag().load();
  return flag == nullptr || flag->value();
}

}  // namespace qcm::net::rpc
