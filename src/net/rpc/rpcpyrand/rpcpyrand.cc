/*
 * Holds one process-wide hook, which registration fills with a no-op.
 */
#include "net/rpc/rpcpyrand/rpcpyrand.h"

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::rpcpyrand {
namespace {

Hook& MutableHook() {
  static ::qcm::util::nodestructor::NoDestructor<Hook> hook;
  return *hook;
}

}  // namespace

const Hook& PyrandHook() { return MutableHook(); }

void RegisterRpcpyrand() {
  // An empty std::function throws when called, so the slot gets a callable one.
  if (!MutableHook()) MutableHook() = [](const google::protobuf::Message&) {};
}

}  // namespace qcm::net::rpc::rpcpyrand
