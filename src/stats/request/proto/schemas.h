// Registration of the request-log schemas (stats/request/statsrequest.proto
// and the legacy histogram it imports): the generated code adds the files
// to the process-wide registry; this builds their descriptors at start-up,
// each after the files it imports, so that a schema missing from the
// binary ends the start.
#ifndef QCM_STATS_REQUEST_PROTO_SCHEMAS_H_
#define QCM_STATS_REQUEST_PROTO_SCHEMAS_H_

namespace qcm::stats::request::proto {

// Panics when a schema is not linked. Idempotent and thread-safe.
void RegisterRequestLogSchemas();

}  // namespace qcm::stats::request::proto

#endif  // QCM_STATS_REQUEST_PROTO_SCHEMAS_H_
