// Registration of the RPC wire schemas: the comparison options, the stream
// header, the tag-context header, load-balancing feedback, the security-level
// payload, the request and response headers with the connection's
// authentication, security header, channel options, binary-log record and
// connection failure status, and the privacy monitoring record built from
// those headers.
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so that a missing schema ends the start rather than a later
// lookup by name.
#ifndef QCM_NET_RPC_WIRE_SCHEMAS_H_
#define QCM_NET_RPC_WIRE_SCHEMAS_H_

#include <span>

namespace qcm::net::rpc::wire {

// The RPC wire schema files in registration order: every file after the
// files it imports. Their other imports (tracing, privacy context, wire
// security, status) are registered by their own packages.
std::span<const char* const> WireHeaderSchemaFiles();

// Builds the descriptor of every RPC wire schema file, in the order of
// WireHeaderSchemaFiles. Panics when one is not linked into the binary.
// Idempotent and thread-safe.
void RegisterWireHeaderSchemas();

}  // namespace qcm::net::rpc::wire

#endif  // QCM_NET_RPC_WIRE_SCHEMAS_H_
