// The fault tool's hook into the RPC framework. Nothing in this program
// calls it; the default does nothing.
#ifndef QCM_NET_RPC_RPCPYRAND_RPCPYRAND_H_
#define QCM_NET_RPC_RPCPYRAND_RPCPYRAND_H_

#include <google/protobuf/message.h>

#include <functional>

namespace qcm::net::rpc::rpcpyrand {

using Hook = std::function<void(const google::protobuf::Message&)>;

// The installed hook; set during registration and only read afterwards.
const Hook& PyrandHook();

// Installs the empty hook. Idempotent.
void RegisterRpcpyrand();

}  // namespace qcm::net::rpc::rpcpyrand

#endif  // QCM_NET_RPC_RPCPYRAND_RPCPYRAND_H_
