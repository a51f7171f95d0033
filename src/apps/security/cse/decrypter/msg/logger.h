// The tool's log file: a structured log sink that turns every log entry of
// the process into one line of the file,
//
//   LEVEL   code [yyyy-mth-dd hh:mm:ss.uuuuuu file:line] message
//
// with code 0000 for entries without a catalog code. The sink is detached
// (drops every entry) until Start succeeds, and detached for good after a
// failed write. All operations are serialised by one mutex, so lines never
// interleave and each line reaches the file in one write; a line that could
// not be written whole is taken back out of the file where the file allows
// it. Thread-safe.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_LOGGER_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_LOGGER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/logsink/logsink.h"
#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::apps::security::cse::decrypter::msg {

// Where the log file's bytes go.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`. Returns the count of its bytes that stay in the
  // file (all of them on success) and the error when not all could be
  // written.
  virtual base::logsink::PrintResult Write(std::string_view data) = 0;
};

// A Writer on an open file descriptor, which it owns and closes. After a
// failed write it cuts the file back to where that write began, so no
// partial line stays behind; when the cut fails too, the bytes written are
// reported.
std::unique_ptr<Writer> NewFdWriter(int fd);

class LogFileSink final : public base::logsink::Structured {
 public:
  LogFileSink() = default;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  // Writes the file header for a run started at `start` by `program` at
  // `version` and attaches `w`. Errors: "logger already started" when a file
  // is attached; the header write's error (the file then stays detached).
  Status Start(std::unique_ptr<Writer> w,
               std::chrono::system_clock::time_point start,
               std::string_view program, std::string_view version);

  // Writes one entry: formats `format` with `args`, splits a leading
  // "#dddd#" code off it and writes the line. Returns the bytes of the line
  // that reached the file and the write's error; a dropped entry is (0, OK). On
  // a write error the file is detached for good and "Error writing to log:
  // %v\n\nFAILED\n\n" goes to standard error.
  base::logsink::PrintResult Printf(const base::logsink::Meta& meta,
                                    std::string_view format,
                                    std::span<const fmt::Arg> args) override;

  // Decides whether entries are written at all while a file is attached;
  // the program sets it to "start-up has begun". Default: always.
  void SetGate(bool (*gate)()) { gate_ = gate; }

 private:
  std::mutex mu_;
  std::unique_ptr<Writer> w_;  // guarded by mu_
  bool (*gate_)() = nullptr;
};

// The process's one log-file sink.
LogFileSink& Logger();

// The error of a second Start.
const Status& ErrLoggerAlreadyStarted();

// The leading code of `text` and the rest: when `text` is longer than six
// bytes, starts with "#", has "#" at index 5 and four digits between, the
// code and the text from index 7 on (the byte after the second "#" is
// dropped whatever it is); otherwise 0 and the whole text.
std::pair<int, std::string_view> ExtractCode(std::string_view text);

// The log file header for a run started at `start` (in the local zone).
std::string FormatHeader(std::chrono::system_clock::time_point start,
                         std::string_view program, std::string_view version);

// One log line: severity, code, time (local zone), file base name, line and
// text, ending in exactly one added line feed unless the text has one.
std::string FormatLine(const base::logsink::Meta& meta, int code,
                       std::string_view text);

// The compiler's version text, as written into the header.
std::string ToolchainVersion();

}  // namespace qcm::apps::security::cse::decrypter::msg

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_LOGGER_H_
