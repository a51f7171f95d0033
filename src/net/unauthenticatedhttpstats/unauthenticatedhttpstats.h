// The outcomes of the check of unauthenticated HTTP requests and their
// names. The check itself is not part of this program.
#ifndef QCM_NET_UNAUTHENTICATEDHTTPSTATS_UNAUTHENTICATEDHTTPSTATS_H_
#define QCM_NET_UNAUTHENTICATEDHTTPSTATS_UNAUTHENTICATEDHTTPSTATS_H_

#include <string>

namespace qcm::net::unauthenticatedhttpstats {

enum class Verdict : int {
  kAllowed = 0,
  kDisallowed = 1,
  kBlocked = 2,
};

// "allowed", "disallowed", "blocked"; "" for any other value.
std::string VerdictName(Verdict v);

// Builds the name table; idempotent.
void RegisterUnauthenticatedhttpstats();

}  // namespace qcm::net::unauthenticatedhttpstats

#endif  // QCM_NET_UNAUTHENTICATEDHTTPSTATS_UNAUTHENTICATEDHTTPSTATS_H_
