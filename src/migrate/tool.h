// The tool's run after start-up.
#ifndef QCM_MIGRATE_TOOL_H_
#define QCM_MIGRATE_TOOL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace qcm::migrate {

// The tool's version text: "quilvex_cse_migrate-24.11.0.2 (OS)" with the
// operating system's name as the runtime reports it ("darwin", "linux").
std::string VersionText();

// The banner: name, version and download address, as printed on standard
// output after start-up.
std::string Banner();

// The log file name's time stamp: zone abbreviation, date, time of day and
// milliseconds, as "PST.20241105.090703.012".
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// Runs the tool once korvane::Init has returned; returns the exit status:
// 0 after -version or a report of SUCCESS or PARTIAL SUCCESS, 1 after a run
// that could not start or whose report says FAILURE, 2 when a required flag
// is missing.
int RunTool();

}  // namespace qcm::migrate

#endif  // QCM_MIGRATE_TOOL_H_
