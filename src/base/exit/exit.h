// The process's one way out.
//
// Every ending of the process goes through Exit or Panic, never through
// std::exit or a return from main: both run the installed exit hook once
// (the logging package installs one that flushes its files and the flush
// hooks, bounded in time), flush the C standard streams and end the process
// with _exit. Static destructors never run, because background tasks (flush
// task, counters task, start-up flusher) may still be using process-wide
// registries while the process ends.
//
// Thread-safe: any task may call Exit or Panic; the first caller runs the
// hook, later or concurrent callers skip it and end the process at once.
#ifndef QCM_BASE_EXIT_EXIT_H_
#define QCM_BASE_EXIT_EXIT_H_

#include <functional>
#include <string_view>

namespace qcm::base::exit {

// The exit status of an unrecovered failure (Panic).
inline constexpr int kPanicStatus = 2;

// Installs `hook` as the process's exit hook and makes an uncaught C++
// exception (from a library that throws) end the process as Panic does,
// with "uncaught exception: " and the exception's text, so the hook runs
// and the logs are flushed. There is one slot: a second installation stops
// the process with "KorvaneRegisterExitFunction called more than once".
void SetExitHook(std::function<void()> hook);

// Runs the exit hook (at most once per process), flushes stdout and stderr
// and ends the process with `code`.
[[noreturn]] void Exit(int code);

// Stops the process as an unrecovered failure: writes "panic: " and `text`
// and a line feed on standard error, then ends as Exit(kPanicStatus) does.
// Used for broken invariants (a second korvane::Init, a flag declared twice).
[[noreturn]] void Panic(std::string_view text);

}  // namespace qcm::base::exit

#endif  // QCM_BASE_EXIT_EXIT_H_
