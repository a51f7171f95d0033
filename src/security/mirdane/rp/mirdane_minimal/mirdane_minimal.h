// The flag -mirdane_partner_domains: whether corporate sign-on accepts
// domains other than the organisation's own. Declared so that the command
// line accepts it and the listings show it; this program never reads it.
#ifndef QCM_SECURITY_MIRDANE_RP_MIRDANE_MINIMAL_MIRDANE_MINIMAL_H_
#define QCM_SECURITY_MIRDANE_RP_MIRDANE_MINIMAL_MIRDANE_MINIMAL_H_

namespace qcm::security::mirdane::rp::mirdane_minimal {

// Declares the flag on the process flag set; idempotent.
void RegisterMirdaneMinimal();

}  // namespace qcm::security::mirdane::rp::mirdane_minimal

#endif  // QCM_SECURITY_MIRDANE_RP_MIRDANE_MINIMAL_MIRDANE_MINIMAL_H_
