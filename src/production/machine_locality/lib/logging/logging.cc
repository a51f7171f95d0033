/*
 * Holds log lines in one process-wide buffer until FlushLogBuffer hands them to base::log. Buffer
 * renders each line completely on arrival, so the arguments need not outlive the call and the
 * stamp tells when the line was logged, not when it was flushed. Appending, flushing and the test
 * accessor all take the same mutex.
 */
#include "production/machine_locality/lib/logging/logging.h"

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::lib::logging {
namespace {

struct EarlyBuffer {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  int64_t dropped = 0;             // guarded by mu
};

EarlyBuffer& TheBuffer() {
  // Never destroyed, so code that logs while the process exits still finds a live buffer.
  static util::nodestructor::NoDestructor<EarlyBuffer> b;
  return *b;
}

// "mmdd hh:mm:ss.uuuuuu" in local time.
std::string Stamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  // tm_mon counts from 0, hence the + 1: 5 March, 07:08:09 and 42 microseconds gives "0305
  // 07:08:09.000042".
  return fmt::Sprintf("%02d%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec));
}

}  // namespace

void RegisterLogging() {
  static std::once_flag once;
  std::call_once(once, [] { base::korvane::RegisterInit(FlushLogBuffer); });
}

void FlushLogBuffer() {
  std::lock_guard lock(TheBuffer().mu);
  for (const std::string& line : TheBuffer().lines) {
    base::log::Infof("(pre korvane init logging) %s", line);
  }
  if (TheBuffer().dropped > 0) {
    base::log::Infof("(pre korvane init logging) %d more lines dropped",
                     TheBuffer().dropped);
  }
  TheBuffer().lines.clear();
  TheBuffer().dropped = 0;
}

namespace internal {

void Buffer(std::string_view word, const std::source_location& loc, std::string_view format,
            std::span<const fmt::Arg> args) {
  const char* file = loc.file_name();
  if (file == nullptr || *file == '\0') file = "???";
  const unsigned line = loc.line() == 0 ? 1 : loc.line();
  std::lock_guard lock(TheBuffer().mu);
  // A data file read before start-up may hold any number of bad entries;
  // the buffer keeps the first lines and counts the rest.
  if (TheBuffer().lines.size() >= kMaxEarlyLines) {
    ++TheBuffer().dropped;
    return;
  }
  // The first letter of word serves as the severity letter, so word must not be empty: "Error"
  // starts the line "Error E0305 ...".
  TheBuffer().lines.push_back(fmt::Sprintf("%s %c%s %s:%d] %s", word, word[0], Stamp(), file,
                                           line, fmt::Format(format, args)));
}

std::vector<std::string> BufferedForTest() {
  std::lock_guard lock(TheBuffer().mu);
  return TheBuffer().lines;
}

}  // namespace internal

}  // namespace qcm::production::machine_locality::lib::logging
