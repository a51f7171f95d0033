// Copies of RPC wire messages that are safe to log or to keep in the binary
// log: secrets a sender put in them are cleared, whatever the sender listed
// as secret. The connection code logs and records only these copies; the
// messages themselves are never changed.
#ifndef QCM_NET_RPC_WIRE_LOGCOPY_H_
#define QCM_NET_RPC_WIRE_LOGCOPY_H_

#include "net/rpc/rpc.pb.h"

namespace qcm::net::rpc::wire {

// A copy of `options` without the fields whose numbers its
// `sensitive_options` lists, also those this schema does not know (kept as
// unknown fields, which the text form would print), and always without
// `psp_peer_tx_key`, the traffic key.
::RPC_ClientChannelOptions LoggableClientChannelOptions(
    const ::RPC_ClientChannelOptions& options);
::RPC_ServerChannelOptions LoggableServerChannelOptions(
    const ::RPC_ServerChannelOptions& options);

// A copy of `message` without its handshake token.
::RPC_AuthMessage LoggableAuthMessage(const ::RPC_AuthMessage& message);

// The copy of a call's request header that a binary-log entry carries:
// without `encrypted_extensions`, which the reader has decrypted in place.
::RPC_Request LoggableRequest(const ::RPC_Request& request);
// Whether LoggableRequest would take anything out of `request` (when not,
// the request itself may be logged).
bool RequestHasUnloggable(const ::RPC_Request& request);

// The copies of headers that log lines print: without the extensions and
// the privacy context, which may carry end-user credentials.
::RPC_Response LoggableResponse(const ::RPC_Response& response);
::rpc::StreamHeader LoggableStreamHeader(const ::rpc::StreamHeader& header);

}  // namespace qcm::net::rpc::wire

#endif  // QCM_NET_RPC_WIRE_LOGCOPY_H_
