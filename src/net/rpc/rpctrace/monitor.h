// The transport agent's monitor address ("host:port"), used to link to the
// pages of a peer that is reached through the local agent. Empty until
// start-up sets it.
//
// Thread-safety: MonitorAddress and SetMonitorAddress may be called from any
// task.
#ifndef QCM_NET_RPC_RPCTRACE_MONITOR_H_
#define QCM_NET_RPC_RPCTRACE_MONITOR_H_

#include <string>

namespace qcm::net::rpc::rpctrace {

// The monitor address, or "" when none is known.
std::string MonitorAddress();
void SetMonitorAddress(std::string address);

// Start-up function: takes the monitor address from the cluster task's
// ports (empty when it has none).
void readTracingMonitorAddress();

// The package's registration (rpctrace.h): the print-length flag, the
// templates and readTracingMonitorAddress as a start-up hook; idempotent.
void RegisterRpctrace();

}  // namespace qcm::net::rpc::rpctrace

#endif  // QCM_NET_RPC_RPCTRACE_MONITOR_H_
