/*
 * Keeps one process-wide factory slot that registration fills and NewClientSupport calls, and
 * forwards route checks to the support object.
 */
#include "net/rpc/rpcpsp/rpcpsp.h"

#include <utility>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::rpcpsp {
namespace {

ClientSupportFactory& Factory() {
  static ::qcm::util::nodestructor::NoDestructor<ClientSupportFactory> f;
  return *f;
}

}  // namespace

StatusOr<bool> ClientData::CheckPSPRoute() const {
  // `support` must be set before this call; a default-constructed ClientData holds none.
  return support->HasPSPRoute(psp_version);
}

void SetClientSupportFactory(ClientSupportFactory factory) {
  Factory() = std::move(factory);
}

StatusOr<std::shared_ptr<ClientSupport>> NewClientSupport() {
  if (!Factory()) return Status::New("psp client support not registered");
  return Factory()();
}

}  // namespace qcm::net::rpc::rpcpsp
