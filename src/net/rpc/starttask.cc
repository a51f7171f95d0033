/*
 * Backs startTask: asks the test point whether to refuse a start, and words the status of a
 * refused one.
 */
#include "net/rpc/starttask.h"

#include "net/rpc/testpoints/testpoints.h"

namespace qcm::net::rpc::internal {

bool refuseTaskStart() { return testpoints::TaskStart().Refuse(); }

Status taskRefused(rpcstatus::Code code, const std::error_code& why) {
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), code,
                              "rpc: cannot start a task: " + why.message());
}

}  // namespace qcm::net::rpc::internal
