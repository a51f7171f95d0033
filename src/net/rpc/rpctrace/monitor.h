// The transport agent's monitor address ("host:port"), used to link to the
// pages of a peer that is reached through the local agent. Empty until
// start-up sets it.
//
// Thread-safety: both functions may be called from any task.
#ifndef QCM_NET_RPC_RPCTRACE_MONITOR_H_
#define QCM_NET_RPC_RPCTRACE_MONITOR_H_

#include <string>

namespace qcm::net::rpc::rpctrace {

// The monitor address, or "" when none is known.
std::string MonitorAddress();
void SetMonitorAddress(std::string address);

}  // namespace qcm::net::rpc::rpctrace

#endif  // QCM_NET_RPC_RPCTRACE_MONITOR_H_
