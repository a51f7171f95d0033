// Normalization of parsed mail addresses to the bare form that names a
// mailbox owner everywhere. Pure apart from a warning line; thread-safe.
#ifndef QCM_APPS_SECURITY_CSE_ADDRNORM_ADDRNORM_H_
#define QCM_APPS_SECURITY_CSE_ADDRNORM_ADDRNORM_H_

#include <string>
#include <string_view>

#include "util/mail/address.h"

namespace qcm::apps::security::cse::addrnorm {

// The normalized bare form of a parsed address, given its address part (the
// display name plays no part): the address written as an RFC 5322 addr-spec
// (a local part that is not a dot-atom is quoted) and then normalized by
// quilvexcse::NormalizeAddr. Never fails.
std::string Normalize(std::string_view address);
// The same for a parsed address; its display name is dropped.
inline std::string Normalize(const util::mail::Address& address) {
  return Normalize(std::string_view(address.address));
}

// `address` as an addr-spec in angle brackets, split at its last "@" (all
// local part, with an empty domain, when there is none): "<local@domain>",
// the local part kept when it is a dot-atom, otherwise quoted (a double
// quote or backslash escaped, blanks and tabs kept, other control
// characters dropped).
std::string FormatAngleAddr(std::string_view address);

}  // namespace qcm::apps::security::cse::addrnorm

#endif  // QCM_APPS_SECURITY_CSE_ADDRNORM_ADDRNORM_H_
