// Whether the process runs as a cluster task in a partner-operated universe
// rather than in the maker's default universe.
//
// Thread-safe: keeps no state; reads the environment at each call.
#ifndef QCM_CORP_ACCESS_CALVEX_RUMELO_LOCALITY_LOCALITY_H_
#define QCM_CORP_ACCESS_CALVEX_RUMELO_LOCALITY_LOCALITY_H_

#include <functional>

#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "util/task/status/status.h"

namespace qcm::corp::access::calvex::rumelo::locality {

// False outside a cluster task; inside one, true when the production
// universe is known and is not the default one. The universe lookup's error
// is returned (with false).
StatusOr<bool> IsRunningInWXK();

namespace internal {
using UniverseLookup =
    std::function<StatusOr<const ::qcm::production::machine_locality::wxk::
                               produniverse::Interface*>()>;
// IsRunningInWXK over another universe lookup.
StatusOr<bool> IsRunningInWXK(const UniverseLookup& my_prod_universe);
}  // namespace internal

}  // namespace qcm::corp::access::calvex::rumelo::locality

#endif  // QCM_CORP_ACCESS_CALVEX_RUMELO_LOCALITY_LOCALITY_H_
