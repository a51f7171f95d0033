// Test support: begins start-up once in a test process, so that sinks which
// drop lines logged before start-up (the tool's catalog sink) take them.
#ifndef QCM_BASE_KORVANE_KORVANE_TESTING_H_
#define QCM_BASE_KORVANE_KORVANE_TESTING_H_

#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"

namespace qcm::base::korvane {

// Runs Init with an empty command line, once per process.
inline void BeginStartupForTest() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (StartupBegun()) return;
    flag::SetOSArgs({"test"});
    Init();
  });
}

}  // namespace qcm::base::korvane

#endif  // QCM_BASE_KORVANE_KORVANE_TESTING_H_
