// Cluster-name validation.
//
// Thread-safe: a pure function.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_VALIDATION_VALIDATION_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_VALIDATION_VALIDATION_H_

#include <string_view>

namespace qcm::production::machine_locality::lib::validation {

// True for a cluster name: 2 or 6-10 ASCII letters; a prefix "xx" always;
// one of the fleet's two-letter prefixes only in a 6-10 letter name; any
// other prefix only as a two-letter name.
bool IsValidClusterName(std::string_view name);

}  // namespace qcm::production::machine_locality::lib::validation

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_VALIDATION_VALIDATION_H_
