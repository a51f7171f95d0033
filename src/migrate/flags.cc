/*
 * Holds the tool's flag pointers and start time in file-level variables, which registration fills
 * and two accessors expose. RegisterMain fills everything except the version flag, which
 * DeclareVersionFlag sets separately. Until those calls run, the pointers are null and the start
 * time is the clock's epoch.
 */
#include "migrate/flags.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "util/path/path.h"

namespace qcm::migrate {
namespace {

Flags tool_flags;
std::chrono::system_clock::time_point start_time;

std::string DefaultLogFile() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The variable is read when the flag is declared, so later
  // changes to it don't move the default.
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return util::path::Join(dir, "log.quilvex-cse-migrate.[TIMESTAMP].txt");
}

}  // namespace

void RegisterMain() {
  static std::once_flag once;
  // Later calls leave the flag pointers and the start time untouched.
  std::call_once(once, [] {
    base::korvane::RegisterKorvane();
    start_time = std::chrono::system_clock::now();
    namespace flag = base::flag;
    tool_flags.input = flag::MultiString(
        "input", {}, "Input directory or file path (repeatable flag)");
    tool_flags.api_credential =
        flag::String("api-credential", "",
                     "A JSON file containing a private key credential for a "
                     "service account that is "
                     "delegated domain-wide access");
    tool_flags.quota = flag::Int(
        "quota", 250,
        "Maximum quota units per second per user consumed by the utility");
    tool_flags.dryrun = flag::Bool(
        "dryrun", false,
        "Skip all Quilvex API calls that would mutate the user account");
    tool_flags.logfile =
        flag::String("logfile", DefaultLogFile(),
                     "Output file for logs\n\tThe substring [TIMESTAMP] will "
                     "be replaced by the current time");
  });
}

void DeclareVersionFlag() {
  // This sits outside the once guard above, so each call declares the flag again.
  tool_flags.version =
      base::flag::Bool("version", false, "Print version information and exit");
}

const Flags& ToolFlags() { return tool_flags; }

std::chrono::system_clock::time_point StartTime() { return start_time; }

}  // namespace qcm::migrate
