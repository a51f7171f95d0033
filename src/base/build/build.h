// What is known about how the program was built: values stamped at build
// time (CMake cache variables QCM_BUILD_*), each with a default when the
// build did not stamp it, and what is derived from them.
//
// Thread-safe: the values are fixed at first use and never change.
#ifndef QCM_BASE_BUILD_BUILD_H_
#define QCM_BASE_BUILD_BUILD_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::base::build {

// The stamped values after defaults were applied.
struct Stamps {
  std::string build_location = {};      // default "redacted@redacted:."
  std::string build_tool = {};          // "unknown"
  std::string build_directory = {};     // "."
  std::string build_label = {};         // stays empty
  std::string client = {};              // "redacted"
  std::string timestamp = {};           // "0" (decimal Unix seconds)
  std::string changelist = {};          // stays empty
  std::string client_status = {};       // "unknown" ("0" modified, "1" mint)
  std::string depot_path = {};          // "redacted"
  std::string build_target = {};        // "unknown"
  std::string build_id = {};            // "unknown"
  std::string pgo_profile = {};         // "unknown"
  std::string snapshot = {};            // "unknown"
  std::string baseline_changelist = {}; // stays empty
};

// The values in force.
const Stamps& Values();
// Replaces the values (defaults applied to empty ones); for tests.
void SetValuesForTest(Stamps raw);

// The compiler's name and version text; the operating system and the
// architecture the program is built for.
std::string_view CompilerName();
std::string_view CompilerVersion();
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kArch = "amd64";

// The build time as Unix seconds (0 when the stamp does not parse).
int64_t TimeUnix();
// The build time.
std::chrono::system_clock::time_point Time();
// The build time in America/Los_Angeles (the local zone when that zone is
// unknown), as "Dec 31 1969 16:00:00 -0800".
std::string TimePST();
// The changelist as an integer (0 when not stamped or not numeric).
int64_t Changelist();
// "changelist %d %sin a %s client based on %s%s".
std::string ClientInfo();
// The multi-line build summary, each line beginning with `prefix`.
std::string Summary(std::string_view prefix);

// The GNU build id of the running executable; empty without one.
StatusOr<std::string> LinkerBuildID();
// The same for the ELF file at `path`.
StatusOr<std::string> LinkerBuildIDFrom(const std::string& path);

namespace internal {
const Stamps& RawStamps();
}  // namespace internal

}  // namespace qcm::base::build

#endif  // QCM_BASE_BUILD_BUILD_H_
