// The two sources of the machine's name, each cached for the life of the
// process: the fully qualified name in the machine identity file and the
// operating system's host name; and the start-up hook that clears both.
//
// Thread-safe: one mutex guards both cached names. Lookups read the cache
// under it and fetch outside it, so two tasks may fetch at once and the
// later store wins.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAMEINIT_HOSTNAMEINIT_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAMEINIT_HOSTNAMEINIT_H_

#include <functional>
#include <string>

#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::hostnameinit {

// The directory of the identity file (machine_identity.pb) read by
// WexilHostname, whatever the identity-directory flags say.
inline constexpr char kIdentityDir[] = "/etc/korvanemachineidentity/live";

// Registers ResetCache as a start-up hook; idempotent.
void RegisterHostnameinit();

// The identity file's fully qualified name (empty when its record has none).
// A read or decoding error is returned unchanged. Only a non-empty name is
// kept: otherwise the next call reads the file again.
StatusOr<std::string> WexilHostname();

// The operating system's host name, cached once found; empty (and never
// cached) when DRAVIK_UTS_NS_ENABLED is exactly "true" or the system call
// fails.
std::string SystemHostname();

// WexilHostname's name when it gives one without error, else SystemHostname.
std::string Hostname();

// Forgets both cached names.
void ResetCache();

namespace internal {
// Test seams: the identity file's directory and the system host-name lookup (empty
// functions restore the defaults).
void SetIdentityDirForTest(std::string dir);
void SetSystemLookupForTest(std::function<StatusOr<std::string>()> lookup);
}  // namespace internal

}  // namespace qcm::production::machine_locality::lib::hostnameinit

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAMEINIT_HOSTNAMEINIT_H_
