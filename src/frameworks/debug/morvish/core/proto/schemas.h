// Registration of the debug-log entry schemas: data identifiers and their
// kinds, labels, severities, source locations, the tracing state, the
// request token extension, tracer metadata, the legacy request metadata,
// the trace owner, the request metadata and the debug-log entry.
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so a schema missing from the binary ends the start.
#ifndef QCM_FRAMEWORKS_DEBUG_MORVISH_CORE_PROTO_SCHEMAS_H_
#define QCM_FRAMEWORKS_DEBUG_MORVISH_CORE_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::frameworks::debug::morvish::core::proto {

// The debug-log schema files in registration order.
std::span<const char* const> MorvishSchemaFiles();

// Builds every file of MorvishSchemaFiles in order; panics when one is not
// linked. Idempotent and thread-safe.
void RegisterMorvishSchemas();

}  // namespace qcm::frameworks::debug::morvish::core::proto

#endif  // QCM_FRAMEWORKS_DEBUG_MORVISH_CORE_PROTO_SCHEMAS_H_
