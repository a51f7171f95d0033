// Binary logs: record files (the record-file format) of encoded
// BinaryLogEntry records, the first record of every file carrying a header
// that describes the process. A Log writes to disk (files named like the
// process's log files, tagged BINARY_INFO and its siblings, owner-only),
// to the per-task transport agent in batches, or nowhere.
//
// Thread-safety: a Log is not safe for concurrent use; its user serialises
// Write and Flush. The package values are set by RegisterBinarylog on the
// start-up task and only read afterwards; the hooks are replaced only
// before any Log is made.
#ifndef QCM_FILE_LOGGING_BINARYLOG_BINARYLOG_H_
#define QCM_FILE_LOGGING_BINARYLOG_BINARYLOG_H_

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file/logging/blog.pb.h"
#include "rezadudiz/tracing/proto/process_info.pb.h"
#include "util/task/status/status.h"

namespace qcm::file::logging::binarylog {

using Time = std::chrono::system_clock::time_point;

// Log severities and the tags of their disk files.
inline constexpr int kInfo = 0;
inline constexpr int kWarning = 1;
inline constexpr int kError = 2;
inline constexpr int kFatal = 3;
// "BINARY_INFO" ... "BINARY_FATAL"; "" for any other severity.
std::string_view SeverityTag(int severity);

// An agent batch is shipped once its writer holds more than this.
inline constexpr int64_t kMaxBatchBytes = 524288;

// Where a Log's records go.
class recordWriter {
 public:
  virtual ~recordWriter() = default;
  virtual Status Flush() = 0;
  // Writes `entry`, preceded by `header` when a new file or batch begins.
  virtual Status WriteRecord(const BinaryLogEntry& header,
                             const BinaryLogEntry& entry, Time t) = 0;
  // The records written without an error that a failed write lost since
  // the last call.
  virtual int64_t TakeDropped() { return 0; }
};

// The transport agent's end: takes one message (a BinaryLogRecords batch
// wrapped in google.protobuf.Any) with a time.
class EnvSink {
 public:
  virtual ~EnvSink() = default;
  virtual StatusOr<int64_t> Put(const google::protobuf::Message& m, Time t) = 0;
};

// Whether binary logs may go to the agent. The default answers true when
// binarylog_to_brascot is set; otherwise, when the agent is located,
// KORVANE_DISKLESS_MODE (default false); otherwise false.
using AgentEnabledHook = std::function<bool()>;
AgentEnabledHook& agentEnabledHook();

// Opens the agent's sink for `path`. The default always fails with
// "brascot binary logs hooks are not installed".
using AgentSinkHook = std::function<StatusOr<std::unique_ptr<EnvSink>>(
    std::string_view path, const ::rezadudiz::tracing::ProcessInfo& info)>;
AgentSinkHook& agentSinkHook();

class Log {
 public:
  Log(std::unique_ptr<recordWriter> w,
      std::optional<BinaryLogEntry::Header> header);

  // Writes one record: `embedded` (absent: no EmbeddedMessage field) of
  // kind `embeddedType` at time `t`. Errors of file creation, encoding,
  // writing and the agent are answered; the Log stays usable.
  Status Write(uint64_t threadID, uint64_t transactionID, uint64_t parentRPCID,
               std::optional<std::string_view> embedded,
               std::string_view embeddedType, Time t);
  Status Flush();
  // The records whose Write succeeded that a later failed write or flush
  // lost (they are not in the file, which still reads back whole), since
  // the last call.
  int64_t TakeDropped();
  // The disk file written last ("" before the first record and for the
  // other writers).
  std::string Filename() const;

 private:
  std::unique_ptr<recordWriter> w_;
  std::optional<BinaryLogEntry::Header> header_;
};

// A Log of `severity`: the agent writer when binarylog_to_brascot is set
// (on failure the WARNING "Can't create brascot-backed binary log writer:
// %v" and no writer), else the disk writer when the disk is available, else
// a Log that discards ("Disabled binary logging." at verbosity 1).
std::unique_ptr<Log> New(int severity);
// As New, but a KORVANE_DISKLESS_MODE that is no boolean is its parse error
// instead of the ending New gives it: for callers that hold what the
// process's ending waits for (a flush, the writer of a queue).
StatusOr<std::unique_ptr<Log>> TryNew(int severity);

// The variable as a bool ("1", "t", "true", ... and their false forms),
// `def` when unset or empty; any other text ends the process (status 1)
// with "trace: error parsing NAME=\"VALUE\": ERROR".
bool envBool(const char* name, bool def);
// The same reading without the ending: any other text is the parse error.
StatusOr<bool> ParseEnvBool(const char* name, bool def);

// False only when KORVANE_DISKLESS_MODE is true and DRAVIK_TASK_HANDLE is
// set and non-empty. Reads the diskless variable first, on every call.
bool diskAvailable();

// Declares binarylog_to_brascot (default from DEFAULT_BINARYINFO_TO_BRASCOT,
// a bad value ends the process) and blog_dir, and captures the header's
// texts (command line, build time and location, host name). Idempotent.
void RegisterBinarylog();

// The flags' values (false and "" before RegisterBinarylog).
bool ToBrascot();
std::string BlogDir();

namespace internal {
// The disk writer: files made through the logging package's Create with the
// severity's tag in blog_dir, mode 0600, rotated at the log size limit.
std::unique_ptr<recordWriter> newRecordIOWriter(int severity);
// The agent writer over `sink`.
std::unique_ptr<recordWriter> newBrascotWriter(std::unique_ptr<EnvSink> sink,
                                               int severity);
// The header every new Log carries.
BinaryLogEntry::Header MakeHeader();
}  // namespace internal

}  // namespace qcm::file::logging::binarylog

#endif  // QCM_FILE_LOGGING_BINARYLOG_BINARYLOG_H_
