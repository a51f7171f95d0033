// Domain name conversion to ASCII for mailbox addresses (UTS #46 with
// transitional processing, strict STD3 host names, hyphen checks).
//
// Non-ASCII labels and "xn--" labels are mapped and checked by libidn2;
// the letter-digit-hyphen rule and the hyphen positions are checked here on
// every resulting label. A violation is reported, never repaired: nothing is
// deleted from the name. Thread-safe.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_IDNA_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_IDNA_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::decrypter::quilvexcse {

// The ASCII form of `domain` (labels joined by "."; ASCII letters lowered,
// non-ASCII labels in "xn--" form), and the first problem found. On a problem
// the result still holds every label: converted where conversion worked,
// otherwise as given (ASCII letters lowered).
std::string ToASCII(std::string_view domain, Status* err);

// `s` with every code point replaced by its simple lower-case mapping;
// bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace qcm::apps::security::cse::decrypter::quilvexcse

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_IDNA_H_
