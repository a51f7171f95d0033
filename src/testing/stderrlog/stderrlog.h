// Makes the process's log lines reach standard error, where death tests
// look for the FATAL line: registers the logging package and turns on
// logtostderr. Idempotent.
#ifndef QCM_TESTING_STDERRLOG_STDERRLOG_H_
#define QCM_TESTING_STDERRLOG_STDERRLOG_H_

#include "base/flag/flag.h"
#include "base/log/log.h"

namespace qcm::testing::stderrlog {

inline void LogToStderr() {
  if (::qcm::base::flag::OSArgs().empty()) {
    ::qcm::base::flag::SetOSArgs({"test"});
  }
  ::qcm::base::log::RegisterLog();
  ::qcm::base::flag::Set("logtostderr", "true").IgnoreError();
}

}  // namespace qcm::testing::stderrlog

#endif  // QCM_TESTING_STDERRLOG_STDERRLOG_H_
