/*
 * Answers host-name requests from one process-wide cache joined to a migration counter.
 * RegisterHostname picks a checker and builds the cache once, and Hostname registers on demand
 * before reading it. Fill supplies the value from hostnameinit when the cache asks for one. The
 * internal builders take the checker and the directory as arguments, so the same wiring can run
 * over other counters.
 */
#include "production/machine_locality/lib/hostname/hostname.h"

#include <cstdlib>
#include <mutex>

#include "dravik/dravikletlib/migrationinfo/migrationinfo.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "production/machine_locality/lib/logging/logging.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::machine_locality::lib::hostname {
namespace {

namespace migrationinfo = ::qcm::dravik::dravikletlib::migrationinfo;
constexpr util::task::status::Code kNotFound = 5;

// The task migration information seen as a checker.
class InfoChecker : public dtmcache::MigrationChecker {
 public:
  explicit InfoChecker(std::unique_ptr<migrationinfo::Info> info) : info_(std::move(info)) {}
  uint32_t NumberOfMigrations() const override { return info_->NumberOfMigrations(); }

 private:
  // Owned here, so the counter lives as long as the checker that the cache holds.
  std::unique_ptr<migrationinfo::Info> info_;
};

// An identity record without a name still counts as success here, unlike in
// hostnameinit::Hostname, which goes on to the system name. SystemHostname signals failure by an
// empty string, which is turned into an error so the cache stores a failure rather than a blank
// name.
StatusOr<dtmcache::String> Fill() {
  if (StatusOr<std::string> name = hostnameinit::WexilHostname(); name.ok()) return *name;
  std::string name = hostnameinit::SystemHostname();
  if (name.empty()) return util::task::status::Error(kNotFound, "unable to get SystemHostname");
  return name;
}

// Returns the pointer itself by reference so that RegisterHostname can assign it; it is null until
// then.
std::unique_ptr<dtmcache::Cache<dtmcache::String>>& TheCache() {
  static util::nodestructor::NoDestructor<std::unique_ptr<dtmcache::Cache<dtmcache::String>>> c;
  return *c;
}

}  // namespace

namespace internal {

std::unique_ptr<dtmcache::Cache<dtmcache::String>> NewHostnameCache(
    std::shared_ptr<const dtmcache::MigrationChecker> checker) {
  return std::make_unique<dtmcache::Cache<dtmcache::String>>(std::move(checker), Fill);
}

std::shared_ptr<const dtmcache::MigrationChecker> NewChecker(const std::string& migration_dir) {
  StatusOr<std::unique_ptr<migrationinfo::Info>> info =
      migrationinfo::Info::New({migrationinfo::Info::WithPath(migration_dir)});
  // A successful result holding a null pointer also ends at the constant checker, but without a
  // log line, since there is no error to report.
  if (info.ok() && *info != nullptr) return std::make_shared<InfoChecker>(std::move(*info));
  const char* handle = std::getenv("DRAVIK_TASK_HANDLE");
  // An empty handle is treated like an unset one.
  if (!info.ok() && handle != nullptr && *handle != '\0') {
    logging::Errorf("Failed creating DTM checker: %v", info.status());
  }
  return std::make_shared<dtmcache::ConstantMigrationChecker>();
}

}  // namespace internal

void RegisterHostname() {
  // Concurrent first callers wait in call_once until the pointer is assigned, so none of them goes
  // on to use a null cache.
  static std::once_flag once;
  std::call_once(once, [] {
    TheCache() = internal::NewHostnameCache(internal::NewChecker(migrationinfo::kDefaultDir));
  });
}

StatusOr<std::string> Hostname() {
  RegisterHostname();  // callers outside the registered program
  StatusOr<dtmcache::String> v = TheCache()->Get();
  if (!v.ok()) return v.status();
  return *v;
}

}  // namespace qcm::production::machine_locality::lib::hostname
