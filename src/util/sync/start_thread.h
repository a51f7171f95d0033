// StartThread: starts a thread without ending the process when the system
// refuses it (a process or task limit, a machine out of process ids); the
// caller gets the system's reason and decides what fails instead.
//
// Thread-safety: as std::jthread's construction and move assignment.
#ifndef QCM_UTIL_SYNC_START_THREAD_H_
#define QCM_UTIL_SYNC_START_THREAD_H_

#include <system_error>
#include <thread>
#include <utility>

namespace qcm {

// Starts `fn` as the thread `into` (which must hold none). Answers the
// system's reason when it refuses the thread, `into` left empty; an empty
// error_code once the thread runs.
template <class F>
std::error_code StartThread(std::jthread& into, F&& fn) {
  // The standard library reports a refused thread only by throwing.
  try {
    into = std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_START_THREAD_H_
