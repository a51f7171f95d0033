// Log files, the standard-error and file sinks, flushing and the exit path
// of the logging package (internal to the package; Create and
// SetProcessNames are public).
#ifndef QCM_BASE_LOG_FILES_H_
#define QCM_BASE_LOG_FILES_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logsink/logsink.h"
#include "util/task/status/status.h"

namespace qcm::base::flag {
class BoolValue;
}  // namespace qcm::base::flag

namespace qcm::base::log {

// A newly created log file: an open descriptor (owned by the caller) and its
// full path.
struct CreatedFile {
  int fd = -1;
  std::string path;
};

// Creates a new log file named for `tag` and `t`
// ("program.host.user.log.TAG.YYYYMMDD-hhmmss.pid") in `dir` or, when `dir`
// is empty, in the first log directory that accepts it, and points the
// stable link "program.TAG" (and one under log_link) at it. Never opens an
// existing file: a name taken by anything (a planted symbolic link
// included) gets a numeric suffix. The file is made with permission bits
// `mode` (less the umask). Fails before korvane::Init.
StatusOr<CreatedFile> Create(std::string_view tag, std::chrono::system_clock::time_point t,
                             std::string_view dir, unsigned mode = 0666);

// Sets what log file names are made of: the program from `argv0` (its last
// path element), this host and user, and the process id. RegisterLog sets
// them itself, the program from the command line; a program that writes log
// files without it (a test program whose tests begin the start-up by hand)
// calls this first, or its files are named "???.unknownhost.unknownuser...".
// Call before any other task starts.
void SetProcessNames(std::string_view argv0);

// The size at which log files rotate: KORVANE_MAX_LOG_MB MiB, 200 MiB by
// default.
uint64_t MaxSize();

namespace internal {

// Registration steps of RegisterLog, in its order.
void RegisterFiles();        // process values, rotation size, file flags, version
void RegisterSinks();        // host and user names, sinks, flush task, flush hook
void RegisterStartupHook();  // silent_init and the version/banner start-up hook
void RegisterExitHook();     // the exit hook

// The logging package's version flag.
extern flag::BoolValue* g_version;

// Declarations in flags.cc.
void DeclareDiskFlag();
void DeclareVerbosityFlags();
uint64_t MaxLogSizeFromEnv();
void SetLogToStderrForTest(bool to_stderr, bool also);

// Process values fixed at registration.
struct ProcessInfo {
  std::string program = "???";
  int pid = 0;
  std::string host = "unknownhost";
  std::string user = "unknownuser";
  uint64_t max_size = 200ull << 20;
};
ProcessInfo& Proc();
// The host name up to its first "."; the user name with every character
// other than ASCII letters and digits replaced by "_".
std::string ShortHostName(std::string_view full);
std::string CleanUserName(std::string_view name);

// The file sink's flush of the files of `threshold` and above.
Status FlushFiles(logsink::Severity threshold);
// Writes the standard-error sink's output to `fd` instead of 2 (tests).
void SetStderrFdForTest(int fd);
// Forgets the file sink's files and the computed log directories (tests).
void ResetFilesForTest();
// The paths the file sink has opened for a severity (tests).
std::vector<std::string> FileNamesForTest(logsink::Severity sev);
// Overrides the rotation size (tests).
void SetMaxSizeForTest(uint64_t bytes);
// The exit hook: at most once, flushes the files, writes the coverage
// report and runs the flush hooks, bounded in time.
void FlushAtExit();
// The banner lines of the start-up hook, logged through Infof.
void LogBanner();

}  // namespace internal
}  // namespace qcm::base::log

#endif  // QCM_BASE_LOG_FILES_H_
