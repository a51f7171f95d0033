#include "security/data_access/util/reasons/reasons.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <re2/re2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/proto2/protodeps/protodeps.h"
#include "security/credentials/proto/justification.pb.h"
#include "util/gofmt/format.h"

namespace qcm::security::data_access::util::reasons {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::security::credentials::DataAccessReason;
using Validator = ::security::credentials::DataAccessReasonFormatValidator;

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// its first byte begins none (a stray continuation byte, a truncated or
// overlong form, a surrogate, a value above U+10FFFF).
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80,
                        unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80,
                        hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80,
                        hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// `s` with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD. The engine works on UTF-8 and would let no character class match
// such a byte; a reason's text is read as UTF-8 the way everything else reads
// it, one replacement character per bad byte.
std::string WithValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

StatusOr<const Validator*> GetValidator(const FieldDescriptor* field) {
  const auto& options = field->options();
  if (!options.HasExtension(::security::credentials::reason_format_validator)) {
    return fmt::Errorf("field %q has no validator: proto: missing extension",
                       field->name());
  }
  return &options.GetExtension(
      ::security::credentials::reason_format_validator);
}

Status ValidateInt(int64_t value, const Validator& v) {
  if (!v.regex().empty())
    return fmt::Errorf("unexpected `regex` for int reason");
  if (v.has_min_value() && value < v.min_value().value()) {
    return fmt::Errorf("value %d < lower limit %d", value,
                       v.min_value().value());
  }
  if (v.has_max_value() && value > v.max_value().value()) {
    return fmt::Errorf("value %d > upper limit %d", value,
                       v.max_value().value());
  }
  return OkStatus();
}

Status ValidateString(const std::string& text, const Validator& v) {
  if (v.has_min_value())
    return fmt::Errorf("unexpected `min_value` for string reason");
  if (v.has_max_value())
    return fmt::Errorf("unexpected `max_value` for string reason");
  if (v.regex().empty()) return fmt::Errorf("empty regex for string field");
  // Compiled afresh on every call: the pattern lives in the schema, not here.
  // Quiet: a bad pattern is this function's error to return, not a log line.
  const RE2 re(v.regex(), RE2::Quiet);
  if (!re.ok())
    return fmt::Errorf("regex %q didn't compile: %v", v.regex(), re.error());
  if (!RE2::PartialMatch(WithValidUtf8(text), re)) {
    return fmt::Errorf("value %q does not match regex %q", text, v.regex());
  }
  return OkStatus();
}

Status ValidateReason(const ::google::protobuf::Message& reason,
                      const FieldDescriptor* field, const Validator& v) {
  const auto* refl = reason.GetReflection();
  // A list has no single value to check; it gets the kind error.
  if (!field->is_repeated()) {
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT64:
        return ValidateInt(refl->GetInt64(reason, field), v);
      case FieldDescriptor::TYPE_INT32:
        return ValidateInt(refl->GetInt32(reason, field), v);
      case FieldDescriptor::TYPE_STRING:
        return ValidateString(refl->GetString(reason, field), v);
      default:
        break;
    }
  }
  return fmt::Errorf("cannot validate access for field %s of type %s(%d)",
                     field->name(), FieldDescriptor::TypeName(field->type()),
                     static_cast<int>(field->type()));
}

}  // namespace

namespace internal {

Status CheckReason(const ::google::protobuf::Message& r) {
  // ListFields reports the set member of the oneof, a zero value included;
  // unknown fields are not fields.
  std::vector<const FieldDescriptor*> fields;
  r.GetReflection()->ListFields(r, &fields);
  for (const FieldDescriptor* field : fields) {
    ASSIGN_OR_RETURN(const Validator* v, GetValidator(field));
    RETURN_IF_ERROR(ValidateReason(r, field, *v));
  }
  if (fields.size() != 1) {
    return fmt::Errorf("DataAccessReason has %d reasons (expected 1) for %v",
                       fields.size(), r.ShortDebugString());
  }
  return OkStatus();
}

}  // namespace internal

Status DetectFormatViolation(const DataAccessReason* reason) {
  return internal::CheckReason(
      reason != nullptr ? *reason : DataAccessReason::default_instance());
}

void RegisterReasons() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char* kFiles[] = {
        "security/credentials/proto/justification.proto",
        "security/credentials/proto/authenticator.proto"};
    ::qcm::net::proto2::protodeps::MustBuildFiles(
        "security/data_access/util/reasons", kFiles);
  });
}

}  // namespace qcm::security::data_access::util::reasons
