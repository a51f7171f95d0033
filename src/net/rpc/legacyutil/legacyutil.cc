/*
 * Maps three message descriptors to a number by comparing pointers, so identically shaped types
 * with separate descriptors count as different.
 */
#include "net/rpc/legacyutil/legacyutil.h"

namespace qcm::net::rpc::legacyutil {

StreamType GetStreamType(const google::protobuf::Descriptor* stream,
                         const google::protobuf::Descriptor* result,
                         const google::protobuf::Descriptor* mixed_result) {
  if (mixed_result == nullptr) return 5;
  if (result == nullptr) return 0;
  const bool empty_result = result->field_count() == 0;
  if (stream == nullptr) {
    if (result == mixed_result) return 3;
    return empty_result ? 2 : 5;
  }
  // Tested before the mixed-result comparison, so three equal descriptors give 3 rather than 5.
  if (stream == result) return 3;
  if (stream != mixed_result) return 4;
  return empty_result ? 2 : 5;
}

}  // namespace qcm::net::rpc::legacyutil
