// Helpers for processes run as tasks by the cluster manager's node agent.
// So far: the task status file, which the agent shows to operators.
//
// Thread-safe: SetStatus calls are serialised by the package's status lock.
#ifndef QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_
#define QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_

#include <string_view>

namespace qcm::dravik::dravikletlib {

// Installs SetStatus as the task-status hook (base/taskstatus); idempotent.
void RegisterDravikletlib();

// Writes `text` whole to "STATUS" in the directory named by
// KORVANE_STATUS_DIR, through "STATUS.new" and a rename, so a reader sees the
// old or the new status whole. Does nothing when the variable is unset or
// empty. A text over 2048 bytes draws a warning (the agent truncates it).
// Failures are written on standard error; nothing is returned.
void SetStatus(std::string_view text);

}  // namespace qcm::dravik::dravikletlib

#endif  // QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_
