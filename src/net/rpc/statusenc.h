// How a call's outcome travels in an RPC_Response header: the legacy status
// number plus the error fields, written by the server side (marshalStatus)
// and read back by the client side (unmarshalStatus); and the errors that
// reject messages of another type on legacy streams.
//
// Everything here is a pure function of its arguments; safe from any task.
#ifndef QCM_NET_RPC_STATUSENC_H_
#define QCM_NET_RPC_STATUSENC_H_

#include <string>
#include <string_view>

#include "google/protobuf/message.h"
#include "net/rpc/rpc.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// The legacy status of a non-final streaming response without error.
inline constexpr int32_t kLegacyStreamingOK = 1;

// Writes `status` into `resp`. error_code, error_detail, error_payload,
// app_code and status are cleared first; error_space and canonical_code are
// only ever overwritten. An OK `status` (or one of code 0) sets `status` 1
// when `streamingNotFinal`, else nothing. Any given status (code 0
// included) also sets error_detail (when its message is not empty) and
// error_payload (its extensions).
void marshalStatus(::RPC_Response* resp, const Status& status,
                   bool streamingNotFinal);

// The status `resp` carries; OK for success. An error_space naming no
// registered space gives a status of a space known only by that name.
Status unmarshalStatus(const ::RPC_Response& resp);

// The RPC code a legacy status number stands for when a response carries
// no error_code (6, the application error, is not mapped here).
int64_t legacyToRPCCode(int64_t legacy);

// "incompatible legacy stream message", followed by ": " and `text` when
// `text` is not empty.
Status legacyStreamError(std::string_view text);

// OK for a message whose type has fields named both "stream_message" and
// "result_message"; else a legacyStreamError naming the type.
Status mixedResultMessage(const google::protobuf::Message& m);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_STATUSENC_H_
