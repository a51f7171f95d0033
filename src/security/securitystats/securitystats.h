// Security statistics that a caller may attach to an RPC.
#ifndef QCM_SECURITY_SECURITYSTATS_SECURITYSTATS_H_
#define QCM_SECURITY_SECURITYSTATS_SECURITYSTATS_H_

#include <cstdint>

namespace qcm::security::securitystats {

struct Stats {
  int64_t scope = 0;
  int64_t source = 0;
  int64_t cred_type = 0;
};

}  // namespace qcm::security::securitystats

#endif  // QCM_SECURITY_SECURITYSTATS_SECURITYSTATS_H_
