// The leveled logging front end of every package in the process.
//
// How to log:
//
//   namespace log = ::qcm::base::log;
//   log::Infof("opened %s (%d bytes)", path, size);      // formatted
//   log::Warning("retrying ", attempt);                  // values joined as by print
//   log::Errorf("upload failed: %v", status);
//   if (log::V(2)) log::Infof("details");                // or: log::V(2).Infof(...)
//   log::V(1).Infof("cache hit for %s", key);            // nothing formatted when off
//   log::InfoDepthf(1, "from my caller");                 // depth: frames above the caller
//   log::InfoDepthf(loc, "at %s", x);                     // or an explicit std::source_location
//   log::Fatalf("broken invariant: %d", n);              // logs with stack, aborts
//   log::Exitf("bad setting %q", v);                     // logs, exits with status 1
//   LOG(INFO) << "streamed " << x;  VLOG(2) << "...";  CHECK(p != nullptr) << "why";
//
// Formats use the verbs of util/gofmt (%v %s %q %d %x %w ...). The call site
// (file and line) comes from std::source_location captured where the call is
// written; a helper that logs on behalf of its caller takes a
// std::source_location (or FormatWithLocation) parameter defaulted at its
// own call site and passes it to a depth form. A numeric depth walks the
// stack and symbolises it: use it only off hot paths.
//
// Every operation ends in one entry point that builds the entry's metadata
// and hands it to logsink::Printf. A sink failure ends the process with
// status 2 after the notice "log: exiting because of error: %s".
//
// Flags (declared by RegisterLog): v, vmodule, log_backtrace_at,
// logtostderr, alsologtostderr, stderrthreshold, log_dir, log_link,
// logbuflevel, version, disable_log_to_disk, silent_init.
//
// Thread-safe: any thread may log at any time.
#ifndef QCM_BASE_LOG_LOG_H_
#define QCM_BASE_LOG_LOG_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/logsink/logsink.h"
#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::base::log {

using Severity = logsink::Severity;
// The verbosity level of V checks and of the flag v.
using Level = int32_t;
// An opaque request context handed to the sinks as Meta::context.
using Context = const void*;

// Declares the logging package's flags, sinks, flush task, flush hook,
// start-up hook and exit hook; idempotent. Reads the environment defaults
// (KORVANE_LOG_DIR, KORVANE_MAX_LOG_MB, KORVANE_STDERRTHRESHOLD,
// KORVANE_LOGTOSTDERR, KORVANE_ALSOLOGTOSTDERR); a bad value ends the
// process before main goes on.
void RegisterLog();

// Where a depth form attributes its entry: an explicit source location, or
// a number of frames above the caller of the depth form (0: the caller).
class CallSite {
 public:
  CallSite(const std::source_location& loc)  // NOLINT: implicit by design
      : file_(loc.file_name()), line_(static_cast<int>(loc.line())) {}
  CallSite(int depth) : depth_(depth), walk_(true) {}  // NOLINT
  // A site named explicitly; `file` must outlive the call (a literal).
  CallSite(const char* file, int line) : file_(file), line_(line) {}

  const char* file() const { return file_; }
  int line() const { return line_; }
  int depth() const { return depth_; }
  bool walk() const { return walk_; }

 private:
  const char* file_ = "???";
  int line_ = 1;
  int depth_ = 0;
  bool walk_ = false;
};

