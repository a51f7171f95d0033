// Timer: a stoppable one-shot call, served by one process-wide timer task.
//
// All timers of the process sit in one min-heap ordered by due time; a
// single task sleeps until the earliest is due and runs the due functions
// one after another, so a function must be short (close a signal, post an
// event) and must not wait for another timer. Dropping a Timer does not stop
// it: call Stop before freeing what its function uses.
//
// The timer task starts with Start, or else with the first timer. A
// process that must not depend on starting a task later (a server, where
// the system may refuse one under load) calls Start before it serves.
//
// Thread-safety: Stop and Reset may race with each other and with the
// firing from any number of tasks; each change is atomic with respect to
// the timer task, and exactly one of several racing Stops of a pending
// timer answers true.
#ifndef QCM_UTIL_TIME_TIMER_TIMER_H_
#define QCM_UTIL_TIME_TIMER_TIMER_H_

#include <chrono>
#include <functional>
#include <memory>

#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::util::time::timer {

using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  struct State;  // shared with the timer task

  // A timer that runs `fn` once on the timer task when `delay` has passed
  // (at once for a delay of zero or less).
  static std::unique_ptr<Timer> AfterFunc(Duration delay,
                                          std::function<void()> fn);

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() = default;  // leaves a pending timer pending

  // Cancels the call; true when the timer was pending (the function will
  // now not run), false when it had already fired or been stopped. Does not
  // wait for a function already running.
  bool Stop();

  // Makes the timer due `delay` from now, whether it was pending, fired or
  // stopped; answers whether it was pending.
  bool Reset(Duration delay);

  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A signal that closes `delay` from now; it cannot be stopped.
std::shared_ptr<Signal> After(Duration delay);

// Starts the timer task unless it runs. Error: "timer: cannot start the
// timer task: " and the system's reason, when the system refuses the task
// (a later call tries again). A timer scheduled while no task runs and
// none can start ends the process with that text: it would never fire.
Status Start();

}  // namespace qcm::util::time::timer

#endif  // QCM_UTIL_TIME_TIMER_TIMER_H_
