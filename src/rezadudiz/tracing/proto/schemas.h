// Registration of the tracing schemas: trace records and their channels,
// span links, the trace context, the RPC trace information, the trace-log
// entry metadata, the trace-file configuration, the agent batch, the
// process description and the sampling configuration.
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so that a schema missing from the binary ends the start rather
// than a later lookup by name.
#ifndef QCM_REZADUDIZ_TRACING_PROTO_SCHEMAS_H_
#define QCM_REZADUDIZ_TRACING_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::rezadudiz::tracing::proto {

// The tracing schema files in registration order: every file after the
// files it imports.
std::span<const char* const> TracingSchemaFiles();

// Builds the descriptor of every tracing schema file, in the order of
// TracingSchemaFiles. Panics when one is not linked into the binary.
// Idempotent and thread-safe.
void RegisterTracingSchemas();

}  // namespace qcm::rezadudiz::tracing::proto

#endif  // QCM_REZADUDIZ_TRACING_PROTO_SCHEMAS_H_