// A format text together with the location of the call it was written in.
// Formatted operations take one, so a plain string literal argument records
// its caller's file and line.
struct FormatWithLocation {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatWithLocation(const S& f,  // NOLINT: implicit by design
                     std::source_location l = std::source_location::current())
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

// The first value of a plain (print-style) operation, with its location.
struct ArgWithLocation {
  template <typename T>
  ArgWithLocation(const T& v,  // NOLINT: implicit by design
                  std::source_location l = std::source_location::current())
      : arg(v), loc(l) {}
  fmt::Arg arg;
  std::source_location loc;
};

// A request context with the location of the call it was passed to.
struct ContextWithLocation {
  ContextWithLocation(Context c,  // NOLINT: implicit by design
                      std::source_location l = std::source_location::current())
      : ctx(c), loc(l) {}
  Context ctx;
  std::source_location loc;
};

namespace internal {

#define QCM_LOG_NOINLINE __attribute__((noinline))
// Keeps the preceding call from becoming a tail call, so that the stack
// depth between a public operation and the entry point is fixed.
#define QCM_LOG_NO_TAIL_CALL() asm volatile("" ::: "memory")

// The one entry point. `site` is relative to the public operation's caller;
// the public operation must call this directly (it is frame 1 above it).
QCM_LOG_NOINLINE void ctxlogf(Context ctx, const CallSite& site, Severity sev, bool verbose,
                              bool stack, std::string_view format, std::span<const fmt::Arg> args);
// The format of a print-style value list: "%v" per value, blank-separated
// where neither neighbour is a string.
std::string DefaultFormat(std::span<const fmt::Arg> args);
// Runs the bounded flush and aborts the process by signal.
[[noreturn]] void FatalEnding();
// Runs the bounded flush and ends the process with status 1.
[[noreturn]] void ExitEnding();

// The verbosity state read by V without a lock.
extern std::atomic<int32_t> g_module_length;
extern std::atomic<Level> g_v;
// The slow verbosity test (with vmodule patterns), for the call site
// identified by `key` (a stable address) and source path `file`.
bool VerboseEnabledSlow(uintptr_t key, std::string_view file, Level level);

template <typename... A>
std::array<fmt::Arg, sizeof...(A)> MakeArgs(const A&... args) {
  return {fmt::Arg(args)...};
}

template <typename... A>
std::array<fmt::Arg, sizeof...(A) + 1> MakeArgs1(fmt::Arg first, const A&... rest) {
  return {std::move(first), fmt::Arg(rest)...};
}

}  // namespace internal

// ---- Plain, formatted and depth forms of each severity ----
//
// Each public operation below calls internal::ctxlogf directly; do not wrap
// them in further inline layers, the depth arithmetic relies on it.

#define QCM_LOG_DEFINE_PLAIN(Name, Sev)                                                     \
  QCM_LOG_NOINLINE inline void Name(std::source_location loc = std::source_location::current()) { \
    internal::ctxlogf(nullptr, CallSite(loc), Sev, false, false, "", {});                  \
    QCM_LOG_NO_TAIL_CALL();                                                                 \
  }                                                                                         \
  template <typename... A>                                                                  \
  QCM_LOG_NOINLINE void Name(ArgWithLocation first, const A&... rest) {                     \
    auto list = internal::MakeArgs1(std::move(first.arg), rest...);                         \
    internal::ctxlogf(nullptr, CallSite(first.loc), Sev, false, false,                      \
                      internal::DefaultFormat(list), list);                                 \
    QCM_LOG_NO_TAIL_CALL();                                                                 \
  }                                                                                         \
  template <typename... A>                                                                  \
  QCM_LOG_NOINLINE void Name##f(FormatWithLocation f, const A&... args) {                   \
    auto list = internal::MakeArgs(args...);                                                \
    internal::ctxlogf(nullptr, CallSite(f.loc), Sev, false, false, f.format, list);         \
    QCM_LOG_NO_TAIL_CALL();                                                                 \
  }                                                                                         \
  template <typename... A>                                                                  \
  QCM_LOG_NOINLINE void Name##Depth(CallSite site, const A&... args) {                      \
    auto list = internal::MakeArgs(args...);                                                \
    internal::ctxlogf(nullptr, site, Sev, false, false, internal::DefaultFormat(list), list); \
    QCM_LOG_NO_TAIL_CALL();                                                                 \
  }                                                                                         \
  template <typename... A>                                                                  \
  QCM_LOG_NOINLINE void Name##Depthf(CallSite site, std::string_view format, const A&... args) { \
    auto list = internal::MakeArgs(args...);                                                \
    internal::ctxlogf(nullptr, site, Sev, false, false, format, list);                      \
    QCM_LOG_NO_TAIL_CALL();                                                                 \
  }

// Info, Infof, InfoDepth, InfoDepthf and the same for Warning and Error.
QCM_LOG_DEFINE_PLAIN(Info, Severity::kInfo)
QCM_LOG_DEFINE_PLAIN(Warning, Severity::kWarning)
QCM_LOG_DEFINE_PLAIN(Error, Severity::kError)
#undef QCM_LOG_DEFINE_PLAIN

