// The RPC package's registration: declares its flags, reads its environment
// defaults and sets up its lists, values, hooks and start-up functions, in
// one fixed order (see RegisterRpc in flags.cc).
#ifndef QCM_NET_RPC_FLAGS_H_
#define QCM_NET_RPC_FLAGS_H_

#include "util/set/subsetting/subset/subset.h"

namespace qcm::net::rpc {

// Registers the package; idempotent. A bad environment default ends the
// process (status 1). In the registration list after the packages it uses
// (status spaces, corporate-proxy groups, subsetting algorithms) and before
// any service registers.
void RegisterRpc();

// The flag rpc_security_level_default_integrity (true before RegisterRpc).
bool SecurityLevelDefaultIntegrity();

// A new subsetter of the algorithm rpc_subsetting_algorithm names; an
// unregistered name ends the process with "Unknown --rpc_subsetting_algorithm
// %q".
std::unique_ptr<::qcm::util::set::subsetting::subset::Subsetter>
defaultSubsetter();

// The start-up function that makes one subsetter and drops it, so that a bad
// flag value ends start-up.
void checkSubsettingAlgorithm();

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_FLAGS_H_
