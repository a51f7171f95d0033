// Registration of the safe-HTML wire types (webutil/html/types/proto/
// html.proto): the generated code adds the file to the process-wide
// registry; this builds its descriptor at start-up, after the files it
// imports, so that a schema missing from the binary ends the start.
#ifndef QCM_WEBUTIL_HTML_TYPES_PROTO_SCHEMAS_H_
#define QCM_WEBUTIL_HTML_TYPES_PROTO_SCHEMAS_H_

namespace qcm::webutil::html::types::proto {

// Panics when the schema is not linked. Idempotent and thread-safe.
void RegisterHtmlTypesSchemas();

}  // namespace qcm::webutil::html::types::proto

#endif  // QCM_WEBUTIL_HTML_TYPES_PROTO_SCHEMAS_H_