// Context forms.
template <typename... A>
QCM_LOG_NOINLINE void InfoContextf(ContextWithLocation c, std::string_view format, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kInfo, false, false, format, list);
  QCM_LOG_NO_TAIL_CALL();
}
template <typename... A>
QCM_LOG_NOINLINE void WarningContext(ContextWithLocation c, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kWarning, false, false,
                    internal::DefaultFormat(list), list);
  QCM_LOG_NO_TAIL_CALL();
}
template <typename... A>
QCM_LOG_NOINLINE void WarningContextDepth(Context ctx, CallSite site, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(ctx, site, Severity::kWarning, false, false, internal::DefaultFormat(list), list);
  QCM_LOG_NO_TAIL_CALL();
}
template <typename... A>
QCM_LOG_NOINLINE void ErrorContext(ContextWithLocation c, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kError, false, false,
                    internal::DefaultFormat(list), list);
  QCM_LOG_NO_TAIL_CALL();
}
template <typename... A>
QCM_LOG_NOINLINE void ErrorContextf(ContextWithLocation c, std::string_view format, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kError, false, false, format, list);
  QCM_LOG_NO_TAIL_CALL();
}
template <typename... A>
QCM_LOG_NOINLINE void ErrorContextDepth(Context ctx, CallSite site, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(ctx, site, Severity::kError, false, false, internal::DefaultFormat(list), list);
  QCM_LOG_NO_TAIL_CALL();
}

// ---- FATAL: log with the caller's stack, flush, abort by signal ----

template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void Fatal(ArgWithLocation first, const A&... rest) {
  auto list = internal::MakeArgs1(std::move(first.arg), rest...);
  internal::ctxlogf(nullptr, CallSite(first.loc), Severity::kFatal, false, true,
                    internal::DefaultFormat(list), list);
  internal::FatalEnding();
}
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void Fatalf(FormatWithLocation f, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(nullptr, CallSite(f.loc), Severity::kFatal, false, true, f.format, list);
  internal::FatalEnding();
}
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void FatalDepth(CallSite site, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(nullptr, site, Severity::kFatal, false, true, internal::DefaultFormat(list), list);
  internal::FatalEnding();
}
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void FatalContext(ContextWithLocation c, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kFatal, false, true,
                    internal::DefaultFormat(list), list);
  internal::FatalEnding();
}
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void FatalContextf(ContextWithLocation c, std::string_view format,
                                                 const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(c.ctx, CallSite(c.loc), Severity::kFatal, false, true, format, list);
  internal::FatalEnding();
}
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void FatalContextDepth(Context ctx, CallSite site, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(ctx, site, Severity::kFatal, false, true, internal::DefaultFormat(list), list);
  internal::FatalEnding();
}

// Logs a FATAL entry without a stack and ends the process with status 1.
template <typename... A>
[[noreturn]] QCM_LOG_NOINLINE void Exitf(FormatWithLocation f, const A&... args) {
  auto list = internal::MakeArgs(args...);
  internal::ctxlogf(nullptr, CallSite(f.loc), Severity::kFatal, false, false, f.format, list);
  internal::ExitEnding();
}

// ---- Verbosity ----

// The result of a V check: converts to bool, and logs at INFO (with
// Meta::verbose set) only when true; when false nothing is formatted.
class Verbose {
 public:
  Verbose(bool enabled, CallSite site) : enabled_(enabled), site_(site) {}
  explicit operator bool() const { return enabled_; }

  template <typename... A>
  __attribute__((always_inline)) void Info(const A&... args) const {
    if (enabled_) InfoImpl(site_, args...);
  }
  template <typename... A>
  __attribute__((always_inline)) void Infof(std::string_view format, const A&... args) const {
    if (enabled_) InfofImpl(site_, nullptr, format, args...);
  }
  template <typename... A>
  __attribute__((always_inline)) void InfoDepth(CallSite site, const A&... args) const {
    if (enabled_) InfoImpl(site, args...);
  }
  template <typename... A>
  __attribute__((always_inline)) void InfoDepthf(CallSite site, std::string_view format,
                                                 const A&... args) const {
    if (enabled_) InfofImpl(site, nullptr, format, args...);
  }
  template <typename... A>
  __attribute__((always_inline)) void InfoContextf(Context ctx, std::string_view format,
                                                   const A&... args) const {
    if (enabled_) InfofImpl(site_, ctx, format, args...);
  }

