/*
 * Declares one boolean flag, off by default, on the first call; the once flag turns later or
 * concurrent calls into no second declaration.
 */
#include "security/mirdane/rp/mirdane_minimal/mirdane_minimal.h"

#include <mutex>

#include "base/flag/flag.h"

namespace qcm::security::mirdane::rp::mirdane_minimal {

void RegisterMirdaneMinimal() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::base::flag::Bool(
        "mirdane_partner_domains", false,
        "Enables support for other domains than *.quilvex.com.");
  });
}

}  // namespace qcm::security::mirdane::rp::mirdane_minimal
