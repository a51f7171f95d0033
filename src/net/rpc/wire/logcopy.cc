/*
 * Copies a message, clears what must not reach a log, and returns the copy, so the caller's
 * message keeps its values. The channel options of both directions share one reflective template,
 * because the fields to clear depend on numbers carried in the message itself; the other messages
 * lose fields named in the code. A response passes its nested stream header through the stream
 * header's own function, so both apply the same rule.
 */
#include "net/rpc/wire/logcopy.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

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
  // Iterates the list in `options`, not in `copy`: a listed number may be that of the list itself,
  // and clearing it would change the list under the loop.
  for (int64_t number : options.sensitive_options()) {
    // Entries are 64-bit but field numbers are int. Without this test the cast would turn 1LL <<
    // 40 into 0.
    if (number <= 0 || number > std::numeric_limits<int>::max()) continue;
    const int n = static_cast<int>(number);
    if (const google::protobuf::FieldDescriptor* f = d->FindFieldByNumber(n)) {
      r->ClearField(&copy, f);
    } else {
      // With no such field in the schema, a value can sit only in the unknown set. This removes
      // each occurrence and does nothing if there is none.
      r->MutableUnknownFields(&copy)->DeleteByNumber(n);
    }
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

// Must test the same fields that LoggableRequest clears. Presence counts, so a field set to empty
// bytes also returns true.
bool RequestHasUnloggable(const ::RPC_Request& request) {
  return request.has_encrypted_extensions();
}

::RPC_Response LoggableResponse(const ::RPC_Response& response) {
  ::RPC_Response copy = response;
  copy.clear_response_extensions();
  copy.clear_privacy_context();
  // mutable_stream_header would create a missing header, so the test keeps an absent one absent.
  if (copy.has_stream_header()) {
    *copy.mutable_stream_header() = LoggableStreamHeader(copy.stream_header());
  }
  return copy;
}

::rpc::StreamHeader LoggableStreamHeader(const ::rpc::StreamHeader& header) {
  ::rpc::StreamHeader copy = header;
  copy.clear_privacy_context();
  return copy;
}

}  // namespace qcm::net::rpc::wire
