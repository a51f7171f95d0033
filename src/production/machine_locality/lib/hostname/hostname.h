// The process-wide host name, held in a cache that is filled on first use
// and refilled when the running cluster task has been migrated since.
//
// Thread-safe: the cache has its own mutex.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_HOSTNAME_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_HOSTNAME_H_

#include <memory>
#include <string>

#include "production/machine_locality/lib/dtmcache/dtmcache.h"
#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::hostname {

// Builds the process-wide cache over the task's migration counter (the
// constant checker when the counter cannot be opened; that failure is logged
// only inside a cluster task, where DRAVIK_TASK_HANDLE is set); idempotent.
void RegisterHostname();

// The host name: the identity file's name when the file reads (even an
// empty name), else the system host name; NotFound "unable to get
// SystemHostname" when that is empty. Values and errors stay cached until
// the migration count changes.
StatusOr<std::string> Hostname();

namespace internal {
// A cache with the host-name fill function over `checker`.
std::unique_ptr<dtmcache::Cache<dtmcache::String>> NewHostnameCache(
    std::shared_ptr<const dtmcache::MigrationChecker> checker);
// The checker RegisterHostname uses: the counter in `migration_dir`, or the
// constant checker after logging the failure as above.
std::shared_ptr<const dtmcache::MigrationChecker> NewChecker(const std::string& migration_dir);
}  // namespace internal

}  // namespace qcm::production::machine_locality::lib::hostname

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_HOSTNAME_H_
