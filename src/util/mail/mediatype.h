// RFC 2045 media types with RFC 2231 parameter extensions, as used in
// Content-Type and Content-Disposition fields.
#ifndef QCM_UTIL_MAIL_MEDIATYPE_H_
#define QCM_UTIL_MAIL_MEDIATYPE_H_

#include <map>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::util::mail {

struct MediaType {
  // The type ("text/plain", or a lone token such as "attachment") in lower
  // case.
  std::string type;
  // Parameters by lower-case name. RFC 2231 continuations (name*0, name*1)
  // are joined and name* / name*0* values decoded from utf-8 or us-ascii;
  // a value in another charset is left out.
  std::map<std::string, std::string> params;
};

// Parses a media type with its parameters. Errors: "mime: no media type",
// "mime: expected slash after first token", "mime: expected token after
// slash", "mime: unexpected content after media subtype", "mime: invalid
// media parameter" (a trailing lone ";" is allowed), "mime: duplicate
// parameter name" (repeats with the same value are allowed).
StatusOr<MediaType> ParseMediaType(std::string_view v);

// Formats a media type and its parameters: the type in lower case, then for
// each parameter in ascending name order "; name=value" with the name in
// lower case and the value written as a token, a quoted string, or, when it
// holds bytes outside printable ASCII, RFC 2231 "name*=utf-8''%XX" form.
// Returns "" when the type or a parameter name is not a token.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_MEDIATYPE_H_
