// The task-status hook: one replaceable process-wide operation that reports
// a text to whatever supervises the process. Its initial value does nothing;
// the cluster-node helpers (dravik/dravikletlib) install their status-file
// writer during registration, before any flag is parsed. The flag package
// calls it with the error text of a failed parse, or "flag: help requested",
// just before the process ends.
//
// Thread-safe: the hook is held atomically.
#ifndef QCM_BASE_TASKSTATUS_TASKSTATUS_H_
#define QCM_BASE_TASKSTATUS_TASKSTATUS_H_

#include <string_view>

namespace qcm::base::taskstatus {

using Hook = void (*)(std::string_view text);

// Replaces the hook; nullptr restores the one that does nothing.
void SetHook(Hook hook);

// Calls the current hook with `text`.
void SetStatus(std::string_view text);

}  // namespace qcm::base::taskstatus

#endif  // QCM_BASE_TASKSTATUS_TASKSTATUS_H_
