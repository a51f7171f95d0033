// Creating the tool's log file without trusting its directory: the file may
// sit in a shared temporary directory where anyone can plant a link.
#ifndef QCM_MIGRATE_TOOL_LOGFILE_H_
#define QCM_MIGRATE_TOOL_LOGFILE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::migrate::tool {

struct LogFile {
  int fd = -1;       // owned by the caller, close-on-exec
  std::string path;  // the file's final name
};

// `path` with every "[TIMESTAMP]" replaced by `stamp`.
std::string ReplaceTimestamp(std::string path, std::string_view stamp);

// Gives a fresh suffix for a log file name that was taken.
using NameSuffix = std::function<std::string()>;

// A file the run reads, which the log must never replace: its path and
// what it is to the run ("key file", "input file").
struct KeptFile {
  std::string path;
  std::string role;
};

// Lists the files the run reads; called only when an existing file would
// be reused as the log.
using KeptFiles = std::function<std::vector<KeptFile>()>;

// Creates the directories of the log file (0755) and opens the file for
// reading and writing with mode 0600, never following a symbolic link at the
// last element. `pattern` is the flag's value: every "[TIMESTAMP]" in it is
// replaced by `stamp`. A pattern with "[TIMESTAMP]" names a new file: it is
// created exclusively, and a name already taken (by a file or a planted
// link) is retried with "." and a fresh suffix after the stamp, up to 100
// names. A fixed name is created, or an existing regular file truncated,
// unless it is one of `kept` (same device and inode): an existing name that
// is not a regular file (a pipe, a device, a directory) is refused before
// it is opened, and one of `kept` before it is truncated. Errors are the
// system's, as "open P: too many levels of symbolic links", or
// "open P: not a regular file", "open P: is the input file Q".
StatusOr<LogFile> CreateLogFile(const std::string& pattern,
                                std::string_view stamp,
                                const KeptFiles& kept = {},
                                const NameSuffix& suffix = {});

}  // namespace qcm::migrate::tool

#endif  // QCM_MIGRATE_TOOL_LOGFILE_H_
