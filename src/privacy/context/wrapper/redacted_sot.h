// The source-of-truth mappings as the redacted view of a privacy context
// shows them: the identities' compliance controls and location restrictions
// without the identifiers themselves.
#ifndef QCM_PRIVACY_CONTEXT_WRAPPER_REDACTED_SOT_H_
#define QCM_PRIVACY_CONTEXT_WRAPPER_REDACTED_SOT_H_

#include <optional>

#include "privacy/ptoken/public/core/sot_mappings.pb.h"

namespace qcm::privacy::context::wrapper {

// Returns a deep copy of `mappings` with the account ids, customer ids,
// cookie ids and the visitor id cleared (unset), everything else kept; or
// nothing when there was no identity to clear (no account, customer or
// cookie entry and no visitor), even if the mappings hold ads, matter or
// anonymous-entity parts. `mappings` is never changed. Pure; thread-safe as
// long as nobody writes `mappings` meanwhile.
std::optional<::ptoken::SotMappings> RedactedSot(
    const ::ptoken::SotMappings& mappings);

}  // namespace qcm::privacy::context::wrapper

#endif  // QCM_PRIVACY_CONTEXT_WRAPPER_REDACTED_SOT_H_
