// New privacy-context identifiers.
#ifndef QCM_PRIVACY_CONTEXT_ID_PRIVACYCONTEXTID_PRIVACYCONTEXTID_H_
#define QCM_PRIVACY_CONTEXT_ID_PRIVACYCONTEXTID_PRIVACYCONTEXTID_H_

#include "privacy/context/proto/privacy_context_id.pb.h"

namespace qcm::privacy::context::id::privacycontextid {

// A new identifier: rand_lo and rand_hi are two independent draws of the
// process-wide pseudo-random generator (not a cryptographic one; an
// identifier names a request's context, it guards nothing), the deprecated
// quarter_hours_since_epoch unset. Thread-safe.
::privacy::context::PrivacyContextId New();

}  // namespace qcm::privacy::context::id::privacycontextid

#endif  // QCM_PRIVACY_CONTEXT_ID_PRIVACYCONTEXTID_PRIVACYCONTEXTID_H_
