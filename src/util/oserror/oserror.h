// System-call errors in the one form every message of the tools uses: the
// operation, the path, then the system's text in lower case, as
// "open /a/b: no such file or directory".
#ifndef QCM_UTIL_OSERROR_OSERROR_H_
#define QCM_UTIL_OSERROR_OSERROR_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::util::oserror {

// The text of errno value `err`, its first letter in lower case.
std::string Text(int err);

// "<op> <path>: <Text(err)>"; without the path (and its blank) when `path`
// is empty.
Status New(std::string_view op, std::string_view path, int err);

}  // namespace qcm::util::oserror

#endif  // QCM_UTIL_OSERROR_OSERROR_H_
