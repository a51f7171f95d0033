// Optional PSP client support for a connection after its security
// handshake. No implementation is linked into this program, so
// NewClientSupport fails and connections carry no PSP data.
//
// Thread-safety: the factory is set during registration and only read
// afterwards; a ClientSupport says its own.
#ifndef QCM_NET_RPC_RPCPSP_RPCPSP_H_
#define QCM_NET_RPC_RPCPSP_RPCPSP_H_

#include <functional>
#include <memory>

#include "util/task/status/status.h"

namespace qcm::net::rpc::rpcpsp {

class ClientSupport {
 public:
  virtual ~ClientSupport() = default;
  // Whether a PSP route exists for `psp_version`.
  virtual StatusOr<bool> HasPSPRoute(int psp_version) = 0;
};

// A connection's PSP state.
struct ClientData {
  int psp_version = 0;
  std::shared_ptr<ClientSupport> support;

  // The support's answer for psp_version; its error as (false, error).
  StatusOr<bool> CheckPSPRoute() const;
};

using ClientSupportFactory =
    std::function<StatusOr<std::shared_ptr<ClientSupport>>()>;

// Installs the constructor NewClientSupport calls (during registration).
void SetClientSupportFactory(ClientSupportFactory factory);

// The registered factory's support; without one, the error "psp client
// support not registered".
StatusOr<std::shared_ptr<ClientSupport>> NewClientSupport();

}  // namespace qcm::net::rpc::rpcpsp

#endif  // QCM_NET_RPC_RPCPSP_RPCPSP_H_
