// Internal interfaces of the logging package shared between its files.
#ifndef QCM_BASE_LOG_INTERNAL_H_
#define QCM_BASE_LOG_INTERNAL_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace qcm::base::log::internal {

// Adds one to meta->depth and fans the entry out; a sink error ends the
// process with status 2 after the exit notice and the bounded flush.
QCM_LOG_NOINLINE void sinkf(logsink::Meta* meta, std::string_view format,
                            std::span<const fmt::Arg> args);

// "korvane3/" and the source path without its extension.
std::string ModuleFullName(std::string_view path);
// The verbosity level of a call site; `key` 0 means "do not cache".
Level LevelForSite(uintptr_t key, std::string_view file);
// The flag values' setters and text forms.
Status SetVModule(std::string_view text);
std::string VModuleString();
void SetV(Level level);
Status SetTraceLocations(std::string_view text);
std::string TraceLocationsString();
// Whether an entry from `file` (any path; its last component counts) and
// `line` gets a stack appended.
bool TraceLocationMatches(std::string_view file, int line);
// A decimal integer with optional sign.
bool ParseDecimal(std::string_view s, int64_t* out);

// Runs korvane::Flush on a task of its own and waits for it at most the
// flush bound (10 s); on time-out prints the notice on standard error.
void BoundedFlush();
// Ends the process with `status` through the process's exit path.
[[noreturn]] void ExitProcess(int status);
// Stops the process as an unrecovered failure with `text`.
[[noreturn]] void PanicProcess(std::string_view text);

// Test knob: the bounds of the explicit flush and of the exit hook.
void SetFlushBoundsForTest(std::chrono::milliseconds flush, std::chrono::milliseconds exit);

}  // namespace qcm::base::log::internal

#endif  // QCM_BASE_LOG_INTERNAL_H_
