// The flag -rpc_use_rpc_security_policy: whether servers require RPC
// security-policy coverage. Declared so that the command line accepts it and
// the listings show it; this program never reads it.
#ifndef QCM_SECURITY_CONTEXT_PARSING_POLICYFLAGS_POLICYFLAGS_H_
#define QCM_SECURITY_CONTEXT_PARSING_POLICYFLAGS_POLICYFLAGS_H_

namespace qcm::security::context::parsing::policyflags {

// Declares the flag on the process flag set; idempotent.
void RegisterPolicyflags();

}  // namespace qcm::security::context::parsing::policyflags

#endif  // QCM_SECURITY_CONTEXT_PARSING_POLICYFLAGS_POLICYFLAGS_H_
