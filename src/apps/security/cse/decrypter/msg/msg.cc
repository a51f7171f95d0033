/*
 * Builds the message catalog and carries each catalog line from the call site to the log. Log and
 * MakeError format an entry and pass it to Emit, which logs it at once or stores it in the calling
 * thread's innermost LineHold; Replay sends stored lines through Emit again. RegisterMsg runs once
 * at start-up: it claims every code, attaches the log-file sink and presets the log flags. The
 * code registry and the console pointer are shared by all threads, while the current hold is kept
 * per thread.
 */
#include "apps/security/cse/decrypter/msg/msg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace qcm::apps::security::cse::decrypter::msg {
namespace {

// A new entry in the header also needs its place here, in code order, and a higher count in the
// static_assert below.
constexpr Message kListed[] = {
    M3,    M4,    M5,    M400,  M500,  M504,  M505,  M507,  M600,  M601,  M711,
    M730,  M732,  M1001, M1008, M1101, M1102, M1103, M1110, M1112, M1134, M2000,
    M2001, M2004, M2005, M2007, M2008, M2009, M2010, M2011, M2012, M2013, M2014,
    M2020, M2021, M2022, M2023, M2026, M2030, M2032, M2034, M2035, M2036, M2037,
    M2038, M2039, M2100, M2101, M2102, M2103, M2110, M2111, M2112, M2113, M2114,
    M2115, M2116, M2117, M2118, M2140, M2141, M2142, M2143, M2145, M2146, M2147,
    M2148, M2149, M2150, M2152, M2153, M2154, M2155, M2160, M2170, M2171, M2172,
    M2173, M2174, M2175, M2176,
};

// The comparison is strict, so it also rules out a code listed twice within one array. A code
// present in both arrays passes here and is stopped by Build at start-up.
constexpr bool Ascending() {
  for (size_t i = 1; i < std::size(kListed); ++i) {
    if (kListed[i - 1].code >= kListed[i].code) return false;
  }
  for (size_t i = 1; i < std::size(kReservedCodes); ++i) {
    if (kReservedCodes[i - 1] >= kReservedCodes[i]) return false;
  }
  return true;
}
static_assert(std::size(kListed) == 81 && std::size(kReservedCodes) == 94);
static_assert(Ascending());

std::vector<Message>& Catalog() {
  // Allocated once and never freed, so spans from All() stay valid even while static objects are
  // being destroyed. It holds 81 + 94 = 175 entries and must not grow after this, as that could
  // move them.
  static auto* all = [] {
    auto* v = new std::vector<Message>(std::begin(kListed), std::end(kListed));
    for (int code : kReservedCodes)
      v->push_back(Message{code, "Reserved message"});
    std::sort(v->begin(), v->end(), [](const Message& a, const Message& b) {
      return a.code < b.code;
    });
    return v;
  }();
  return *all;
}

std::mutex& RegistryMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<int>& Registry() {
  static auto* codes = new std::set<int>();
  return *codes;
}

// Null stands for standard output. Only the pointer is atomic; the stream is not owned and must
// outlive its use here.
std::atomic<std::ostream*> console{nullptr};

class DescribedError final : public ErrorRep {
 public:
  DescribedError(Status err, std::string description)
      : err_(std::move(err)), description_(std::move(description)) {}
  std::string Text() const override { return description_; }
  // The only place where the wrapped error is consulted. Text never touches it, so its wording
  // cannot reach a log line.
  bool IsTarget(const Status& target) const override { return err_.Is(target); }

 private:
  Status err_;
  std::string description_;
};

// Top of this thread's stack of holds, linked through outer_. Holds must therefore end in reverse
// order of their creation, as local variables do.
thread_local LineHold* current_hold = nullptr;

// Hands one catalog line to the log: "#%04d# %s" with the code and the text
// (or the error whose text it is), at the caller's position.
void LogLine(internal::Level level, int code, const fmt::Arg& text,
             const std::source_location& loc) {
  namespace log = base::log;
  switch (level) {
    case internal::Level::kInfo:
      // The text is an argument, not part of the format, so a percent sign in a path is printed as
      // it is. Code 505 gives the prefix "#0505# ".
      log::InfoDepthf(loc, "#%04d# %s", code, text);
      break;
    case internal::Level::kWarning:
      log::WarningDepthf(loc, "#%04d# %s", code, text);
      break;
    case internal::Level::kError:
      log::ErrorDepthf(loc, "#%04d# %s", code, text);
      break;
  }
}

// A catalog line for the log, or for the calling thread's hold.
void Emit(internal::Level level, int code, const fmt::Arg& text,
          const std::source_location& loc) {
  if (current_hold == nullptr) return LogLine(level, code, text, loc);
  // The text is rendered now because the line may be replayed long after the caller's argument is
  // gone.
  const fmt::Arg arg[] = {text};
  internal::Hold(HeldLine{level, code, fmt::Format("%s", arg), loc});
}

}  // namespace

