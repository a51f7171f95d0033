// The plain standard-error logger: one line per call, behind the local date
// and time ("2006/01/02 15:04:05 "), outside the leveled log. A few messages
// that must reach standard error whatever the log settings use it (the
// status-file writer's failures, the second-Init report).
//
// Thread-safe: each line is written with one write.
#ifndef QCM_BASE_STDLOG_STDLOG_H_
#define QCM_BASE_STDLOG_STDLOG_H_

#include <string_view>

namespace qcm::base::stdlog {

// Writes the date-and-time prefix, `text` and, unless `text` already ends
// with one, a line feed on standard error.
void Print(std::string_view text);

}  // namespace qcm::base::stdlog

#endif  // QCM_BASE_STDLOG_STDLOG_H_
