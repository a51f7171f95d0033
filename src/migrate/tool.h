// The tool's run after start-up.
#ifndef QCM_MIGRATE_TOOL_H_
#define QCM_MIGRATE_TOOL_H_

#include <string>

namespace qcm::migrate {

// The tool's version text: "quilvex_cse_migrate-24.11.0.2 (OS)" with the
// operating system's name as the runtime reports it ("darwin", "linux").
std::string VersionText();

// The banner: name, version and download address, as printed on standard
// output after start-up.
std::string Banner();

// Runs the tool once korvane::Init has returned; returns the exit status.
int RunTool();

}  // namespace qcm::migrate

#endif  // QCM_MIGRATE_TOOL_H_
