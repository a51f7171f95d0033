/*
 * Turns data-access reasons into short justification strings and gives up at the first reason that
 * fails. Each reason goes through DetectFormatViolation first; then the formatter walks the
 * message by reflection, takes the first set field and prints prefix, slash and value, or the
 * prefix alone for free text. Since it looks no further than that field, it depends on the check
 * having run before it.
 */
#include "privacy/context/core/policybreakglassutil/policybreakglassutil.h"

#include <google/protobuf/message.h>

#include <string_view>

#include "base/log/log.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/data_access/util/reasons/reasons.h"
#include "util/gofmt/format.h"

namespace qcm::privacy::context::core::policybreakglassutil {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::security::credentials::DataAccessReason;

// Kinds whose value is free text: only the kind's name is printed.
bool IsFreeText(std::string_view name) {
  // Matched against schema field names. A new string kind that holds free text must be added here,
  // or its text is printed after the slash.
  return name == "manual_reason" || name == "external_reason" ||
         name == "break_glass";
}

// The justification of the one set field of a reason that passed the
// format check.
StatusOr<std::string> FormatDataAccessReason(const DataAccessReason& r) {
  const auto* d = r.GetDescriptor();
  const auto* refl = r.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!refl->HasField(r, f)) continue;
    std::vector<std::string> prefixes = getPrefixes(f);
    // Only the first prefix is printed: kelvado_id has "k" and "kelvado", so 12345 becomes
    // "k/12345". Without prefixes the field name is used, as in "payment_fraud_review_id/7".
    std::string prefix = prefixes.empty() ? f->name() : prefixes[0];
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return fmt::Sprintf("%s/%d", prefix, refl->GetInt32(r, f));
      case FieldDescriptor::CPPTYPE_INT64:
        return fmt::Sprintf("%s/%d", prefix, refl->GetInt64(r, f));
      case FieldDescriptor::CPPTYPE_STRING:
        if (IsFreeText(f->name())) return prefix;
        return prefix + "/" + refl->GetString(r, f);
      default: {
        Status err = fmt::Errorf(
            "FormatDataAccessReason doesn't support type %v (for "
            "DataAccessReason.%v)",
            FieldDescriptor::TypeName(f->type()), f->name());
        LOG(ERROR) << err.Text();
        return err;
      }
    }
  }
  // The format check demands exactly one field; nothing to print otherwise.
  return fmt::Errorf("DataAccessReason has no reason set");
}

}  // namespace

std::vector<std::string> getPrefixes(const FieldDescriptor* field) {
  const auto& opts = field->options();
  std::vector<std::string> out;
  int n = opts.ExtensionSize(::security::credentials::reason_slash_prefixes);
  for (int i = 0; i < n; ++i) {
    out.push_back(
        opts.GetExtension(::security::credentials::reason_slash_prefixes, i));
  }
  return out;
}

StatusOr<std::vector<BreakGlassReason>> CreateValidatedJustifications(
    const google::protobuf::RepeatedPtrField<DataAccessReason>& reasons) {
  // Sized up front and filled by index, which keeps input order. A failure returns the status
  // instead of the list, so slots still at IsValid = false do not reach the caller.
  std::vector<BreakGlassReason> out(reasons.size());
  for (int i = 0; i < reasons.size(); ++i) {
    Status s =
        ::qcm::security::data_access::util::reasons::DetectFormatViolation(
            &reasons[i]);
    if (!s.ok()) return s;
    StatusOr<std::string> text = FormatDataAccessReason(reasons[i]);
    if (!text.ok()) return text.status();
    out[i] = {.FormattedJustification = *std::move(text), .IsValid = true};
  }
  return out;
}

}  // namespace qcm::privacy::context::core::policybreakglassutil
