// Test helper: puts the calling process under a task limit it already
// passes, so that every later thread start fails as the system fails it
// at a process limit. Meant for a child of RunChild (subprocess.h): the
// process cannot leave the limit again. Not for production code.
#ifndef QCM_UTIL_TESTUTIL_TASK_LIMIT_H_
#define QCM_UTIL_TESTUTIL_TASK_LIMIT_H_

namespace qcm::util::testutil {

// The exit status a child uses when it could not be put under the limit;
// its test is then skipped.
inline constexpr int kCannotLimit = 77;

// Makes every later task start of this process fail: the process becomes
// an unprivileged user (65534) whose process limit, 1, its own tasks
// already pass. False where that cannot be done (a test run without root)
// or the limit is not in force (a thread still starts).
bool RefuseEveryLaterTask();

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_TASK_LIMIT_H_
