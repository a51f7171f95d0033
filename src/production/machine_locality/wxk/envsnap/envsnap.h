// The environment's override of the production universe, read once when the
// package registers.
//
// Thread-safe: written once at registration, only read afterwards.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_WXK_ENVSNAP_ENVSNAP_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_WXK_ENVSNAP_ENVSNAP_H_

#include <optional>
#include <string>

namespace qcm::production::machine_locality::wxk::envsnap {

inline constexpr char kProdUniverseOverrideEnv[] =
    "MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE";

// Reads MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE; idempotent.
void RegisterEnvsnap();

// The override's value; nullopt when the variable was not set (an empty
// value counts as set).
const std::optional<std::string>& ProdUniverseOverride();

namespace internal {
// Reads the variable again (tests).
void RereadForTest();
}  // namespace internal

}  // namespace qcm::production::machine_locality::wxk::envsnap

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_WXK_ENVSNAP_ENVSNAP_H_
