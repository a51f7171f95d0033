// Start-up check of a package's schema files: the generated code adds each
// file to the process-wide registry, and asking for a file builds its
// descriptors after the files it imports. A package that registers schemas
// calls RequireLinked from its RegisterX, so that a schema missing from the
// binary ends the start rather than a later lookup by name.
#ifndef QCM_NET_PROTO2_LINKEDSCHEMAS_LINKEDSCHEMAS_H_
#define QCM_NET_PROTO2_LINKEDSCHEMAS_LINKEDSCHEMAS_H_

#include <span>
#include <string_view>

namespace qcm::net::proto2::linkedschemas {

// Builds the descriptors of `files` (registered paths) in their order.
// Panics with "<owner>: schema not linked: <file>" at the first file that no
// linked schema registered. Thread-safe.
void RequireLinked(std::string_view owner, std::span<const char* const> files);

}  // namespace qcm::net::proto2::linkedschemas

#endif  // QCM_NET_PROTO2_LINKEDSCHEMAS_LINKEDSCHEMAS_H_
