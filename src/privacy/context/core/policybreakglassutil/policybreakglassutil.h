// Break-glass justifications: the data-access reasons of a break-glass
// permission, each checked against its kind's format rule and turned into a
// short printable justification ("k/12345", "cases/1-1234567890123").
// Free-text kinds print as their bare name so their text never leaves the
// reason.
//
// Thread-safe: reads only its arguments and the immutable schema.
#ifndef QCM_PRIVACY_CONTEXT_CORE_POLICYBREAKGLASSUTIL_POLICYBREAKGLASSUTIL_H_
#define QCM_PRIVACY_CONTEXT_CORE_POLICYBREAKGLASSUTIL_POLICYBREAKGLASSUTIL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

#include "security/credentials/proto/authenticator.pb.h"
#include "util/task/status/status.h"

namespace qcm::privacy::context::core::policybreakglassutil {

// One validated justification.
struct BreakGlassReason {
  std::string FormattedJustification;
  bool IsValid = false;
};

// One justification per reason, in input order. Errors: the first reason
// that fails DetectFormatViolation returns that error unchanged and no list;
// a set field of a kind that cannot be printed returns
// "FormatDataAccessReason doesn't support type %v (for DataAccessReason.%v)"
// (also logged at ERROR).
StatusOr<std::vector<BreakGlassReason>> CreateValidatedJustifications(
    const google::protobuf::RepeatedPtrField<
        ::security::credentials::DataAccessReason>& reasons);

// The field's reason_slash_prefixes option, empty when absent.
std::vector<std::string> getPrefixes(
    const google::protobuf::FieldDescriptor* field);

}  // namespace qcm::privacy::context::core::policybreakglassutil

#endif  // QCM_PRIVACY_CONTEXT_CORE_POLICYBREAKGLASSUTIL_POLICYBREAKGLASSUTIL_H_
