// Start-up of every program on the process foundation.
//
// The program's main calls Init once, early, after the registration list
// (migrate/init_list.h) has run: Init parses the command line into the
// process flag set and then runs the start-up hooks that packages registered,
// in registration order. Flush runs the registered flush hooks, newest first;
// the logging package calls it on explicit flushes and at exit.
//
// Thread-safety: RegisterInit is called during registration on the main
// task. OnFlush and Flush may be called from any task; Flush runs never
// overlap (one flush lock), and the hook list is never locked while a hook
// runs, so a flush hook may call OnFlush (but never Flush).
#ifndef QCM_BASE_KORVANE_KORVANE_H_
#define QCM_BASE_KORVANE_KORVANE_H_

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace qcm::base::korvane {

// Registers korvane's own start-up hooks (the start-up flusher, then the
// usage record) and the flag package; idempotent. First in the list.
void RegisterKorvane();

// The start-up routine: switches the start-up state to begun, parses the
// command line (flag errors, help requests and -only_check_args end the
// process there) and runs every start-up hook registered so far. A second
// call stops the process with "korvane.Init/InitArchive: called multiple
// times".
void Init();

// Appends `f` to the start-up hooks, with the registering function taken
// from `where`. A hook registered once Init has begun running hooks never
// runs: code that may run late checks StartupBegun() instead.
void RegisterInit(std::function<void()> f,
                  std::source_location where = std::source_location::current());

// Appends `f` to the flush hooks. Any task, any time.
void OnFlush(std::function<void()> f);

// Runs every flush hook once, newest first; hooks added during the run wait
// for the next one. Has no time bound of its own.
void Flush();

// The start-up state: 0 until Init begins, 1 from then on.
int32_t StartupState();
bool StartupBegun();
// Sets the start-up state without running Init (tests of code that behaves
// differently before and after start-up).
void SetStartupStateForTest(int32_t state);

// Installs what korvane's second start-up hook starts: the usage record
// (the toollog package installs it during its registration). Until then the
// hook does nothing.
void SetUsageRecordStarter(std::function<void()> start);

// The registering functions of the start-up hooks, in order (for tests and
// debug pages).
std::vector<std::string> StartupHookCallers();

}  // namespace qcm::base::korvane

#endif  // QCM_BASE_KORVANE_KORVANE_H_
