// Lexical path helpers for slash-separated paths (no file system access).
#ifndef QCM_UTIL_PATH_PATH_H_
#define QCM_UTIL_PATH_PATH_H_

#include <string>
#include <string_view>

namespace qcm::util::path {

// The shortest path equivalent to `p` by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." eats the element before it (and
// vanishes at the root); an empty result is ".".
std::string Clean(std::string_view p);

// `a` and `b` joined with "/" and cleaned; an empty element is skipped, and
// two empty elements give "".
std::string Join(std::string_view a, std::string_view b);

}  // namespace qcm::util::path

#endif  // QCM_UTIL_PATH_PATH_H_
