// Normalization of bare mailbox addresses: the one spelling of an owner's
// address that names the owner's mailbox everywhere (the user the mail
// service client acts as, the key of every per-user cache and quota, the
// owner's dump directory).
//
// Pure apart from a warning line; thread-safe.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_QUILVEXCSE_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_QUILVEXCSE_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::decrypter::quilvexcse {

// The normalized form of `address`: the local part unquoted and in lower
// case, "@", and the domain in lower-case ASCII ("xn--" form for non-ASCII
// labels). An address without "@" or ending in a double quote is all local
// part; one ending in "@" gives the local part alone. Never fails: a domain
// that does not convert cleanly is logged as catalog warning 504 and used as
// converted, with nothing removed from it.
std::string NormalizeAddr(std::string_view address);

namespace internal {

// A local part without its quoting: unchanged unless it starts with a double
// quote; then the bytes after it with blanks and control bytes dropped,
// backslashes dropped (the next byte kept whatever it is) and a final double
// quote dropped.
std::string Unquote(std::string_view local);

// The domain part in its ASCII form: a "[IPv6:...]" or "[...]" literal
// without its brackets and tag (the last byte dropped whatever it is);
// otherwise the text before its first ":" converted to ASCII, with the
// conversion's problem in `err`.
std::string Domain(std::string_view domain, Status* err);

}  // namespace internal
}  // namespace qcm::apps::security::cse::decrypter::quilvexcse

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_QUILVEXCSE_QUILVEXCSE_H_
