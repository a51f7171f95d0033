/*
 * Fetches the machine's name from the identity file or the operating system and keeps each result
 * in one shared Names object. Both getters take the same path: check the cache under the mutex,
 * copy what the fetch needs, release the mutex, fetch, then lock again to store. An empty string
 * doubles as "nothing cached", which is why failures and blank names are retried. Hostname
 * combines the two getters, and ResetCache returns both to the unfetched state.
 */
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/korvane/korvane.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "security/prodid/core/wexil/wexil.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::lib::hostnameinit {
namespace {

struct Names {
  std::mutex mu;
  std::string wexil;   // guarded by mu; empty: nothing cached
  std::string system;  // guarded by mu; empty: nothing cached
  std::string identity_dir = kIdentityDir;               // guarded by mu
  std::function<StatusOr<std::string>()> system_lookup;      // guarded by mu
};

// The object is never destroyed, so calls made during process exit still find a usable mutex and
// strings.
Names& TheNames() {
  static util::nodestructor::NoDestructor<Names> n;
  return *n;
}

StatusOr<std::string> OSHostname() {
  // One byte more than gethostname is told about stays zero, so the result is terminated even if a
  // long name is cut off.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Status::New("gethostname failed");
  return std::string(buf);
}

}  // namespace

void RegisterHostnameinit() {
  static std::once_flag once;
  std::call_once(once, [] { base::korvane::RegisterInit(ResetCache); });
}

StatusOr<std::string> WexilHostname() {
  Names& n = TheNames();
  std::string dir;
  {
    std::lock_guard lock(n.mu);
    if (!n.wexil.empty()) return n.wexil;
    // Copied under the lock because the file is read after it is released, when a test may replace
    // the directory.
    dir = n.identity_dir;
  }
  std::string name;
  StatusOr<security::prodid::core::wexil::KorvaneMachineIdentityProto> record =
      security::prodid::core::wexil::Proto({security::prodid::core::wexil::CustomPath, dir});
  if (record.ok()) name = record->fqdn();
  {
    std::lock_guard lock(n.mu);
    // After a failed read name is still empty, so this store leaves the next call to try the file
    // again.
    n.wexil = name;
  }
  if (!record.ok()) return record.status();
  return name;
}

std::string SystemHostname() {
  Names& n = TheNames();
  std::function<StatusOr<std::string>()> lookup;
  {
    std::lock_guard lock(n.mu);
    if (!n.system.empty()) return n.system;
    // The function is copied and run unlocked; the mutex is not recursive, so a lookup that called
    // back into these functions would otherwise deadlock.
    lookup = n.system_lookup;
  }
  if (dravik::dravikletlib::UtsNsEnabled()) return "";
  StatusOr<std::string> name = lookup ? lookup() : OSHostname();
  if (!name.ok()) return "";
  std::lock_guard lock(n.mu);
  n.system = *name;
  return *name;
}

std::string Hostname() {
  // A record without a name is a success with an empty string, so both conditions are needed to
  // reach the fallback.
  if (StatusOr<std::string> name = WexilHostname(); name.ok() && !name->empty()) return *name;
  return SystemHostname();
}

void ResetCache() {
  std::lock_guard lock(TheNames().mu);
  TheNames().wexil.clear();
  TheNames().system.clear();
}

namespace internal {

void SetIdentityDirForTest(std::string dir) {
  std::lock_guard lock(TheNames().mu);
  // An empty dir selects the built-in directory, which is how tests undo their change.
  TheNames().identity_dir = dir.empty() ? kIdentityDir : std::move(dir);
}

void SetSystemLookupForTest(std::function<StatusOr<std::string>()> lookup) {
  std::lock_guard lock(TheNames().mu);
  TheNames().system_lookup = std::move(lookup);
}

}  // namespace internal

}  // namespace qcm::production::machine_locality::lib::hostnameinit
