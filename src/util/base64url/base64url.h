// base64url (RFC 4648, section 5): the URL- and file-name-safe alphabet.
#ifndef QCM_UTIL_BASE64URL_BASE64URL_H_
#define QCM_UTIL_BASE64URL_BASE64URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace qcm::util::base64url {

// The encoding of `in`, with "=" padding to a multiple of four characters
// when `pad` is set, without it otherwise (as JWTs and the mail API use it).
std::string Encode(std::string_view in, bool pad = false);

// The bytes of `in`, which may or may not carry its padding; nullopt when it
// holds a character outside the alphabet or has an impossible length.
std::optional<std::string> Decode(std::string_view in);

}  // namespace qcm::util::base64url

#endif  // QCM_UTIL_BASE64URL_BASE64URL_H_
