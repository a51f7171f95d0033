/*
 * Reports false outside a cluster task before any universe lookup is made, and inside one negates
 * the lookup's IsKorvane answer; the public overload supplies MyProdUniverse as that lookup.
 */
#include "corp/access/calvex/rumelo/locality/locality.h"

#include "dravik/dravikletlib/dravikletlib.h"
#include "production/machine_locality/lib/self/self.h"

namespace qcm::corp::access::calvex::rumelo::locality {

namespace internal {
StatusOr<bool> IsRunningInWXK(const UniverseLookup& my_prod_universe) {
  if (!::qcm::dravik::dravikletlib::RunByDraviklet()) return false;
  ASSIGN_OR_RETURN(const auto* universe, my_prod_universe());
  // An unknown universe counts as false, not as an error.
  if (universe == nullptr) return false;
  return !universe->IsKorvane();
}
}  // namespace internal

StatusOr<bool> IsRunningInWXK() {
  return internal::IsRunningInWXK(
      ::qcm::production::machine_locality::lib::self::MyProdUniverse);
}

}  // namespace qcm::corp::access::calvex::rumelo::locality
