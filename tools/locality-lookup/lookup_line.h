// The parts of locality-lookup that tests call directly.
#ifndef QCM_TOOLS_LOCALITY_LOOKUP_LOOKUP_LINE_H_
#define QCM_TOOLS_LOCALITY_LOOKUP_LOOKUP_LINE_H_

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "production/machine_locality/lib/machinelocality/machinelocality.h"

namespace qcm::tools {

// A kind from its name in any case, or from its decimal number (any number:
// the lookup refuses those that name no kind). A text that is neither gives
// the name's error.
inline StatusOr<production::machine_locality::lib::machinelocality::Kind>
ParseKind(std::string_view text) {
  namespace ml = production::machine_locality::lib::machinelocality;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 9 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return static_cast<ml::Kind>(negative ? -n : n);
  }
  return ml::KindForString(text);
}

// The printed answer: the value's one-line text form, or "error: " and the
// error's text.
inline std::string LookupLine(
    const StatusOr<std::optional<
        production::machine_locality::lib::machinelocality::Value>>& v) {
  if (!v.ok()) return "error: " + v.status().Text();
  return v->has_value() ? (*v)->ShortDebugString() : "";
}

}  // namespace qcm::tools

#endif  // QCM_TOOLS_LOCALITY_LOOKUP_LOOKUP_LINE_H_
