// The flag -rpc_security_policy_ignored_services: the services that the RPC
// security policy leaves alone. Declared so that the command line accepts
// it and the listings show it; this program never reads it.
#ifndef QCM_SECURITY_CONTEXT_IGNOREDSERVICES_IGNOREDSERVICES_H_
#define QCM_SECURITY_CONTEXT_IGNOREDSERVICES_IGNOREDSERVICES_H_

namespace qcm::security::context::ignoredservices {

// Declares the flag on the process flag set; idempotent.
void RegisterIgnoredservices();

}  // namespace qcm::security::context::ignoredservices

#endif  // QCM_SECURITY_CONTEXT_IGNOREDSERVICES_IGNOREDSERVICES_H_
