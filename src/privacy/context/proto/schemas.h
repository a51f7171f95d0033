// Registration of the privacy-context schemas: the privacy context with its
// trace snapshot, identifier and attribute-setter record, the data-governance
// attributes of a request, the request's own privacy attributes with their
// enums, logical policies and privacy token, the source-of-truth mappings and
// the delta trace record; the default-configuration schemas (break-glass
// permissions, the process-wide defaults and their trace record, a job's
// data-protection attributes and its technical labels).
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so that a missing schema ends the start rather than a later
// lookup by name.
#ifndef QCM_PRIVACY_CONTEXT_PROTO_SCHEMAS_H_
#define QCM_PRIVACY_CONTEXT_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::privacy::context::proto {

// The privacy-context schema files in registration order: every file after
// the files it imports.
std::span<const char* const> PrivacyContextSchemaFiles();

// Builds the descriptor of every file of PrivacyContextSchemaFiles, in that
// order. Panics when one is not linked into the binary. Idempotent and
// thread-safe.
void RegisterPrivacyContextSchemas();

}  // namespace qcm::privacy::context::proto

#endif  // QCM_PRIVACY_CONTEXT_PROTO_SCHEMAS_H_
