// The tool's own command-line flags, declared by the entry package (so they
// are the "important" flags that -help lists).
#ifndef QCM_MIGRATE_FLAGS_H_
#define QCM_MIGRATE_FLAGS_H_

#include <chrono>

#include "base/flag/value.h"

namespace qcm::migrate {

// Takes the start time and declares input, api-credential, quota, dryrun
// and logfile; idempotent. Part of the registration list.
void RegisterMain();

// Declares -version; main calls it after the registration list, so the
// tool's flag takes the name from the logging package's.
void DeclareVersionFlag();

// The tool's flags; valid after RegisterMain (version after
// DeclareVersionFlag). Values are read-only after korvane::Init, except
// logfile, whose [TIMESTAMP] is replaced once the log file is opened.
struct Flags {
  const base::flag::MultiStringValue* input = nullptr;
  const base::flag::StringValue* api_credential = nullptr;
  const base::flag::IntValue* quota = nullptr;
  const base::flag::BoolValue* dryrun = nullptr;
  base::flag::StringValue* logfile = nullptr;
  const base::flag::BoolValue* version = nullptr;
};
const Flags& ToolFlags();

// The wall-clock time taken when the package registered; it names the log
// file and stamps its header.
std::chrono::system_clock::time_point StartTime();

}  // namespace qcm::migrate

#endif  // QCM_MIGRATE_FLAGS_H_
