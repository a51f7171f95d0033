// Registration of the RPC security schemas: production-authentication
// identities, levels, traffic keys, handshake options and instance
// information; cross-universe notarization and the multi-hop integrity
// signature; RPC permissions, restriction usage reports and the client's
// server-authorization policy; the security-policy error payloads.
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so that a missing schema ends the start rather than a later
// lookup by name. The extensions of AuthenticatedOptions and InstanceInfo
// are named by no code: the registry finds them when their extendee is
// parsed.
#ifndef QCM_SECURITY_PELRA_L2_PROTO_SCHEMAS_H_
#define QCM_SECURITY_PELRA_L2_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::security::pelra::l2::proto {

// The RPC security schema files in registration order: every file after the
// files it imports. The credential schemas they import (principal, end-user
// token) are registered before them.
std::span<const char* const> WireSecuritySchemaFiles();

// Builds the descriptor of every RPC security schema file, in the order of
// WireSecuritySchemaFiles. Panics when one is not linked into the binary.
// Idempotent and thread-safe.
void RegisterWireSecuritySchemas();

}  // namespace qcm::security::pelra::l2::proto

#endif  // QCM_SECURITY_PELRA_L2_PROTO_SCHEMAS_H_