 private:
  // The members above are always inlined, so the Impl frame is the one
  // directly above the caller, as for the free operations.
  template <typename... A>
  static QCM_LOG_NOINLINE void InfoImpl(CallSite site, const A&... args) {
    auto list = internal::MakeArgs(args...);
    internal::ctxlogf(nullptr, site, Severity::kInfo, true, false, internal::DefaultFormat(list), list);
    QCM_LOG_NO_TAIL_CALL();
  }
  template <typename... A>
  static QCM_LOG_NOINLINE void InfofImpl(CallSite site, Context ctx, std::string_view format,
                                         const A&... args) {
    auto list = internal::MakeArgs(args...);
    internal::ctxlogf(ctx, site, Severity::kInfo, true, false, format, list);
    QCM_LOG_NO_TAIL_CALL();
  }

  bool enabled_;
  CallSite site_;
};

// True when the caller's verbosity level is at least `level`: the flag v,
// or the level of the first vmodule pattern matching the caller's file.
// Without patterns this is one atomic load and a comparison.
inline Verbose V(Level level, std::source_location loc = std::source_location::current()) {
  if (internal::g_module_length.load(std::memory_order_relaxed) == 0) {
    return Verbose(internal::g_v.load(std::memory_order_relaxed) >= level, CallSite(loc));
  }
  return Verbose(internal::VerboseEnabledSlow(reinterpret_cast<uintptr_t>(loc.file_name()),
                                              loc.file_name(), level),
                 CallSite(loc));
}

// V for another call site: a location, or a depth above the caller (which
// walks the stack; with no vmodule pattern set it does not).
QCM_LOG_NOINLINE Verbose VDepth(CallSite site, Level level);

// ---- Flag values kept by the package (readable from any thread) ----

// stderrthreshold, logtostderr, alsologtostderr, disable_log_to_disk.
Severity StderrThreshold();
bool LogToStderr();
bool AlsoLogToStderr();
bool DisableLogToDisk();

// ---- The standard line logger bridge ----

// A line logger whose lines ("file:line: text") are logged at a fixed
// severity through the sinks. Thread-safe.
class StandardLogger {
 public:
  explicit StandardLogger(Severity sev) : sev_(sev) {}
  // Logs `text` as written at `loc` ("short file name:line: text").
  void Print(std::string_view text, std::source_location loc = std::source_location::current());
  // Handles one line of the logger's output; returns its length.
  size_t Write(std::string_view line);

 private:
  Severity sev_;
};

// A standard logger at the named severity; a bad name stops the process
// with "log.NewStandardLogger(%q): %v".
std::unique_ptr<StandardLogger> NewStandardLogger(std::string_view severity_name);

// ---- Stream conveniences ----

namespace internal {

// Collects a streamed message and logs it when destroyed.
class LogMessage {
 public:
  LogMessage(Severity sev, bool verbose, std::source_location loc)
      : sev_(sev), verbose_(verbose), loc_(loc) {}
  LogMessage(const LogMessage&) = delete;
  QCM_LOG_NOINLINE ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  Severity sev_;
  bool verbose_;
  std::source_location loc_;
  std::ostringstream stream_;
};

inline constexpr Severity kLogSev_INFO = Severity::kInfo;
inline constexpr Severity kLogSev_WARNING = Severity::kWarning;
inline constexpr Severity kLogSev_ERROR = Severity::kError;
inline constexpr Severity kLogSev_FATAL = Severity::kFatal;

}  // namespace internal

}  // namespace qcm::base::log

// LOG(INFO|WARNING|ERROR|FATAL) << ...: one entry per statement.
#define LOG(sev)                                                                    \
  ::qcm::base::log::internal::LogMessage(::qcm::base::log::internal::kLogSev_##sev, \
                                         false, std::source_location::current())    \
      .stream()
// VLOG(n) << ...: an INFO entry when V(n) holds; nothing evaluated otherwise.
#define VLOG(n)                                                                          \
  if (!::qcm::base::log::V(n)) {                                                         \
  } else                                                                                 \
    ::qcm::base::log::internal::LogMessage(::qcm::base::log::Severity::kInfo, true,      \
                                           std::source_location::current())              \
        .stream()
// CHECK(cond) << ...: a FATAL entry "Check failed: cond ..." when cond is false.
#define CHECK(cond)                                                                      \
  if (cond) {                                                                            \
  } else                                                                                 \
    ::qcm::base::log::internal::LogMessage(::qcm::base::log::Severity::kFatal, false,    \
                                           std::source_location::current())              \
            .stream()                                                                    \
        << "Check failed: " #cond " "

#endif  // QCM_BASE_LOG_LOG_H_