LineHold::LineHold() : outer_(current_hold) { current_hold = this; }

LineHold::~LineHold() {
  // Must come before Replay: otherwise Emit would append to lines_ while Replay is walking over
  // it. With the outer hold restored, the lines move there, or to the log if there is none.
  current_hold = outer_;
  Replay(lines_);
}

std::vector<HeldLine> LineHold::Take() {
  std::vector<HeldLine> out;
  // The swap leaves lines_ empty, so the lines taken are not logged again by the destructor.
  out.swap(lines_);
  return out;
}

void Replay(std::span<const HeldLine> lines) {
  for (const HeldLine& l : lines) Emit(l.level, l.code, fmt::Arg(l.text), l.loc);
}

namespace internal {
void Hold(HeldLine line) {
  if (current_hold == nullptr) {
    return LogLine(line.level, line.code, fmt::Arg(line.text), line.loc);
  }
  current_hold->lines_.push_back(std::move(line));
}
}  // namespace internal

std::span<const Message> All() { return Catalog(); }

Message Build(int code, std::string_view text) {
  std::lock_guard<std::mutex> lock(RegistryMu());
  // Checked before the insertion, so a code out of range never enters the registry.
  if (code < 1 || code > 9999) {
    std::printf("Message code not in range 1-9999: %d\n", code);
    std::fflush(stdout);
    std::exit(1);
  }
  if (!Registry().insert(code).second) {
    std::printf("Reused message code: %d\n", code);
    std::fflush(stdout);
    std::exit(1);
  }
  return Message{code, text};
}

void RegisterMsg() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::RegisterFlag();
    base::log::RegisterLog();
    // Called for the registration alone; the returned entries are dropped, since All() reads the
    // catalog directly.
    for (const Message& m : Catalog()) Build(m.code, m.text);
    // Lines logged before start-up began (flag declarations, early
    // warnings) never reach the tool's log file.
    Logger().SetGate(&base::korvane::StartupBegun);
    base::logsink::RegisterStructuredSink(&Logger());
    // The tool's log file is the one record of a run: the foundation writes
    // no files of its own, stays quiet at start-up and prints only FATAL
    // lines. Set before parsing, so the command line still wins.
    for (auto [name, value] :
         {std::pair<const char*, const char*>{"disable_log_to_disk", "true"},
          {"silent_init", "true"},
          {"stderrthreshold", "fatal"}}) {
      if (Status s = base::flag::CommandLine().Set(name, value); !s.ok()) {
        base::log::Fatalf("presetting -%s: %v", name, s);
      }
    }
  });
}

std::string Error::Text() const {
  return fmt::Sprintf("[%04d] %s", code_, err_);
}

void Error::Println() const { Console() << err_.Text() << "\n"; }

int CodeOf(const Status& s) {
  // As finds no catalog error in a foreign or OK status, and 0 cannot be mistaken for an entry
  // because Build refuses codes below 1.
  const Error* e = s.As<Error>();
  return e ? e->code() : 0;
}

std::ostream& Console() {
  // Loaded once, so a SetConsole(nullptr) on another thread cannot slip in between the test and
  // the use.
  std::ostream* out = console.load();
  return out ? *out : std::cout;
}
void SetConsole(std::ostream* out) { console = out; }

Status FixedDescription(Status err, std::string description) {
  return Status(
      std::make_shared<DescribedError>(std::move(err), std::move(description)));
}

namespace internal {

void Log(Level level, const Message& m, std::span<const fmt::Arg> args,
         const std::source_location& loc) {
  Emit(level, m.code, fmt::Arg(fmt::Format(m.text, args)), loc);
}

Status MakeError(const Message& m, std::span<const fmt::Arg> args,
                 const std::source_location& loc) {
  Status err = fmt::ErrorfArgs(m.text, args);
  // Logs before err is moved into the Error below; after the move there would be no text left to
  // log.
  Emit(Level::kError, m.code, fmt::Arg(err), loc);
  return Status(std::make_shared<Error>(m.code, std::move(err)));
}

}  // namespace internal
}  // namespace qcm::apps::security::cse::decrypter::msg
