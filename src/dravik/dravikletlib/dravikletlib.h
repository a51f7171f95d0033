// Helpers for processes run as tasks by the cluster manager's node agent:
// the task's description from the agent's environment variables (handle,
// cell, priorities, ports, naming-service paths) and the task status file
// that the agent shows to operators.
//
// Every query reads the environment at the moment of the call; nothing is
// cached. Outside a cluster task (DRAVIK_TASK_HANDLE unset or empty) the
// texts are empty, the numeric queries fail and the port table is empty.
//
// Thread-safe: the queries share no state; SetStatus calls are serialised by
// the package's status lock.
#ifndef QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_
#define QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::dravik::dravikletlib {

// Compiles the task-handle pattern and installs SetStatus as the task-status
// hook (base/taskstatus); idempotent.
void RegisterDravikletlib();

// ---- Plain queries ----

// DRAVIK_TASK_HANDLE.
std::string TaskHandle();
// True when the process runs as a cluster task (TaskHandle is not empty).
bool RunByDraviklet();
// DRAVIK_CELL, DRAVIK_PHYSICAL_CELL, LOCKSERVICE_LOCALITY, DRAVIK_APPCLASS.
std::string DravikCell();
std::string DravikPhysicalCell();
std::string HobrelCell();
std::string AppClass();
// True when DRAVIK_UTS_NS_ENABLED is exactly "true".
bool UtsNsEnabled();

// ---- Numeric queries ----

// DRAVIK_JOB_PRIORITY_WHEN_SCHEDULED and DRAVIK_ALLOC_PRIORITY_WHEN_SCHEDULED
// as signed 32-bit decimals: "string was empty" when unset or empty, else
// the number parser's error ("strconv.ParseInt: parsing "x": invalid
// syntax", "... value out of range").
StatusOr<int32_t> JobPriorityWhenScheduled();
StatusOr<int32_t> AllocPriorityWhenScheduled();
// DRAVIK_JOB_UID as a signed 64-bit decimal; an empty value is the parser's
// syntax error.
StatusOr<int64_t> JobUID();

// ---- Task handle ----

// The parts of a task handle; the optional hexadecimal suffix is dropped.
struct TaskHandleParts {
  int64_t index = 0;
  std::string job;
  std::string user;
  int64_t uid = 0;
};

// The pattern task handles must match: an optional "logs." prefix, index,
// job (which may hold dots), user, uid, and an optional hex suffix.
inline constexpr std::string_view kTaskHandlePattern =
    R"(^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$)";

// Splits `handle` by kTaskHandlePattern with leftmost-first preference: the
// job takes as much as it can, so a digits-only suffix is read as the uid
// and the elements before it shift left. Errors: "dravikletlib: %q does not
// match /%v/", "dravikletlib: bad task ID %q: %v", "dravikletlib: bad UID
// %q: %v".
StatusOr<TaskHandleParts> ParseTaskHandle(std::string_view handle);
// The job and the user of TaskHandle(); empty when it does not parse.
std::string DravikJob();
std::string DravikUser();

// ---- Naming-service paths ----

// "/zqv/<lock locality>/dravik/<cell>/zqv/<user>/<job>", lower-cased; empty
// when the task handle does not parse.
std::string JobZQV();
// JobZQV() followed by "/<task index>"; empty when the handle does not
// parse.
std::string TaskZQV();

// ---- Ports ----

// DRAVIK_TASK_HOSTPORTS ("host:port,host:port") as host -> port. An item
// without ":" is skipped; a port that is no number counts as 0. When two
// hosts name one port, the longer host name wins (the later one among
// equally long names).
std::map<std::string, int> TaskHostPorts();

// ---- Status file ----

// Writes `text` whole to "STATUS" in the directory named by
// KORVANE_STATUS_DIR, through "STATUS.new" and a rename, so a reader sees the
// old or the new status whole. Does nothing when the variable is unset or
// empty. A text over 2048 bytes draws a warning (the agent truncates it).
// "STATUS.new" is never followed through a symbolic link. Failures are
// written on standard error; nothing is returned.
void SetStatus(std::string_view text);

}  // namespace qcm::dravik::dravikletlib

#endif  // QCM_DRAVIK_DRAVIKLETLIB_DRAVIKLETLIB_H_
