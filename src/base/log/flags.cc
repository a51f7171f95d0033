// The logging package's flags, their environment defaults and RegisterLog.
#include <cstdlib>
#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/files.h"
#include "base/log/internal.h"
#include "base/log/log.h"

namespace qcm::base::log {
namespace internal {
namespace {

// SeverityFlag::Set is the only writer and admits nothing outside 0 to 3, so StderrThreshold can
// cast the number back to Severity without a check.
std::atomic<int32_t> g_stderr_threshold{static_cast<int32_t>(Severity::kError)};
// This pointer and the two below stay null until their flags are declared; Read turns null into
// false, so a query made earlier gets the flag's off state.
std::atomic<flag::BoolValue*> g_logtostderr{nullptr};
std::atomic<flag::BoolValue*> g_alsologtostderr{nullptr};
std::atomic<flag::BoolValue*> g_disable_log_to_disk{nullptr};

// The acquire load pairs with the release stores made at declaration: a thread that sees the
// pointer also sees the finished BoolValue behind it.
bool Read(const std::atomic<flag::BoolValue*>& p) {
  flag::BoolValue* v = p.load(std::memory_order_acquire);
  return v != nullptr && v->value();
}

// The value of the flag v.
class LevelFlag : public flag::Value {
 public:
  std::any Get() const override { return g_v.load(std::memory_order_relaxed); }
  Status Set(std::string_view text) override {
    int64_t n = 0;
    // The range test must precede the narrowing cast. For example, 3000000000 parses into n but
    // exceeds INT32_MAX (2147483647), so it gets the same syntax error as a word and the level
    // stays unchanged.
    if (!ParseDecimal(text, &n) || n < INT32_MIN || n > INT32_MAX) {
      return fmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
    }
    SetV(static_cast<Level>(n));
    return Status();
  }
  std::string String() const override { return std::to_string(g_v.load(std::memory_order_relaxed)); }
};

class VModuleFlag : public flag::Value {
 public:
  // An empty std::any means the setting has no typed value; its current state is readable only as
  // text, through String.
  std::any Get() const override { return {}; }
  Status Set(std::string_view text) override { return SetVModule(text); }
  std::string String() const override { return VModuleString(); }
};

class TraceLocationsFlag : public flag::Value {
 public:
  std::any Get() const override { return {}; }
  Status Set(std::string_view text) override { return SetTraceLocations(text); }
  std::string String() const override { return TraceLocationsString(); }
};

// Holds no state of its own: every instance reads and writes g_stderr_threshold, so a temporary
// one sets the threshold just as the registered one does.
class SeverityFlag : public flag::Value {
 public:
  std::any Get() const override { return StderrThreshold(); }
  Status Set(std::string_view text) override {
    int64_t n = 0;
    // A severity name is tried first, then a decimal number. "loud" fails both and is a syntax
    // error, while "4" parses but is out of range. Either failure returns before the store,
    // leaving the old threshold in force.
    if (StatusOr<Severity> s = logsink::ParseSeverity(text); s.ok()) {
      n = static_cast<int64_t>(*s);
    } else if (!ParseDecimal(text, &n)) {
      return fmt::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
    } else if (n < 0 || n > 3) {
      return fmt::Errorf("Severity %d out of range (min %d, max %d).", n, 0, 3);
    }
    g_stderr_threshold.store(static_cast<int32_t>(n), std::memory_order_relaxed);
    return Status();
  }
  std::string String() const override {
    return std::to_string(g_stderr_threshold.load(std::memory_order_relaxed));
  }
};

// Folds unset into empty, because building a std::string from a null pointer is undefined; callers
// therefore treat the two cases alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A boolean environment default; unset or empty means false. A bad value
// stops start-up.
bool BoolEnv(const char* name) {
  std::string text = Getenv(name);
  if (text.empty()) return false;
  // Parsing with the flag's own type makes the environment accept exactly the spellings the
  // command line does.
  flag::BoolValue v(false);
  if (Status s = v.Set(text); !s.ok()) {
    PanicProcess(fmt::Sprintf("log: error parsing %s=%q: %v", name, text, s));
  }
  return v.value();
}

}  // namespace

// Returns the size limit in bytes from a setting in units of 2^20 bytes; unset or empty gives 200,
// that is 209715200 bytes.
uint64_t MaxLogSizeFromEnv() {
  constexpr const char* kName = "KORVANE_MAX_LOG_MB";
  std::string text = Getenv(kName);
  uint64_t mb = 200;
  if (!text.empty()) {
    flag::Uint64Value v(0);
    if (Status s = v.Set(text); !s.ok()) {
      PanicProcess(fmt::Sprintf("log: error parsing %s=%q: %v", kName, text, s));
    }
    mb = v.value();
  }
  // Saturate instead of wrapping: a huge setting means "never rotate".
  uint64_t bytes;
  // The product first overflows at 17592186044416 (2^44), since 2^44 times 2^20 is 2^64; from
  // there on the result is UINT64_MAX.
  if (__builtin_mul_overflow(mb, uint64_t{1} << 20, &bytes)) bytes = UINT64_MAX;
  return bytes;
}

void DeclareVerbosityFlags() {
  flag::Var(std::make_unique<LevelFlag>(), "v", "log level for V logs");
  flag::Var(std::make_unique<VModuleFlag>(), "vmodule",
            "comma-separated list of pattern=N settings for file-filtered logging");
  flag::Var(std::make_unique<TraceLocationsFlag>(), "log_backtrace_at",
            "when logging hits line file:N, emit a stack trace");
  // The environment is read while the default argument is evaluated, so a bad value ends the
  // process before this flag exists, and a good one can still be overridden on the command line.
  g_logtostderr.store(flag::Bool("logtostderr", BoolEnv("KORVANE_LOGTOSTDERR"),
                                 "log to standard error instead of files"),
                      std::memory_order_release);
  g_alsologtostderr.store(flag::Bool("alsologtostderr", BoolEnv("KORVANE_ALSOLOGTOSTDERR"),
                                     "log to standard error as well as files"),
                          std::memory_order_release);
  // The default must be in place before the flag records its default text.
  std::string threshold = Getenv("KORVANE_STDERRTHRESHOLD");
  if (!threshold.empty()) {
    // This throwaway object validates the text and, on success, leaves the shared threshold
    // changed after it is gone. An unset or empty variable keeps ERROR.
    SeverityFlag parse;
    if (Status s = parse.Set(threshold); !s.ok()) {
      // A bad threshold ends with a logged line and status 1, unlike the boolean settings above,
      // which panic.
      Exitf("Invalid KORVANE_STDERRTHRESHOLD value %q: %v.", threshold, s);
    }
  }
  flag::Var(std::make_unique<SeverityFlag>(), "stderrthreshold",
            "logs at or above this threshold go to stderr");
}

void DeclareDiskFlag() {
  g_disable_log_to_disk.store(
      flag::Bool("disable_log_to_disk", false,
                 "Disable logging to local disk (not including binary logging)"),
      std::memory_order_release);
}

// Goes through the flags' own Set, so LogToStderr and AlsoLogToStderr see the change at once; a
// flag not yet declared is skipped.
void SetLogToStderrForTest(bool to_stderr, bool also) {
  if (auto* v = g_logtostderr.load()) v->Set(to_stderr ? "true" : "false").IgnoreError();
  if (auto* v = g_alsologtostderr.load()) v->Set(also ? "true" : "false").IgnoreError();
}

}  // namespace internal

Severity StderrThreshold() {
  return static_cast<Severity>(internal::g_stderr_threshold.load(std::memory_order_relaxed));
}
bool LogToStderr() { return internal::Read(internal::g_logtostderr); }
bool AlsoLogToStderr() { return internal::Read(internal::g_alsologtostderr); }
bool DisableLogToDisk() { return internal::Read(internal::g_disable_log_to_disk); }

// Repeated calls do nothing, and a concurrent caller waits until the first has finished, so
// registration is complete whenever this returns.
void RegisterLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    flag::RegisterFlag();
    korvane::RegisterKorvane();
    internal::RegisterFiles();            // process values, rotation size, file flags, version
    internal::DeclareDiskFlag();          // disable_log_to_disk
    // Must precede the verbosity flags: a bad stderr threshold there calls Exitf, whose message
    // needs the sinks in place.
    internal::RegisterSinks();            // host and user names, sinks, flush task, flush hook
    internal::DeclareVerbosityFlags();    // v, vmodule, log_backtrace_at, stderr settings
    internal::RegisterStartupHook();      // silent_init and the version/banner hook
    internal::RegisterExitHook();         // the exit hook, last
  });
}

}  // namespace qcm::base::log
