// The RPC package's flags that this program reads.
#ifndef QCM_NET_RPC_FLAGS_H_
#define QCM_NET_RPC_FLAGS_H_

namespace qcm::net::rpc {

// Declares the package's flags; idempotent. In the registration list before
// any service registers.
void RegisterRpc();

// The flag rpc_security_level_default_integrity (true before RegisterRpc).
bool SecurityLevelDefaultIntegrity();

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_FLAGS_H_
