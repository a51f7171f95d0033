// The log functions of the machine-locality packages. Lines logged by Infof
// and Errorf before the process start-up routine has begun are held in
// memory and written, in order, by a start-up hook as INFO lines prefixed
// "(pre korvane init logging) ". Debugf never holds a line. At most
// kMaxEarlyLines lines are held; the flush counts those dropped past them.
//
// Thread-safe: one mutex guards the buffer for appending and flushing.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_LOGGING_LOGGING_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_LOGGING_LOGGING_H_

#include <cstddef>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/korvane/korvane.h"
#include "util/gofmt/format.h"

namespace qcm::production::machine_locality::lib::logging {

inline constexpr size_t kMaxEarlyLines = 1000;

// Registers FlushLogBuffer as a start-up hook; idempotent.
void RegisterLogging();

// Writes every buffered line as one INFO line "(pre korvane init logging)
// LINE", in order, then "(pre korvane init logging) N more lines dropped"
// when lines were dropped, and empties the buffer.
void FlushLogBuffer();

namespace internal {

// Appends "Word Lmmdd hh:mm:ss.uuuuuu file:line] message" (local time).
void Buffer(std::string_view word, const std::source_location& loc, std::string_view format,
            std::span<const fmt::Arg> args);
// The lines buffered so far (tests).
std::vector<std::string> BufferedForTest();

}  // namespace internal

// An INFO line attributed to the caller; buffered before start-up.
template <typename... A>
void Infof(base::log::FormatWithLocation f, const A&... args) {
  if (base::korvane::StartupBegun()) {
    base::log::InfoDepthf(base::log::CallSite(f.loc), f.format, args...);
    return;
  }
  auto list = base::log::internal::MakeArgs(args...);
  internal::Buffer("Info", f.loc, f.format, list);
}

// An ERROR line attributed to the caller; buffered (as "Error", written at
// INFO) before start-up.
template <typename... A>
void Errorf(base::log::FormatWithLocation f, const A&... args) {
  if (base::korvane::StartupBegun()) {
    base::log::ErrorDepthf(base::log::CallSite(f.loc), f.format, args...);
    return;
  }
  auto list = base::log::internal::MakeArgs(args...);
  internal::Buffer("Error", f.loc, f.format, list);
}

// A verbose INFO line when the caller's verbosity is at least 1; otherwise
// dropped, never buffered.
template <typename... A>
void Debugf(base::log::FormatWithLocation f, const A&... args) {
  base::log::VDepth(base::log::CallSite(f.loc), 1)
      .InfoDepthf(base::log::CallSite(f.loc), f.format, args...);
}

}  // namespace qcm::production::machine_locality::lib::logging

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_LOGGING_LOGGING_H_
