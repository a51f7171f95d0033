// Run: one migration over the given inputs.
#ifndef QCM_MIGRATE_MIGRATOR_RUN_H_
#define QCM_MIGRATE_MIGRATOR_RUN_H_

#include <span>
#include <stop_token>
#include <string>

#include "migrate/quilvexapi/client.h"
#include "util/task/status/status.h"

namespace qcm::migrate::migrator {

struct RunOptions {
  // Where the client connects (tests point it at the local emulator).
  quilvexapi::ClientSettings settings = quilvexapi::ClientSettings::FromEnvironment();
  // The value of the flag `output`: the uploader's dump directory, or "".
  std::string output_dir;
};

// Builds the mail service client, the encrypter and the uploader, walks the
// inputs, and migrates every message the archives yield: PST files first,
// then mbox files, each set in ascending byte order, one file after another.
// Returns an error only for set-up failures (the key file cannot be read:
// 1101; the input walk fails: 1110 or 500); failures of single files and
// messages are logged and counted, and the run goes on.
Status Run(std::stop_token ctx, std::span<const std::string> inputs,
           const std::string& credentials_file, int64_t quota, bool dryrun,
           const RunOptions& options = RunOptions());

}  // namespace qcm::migrate::migrator

#endif  // QCM_MIGRATE_MIGRATOR_RUN_H_
