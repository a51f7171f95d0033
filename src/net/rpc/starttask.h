// Starting the RPC code's tasks without ending the process when the system
// refuses one: a process or task limit (a service manager's, a
// container's), or a machine out of process ids, makes starting a thread
// fail, and what needed the task fails instead.
//
// Thread-safety: safe for concurrent use.
#ifndef QCM_NET_RPC_STARTTASK_H_
#define QCM_NET_RPC_STARTTASK_H_

#include <system_error>
#include <thread>
#include <utility>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/sync/start_thread.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

namespace internal {
// Whether the task start test point refuses this start.
bool refuseTaskStart();
// The status of a start the system refused with `why`.
Status taskRefused(rpcstatus::Code code, const std::error_code& why);
}  // namespace internal

// Starts `fn` as the task `into` (which must hold none). When the system
// refuses the thread, `into` is left empty and the answer is an RPC status
// of `code`, "rpc: cannot start a task: " and the system's reason (such as
// "Resource temporarily unavailable").
template <class F>
Status startTask(std::jthread& into, rpcstatus::Code code, F&& fn) {
  if (internal::refuseTaskStart()) {
    return internal::taskRefused(
        code, std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (std::error_code why = StartThread(into, std::forward<F>(fn))) {
    return internal::taskRefused(code, why);
  }
  return OkStatus();
}

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_STARTTASK_H_
