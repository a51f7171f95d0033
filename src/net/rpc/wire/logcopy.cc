#include "net/rpc/wire/logcopy.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <limits>

namespace qcm::net::rpc::wire {
namespace {

// Clears in `copy` each field numbered in `sensitive`, then the traffic
// key, which is secret whether or not the sender listed it.
template <typename Options>
Options WithoutSecrets(const Options& options) {
  Options copy = options;
  const google::protobuf::Descriptor* d = copy.GetDescriptor();
  const google::protobuf::Reflection* r = copy.GetReflection();
  for (int64_t number : options.sensitive_options()) {
    if (number <= 0 || number > std::numeric_limits<int>::max()) continue;
    const google::protobuf::FieldDescriptor* f =
        d->FindFieldByNumber(static_cast<int>(number));
    if (f != nullptr) r->ClearField(&copy, f);
  }
  copy.clear_psp_peer_tx_key();
  return copy;
}

}  // namespace

::RPC_ClientChannelOptions LoggableClientChannelOptions(
    const ::RPC_ClientChannelOptions& options) {
  return WithoutSecrets(options);
}

::RPC_ServerChannelOptions LoggableServerChannelOptions(
    const ::RPC_ServerChannelOptions& options) {
  return WithoutSecrets(options);
}

::RPC_AuthMessage LoggableAuthMessage(const ::RPC_AuthMessage& message) {
  ::RPC_AuthMessage copy = message;
  copy.clear_token();
  return copy;
}

::RPC_Request LoggableRequest(const ::RPC_Request& request) {
  ::RPC_Request copy = request;
  copy.clear_encrypted_extensions();
  return copy;
}

}  // namespace qcm::net::rpc::wire
