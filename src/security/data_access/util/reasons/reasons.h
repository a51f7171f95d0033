// The format check of data-access reasons.
//
// A DataAccessReason holds one reason of one of its kinds. The rule a kind's
// value must follow is not in code: it travels as the kind's field option
// `reason_format_validator` (a pattern for a text reason, bounds for an
// integer reason) in the registered schema, and the check reads it from the
// field's descriptor on every call.
//
// Thread-safe: the check reads only its argument and the immutable schema.
#ifndef QCM_SECURITY_DATA_ACCESS_UTIL_REASONS_REASONS_H_
#define QCM_SECURITY_DATA_ACCESS_UTIL_REASONS_REASONS_H_

#include <google/protobuf/message.h>

#include "security/credentials/proto/authenticator.pb.h"
#include "util/task/status/status.h"

namespace qcm::security::data_access::util::reasons {

// Checks the set fields of `reason` against their validators, then demands
// that exactly one field is set. A null `reason` counts as one with no field
// set. Content under field numbers the schema does not know is not a field.
//
// Errors (exact texts; %q quotes with backslash escapes):
//   "field %q has no validator: proto: missing extension"
//   "cannot validate access for field %s of type %s(%d)"
//   "unexpected `regex` for int reason"
//   "value %d < lower limit %d", "value %d > upper limit %d"
//   "unexpected `min_value` for string reason",
//   "unexpected `max_value` for string reason"
//   "empty regex for string field"
//   "regex %q didn't compile: %v"
//   "value %q does not match regex %q"
//   "DataAccessReason has %d reasons (expected 1) for %v" (the count, then
//   the reason's one-line text form)
// The first failing field's format error wins over the count. Never logs.
Status DetectFormatViolation(
    const ::security::credentials::DataAccessReason* reason);

namespace internal {
// The check of DetectFormatViolation on any message whose fields carry
// validator options (tests use schemas with validators the reason schema
// never has).
Status CheckReason(const google::protobuf::Message& reason);
}  // namespace internal

// Builds the reason schemas in the process's schema registry, each file
// after the files it imports, so that a binary that failed to link them
// stops at start-up rather than at the first check. Idempotent.
void RegisterReasons();

}  // namespace qcm::security::data_access::util::reasons

#endif  // QCM_SECURITY_DATA_ACCESS_UTIL_REASONS_REASONS_H_
