// The sibling decrypter's key-access package. In this program only its
// package initialisation runs: it sets the three function values below, which
// nothing here calls.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_VESTRA_VESTRA_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_VESTRA_VESTRA_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::decrypter::vestra {

// Decoding of standard base64.
extern std::function<StatusOr<std::string>(std::string_view)> DecodeBase64;
// An HTTP POST of `body` with `content_type` to `url`; the answer's body.
extern std::function<StatusOr<std::string>(const std::string& url,
                                           const std::string& content_type,
                                           std::string_view body)>
    HTTPPost;
// An HTTP GET of `url`; the answer's body.
extern std::function<StatusOr<std::string>(const std::string& url)> HTTPGet;

// Sets the three function values; idempotent. Part of the registration list.
void RegisterVestra();

}  // namespace qcm::apps::security::cse::decrypter::vestra

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_VESTRA_VESTRA_H_
