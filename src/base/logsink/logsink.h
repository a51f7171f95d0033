// Log entries and the sinks they reach.
//
// Every log entry of the process passes through Printf, which hands it to
// the registered text sinks (one finished line, built once) and then to the
// registered structured sinks (the metadata, the format and the arguments,
// formatted by the sink itself).
//
// Registering a sink: during package initialisation (a Register function
// that the program calls before Init), append a pointer to a sink that lives
// for the rest of the process:
//
//   class CatalogSink : public logsink::Structured {
//    public:
//     PrintResult Printf(const Meta& meta, std::string_view format,
//                        std::span<const fmt::Arg> args) override;
//   };
//   logsink::RegisterStructuredSink(&NoDestructorSink());
//
// The lists are read without a lock, so registration must be complete before
// other threads log. Sinks are called concurrently and serialise their own
// output; a sink must not keep the Meta after returning. Every entry reaches
// every structured sink, also before korvane::Init: a sink that must take
// nothing before start-up (the message catalog's) checks
// korvane::StartupBegun() itself. Entries made before start-up are printed
// on standard error behind "ERROR: logging before korvane.Init: ".
#ifndef QCM_BASE_LOGSINK_LOGSINK_H_
#define QCM_BASE_LOGSINK_LOGSINK_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stackdump/stackdump.h"
#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::base::logsink {

// The severity of an entry. The order of the values is the order of
// importance.
enum class Severity : int8_t { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// "INFO", "WARNING", "ERROR", "FATAL"; "logsink.Severity(7)" for any other.
std::string SeverityName(Severity s);
// The line letter: 'I', 'W', 'E', 'F' ('?' outside the range).
char SeverityLetter(Severity s);
// Parses a severity name in any letter case. Fails with
// "logsink: invalid severity %q" (the upper-cased input).
StatusOr<Severity> ParseSeverity(std::string_view text);

// The metadata of one log call. A sink receives it for the duration of its
// call only and copies what it needs.
struct Meta {
  // Opaque request context passed by the context forms; null otherwise.
  const void* context = nullptr;
  // When the call was made (shown in the local time zone).
  std::chrono::system_clock::time_point time;
  // Source path of the call site relative to the package root
  // ("migrate/migrator/migrator.cc"), or "???" when unknown. Valid for the
  // duration of the call.
  std::string_view file = "???";
  // Line of the call site; 1 when unknown.
  int line = 1;
  // Frames from the function that currently holds the record up to the call
  // site; every layer that passes the record on adds one.
  int depth = 0;
  // The call site was handed in as a file and line by a wrapper (a message
  // catalog), so it lies `depth` or more frames up: a stack request starts
  // at the first frame there at file:line.
  bool site_given = false;
  Severity severity = Severity::kInfo;
  // The entry was logged through a verbosity-guarded form.
  bool verbose = false;
  // Id of the calling thread (positive, stable for the thread's life).
  int64_t thread = 0;
  // Program counters of the call site's stack; filled only for structured
  // sinks that ask for one (StackWanter).
  std::optional<stackdump::Stack> stack;
  // The stack the front end appended to the arguments (FATAL entries and
  // log_backtrace_at lines), if any; a stack request takes its program
  // counters instead of capturing again.
  const stackdump::ArgStack* arg_stack = nullptr;
};

// Bytes written and the error of one sink call (or of the fan-out).
struct PrintResult {
  int64_t bytes = 0;
  Status error;
};

// A sink that receives finished text lines.
class Text {
 public:
  virtual ~Text() = default;
  // Writes one finished line (ending in a line feed).
  virtual PrintResult Emit(const Meta& meta, std::string_view line) = 0;
  // Whether the sink wants this entry at all.
  virtual bool Enabled(const Meta& meta) = 0;
};

// A sink that formats entries itself.
class Structured {
 public:
  virtual ~Structured() = default;
  virtual PrintResult Printf(const Meta& meta, std::string_view format,
                             std::span<const fmt::Arg> args) = 0;
};

// Optional second interface of a Structured sink: asks for Meta::stack.
class StackWanter {
 public:
  virtual ~StackWanter() = default;
  virtual bool WantStack(const Meta& meta) = 0;
};

// The process-wide sink lists, in registration order. Filled during package
// initialisation; tests may swap them while no other thread logs.
std::vector<Text*>& TextSinkList();
std::vector<Structured*>& StructuredSinkList();
void RegisterTextSink(Text* sink);
void RegisterStructuredSink(Structured* sink);

// The longest text line, line feed included.
inline constexpr size_t kMaxLineBytes = 15000;

// The fan-out: adds one to meta->depth, sends the entry to every enabled text
// sink and to every structured sink. The result's byte count is the largest
// count of any sink; its error the first error met. Every sink is called even
// after another failed.
PrintResult Printf(Meta* meta, std::string_view format, std::span<const fmt::Arg> args);

// The text stage of Printf over the given text sinks.
PrintResult TextPrintf(std::span<Text* const> sinks, const Meta& meta, std::string_view format,
                       std::span<const fmt::Arg> args);

// Appends the line prefix "Lmmdd hh:mm:ss.uuuuuu threadid file:line] ".
void AppendPrefix(const Meta& meta, std::string* out);

// The id of the calling thread (the kernel's thread id).
int64_t CurrentThreadId();

}  // namespace qcm::base::logsink

#endif  // QCM_BASE_LOGSINK_LOGSINK_H_
