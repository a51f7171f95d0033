// Classification of a legacy streaming method by the message types of its
// stream description.
#ifndef QCM_NET_RPC_LEGACYUTIL_LEGACYUTIL_H_
#define QCM_NET_RPC_LEGACYUTIL_LEGACYUTIL_H_

#include <google/protobuf/descriptor.h>

#include <cstdint>

namespace qcm::net::rpc::legacyutil {

// The legacy stream type number, 0 to 5. It has no text form.
using StreamType = int32_t;

// The legacy stream type of a description with these message types (null
// for an absent one): the stream type, the result type and the
// mixed-result type.
StreamType GetStreamType(const google::protobuf::Descriptor* stream,
                         const google::protobuf::Descriptor* result,
                         const google::protobuf::Descriptor* mixed_result);

}  // namespace qcm::net::rpc::legacyutil

#endif  // QCM_NET_RPC_LEGACYUTIL_LEGACYUTIL_H_
