// The machine identity file: one KorvaneMachineIdentityProto, binary encoded,
// in "machine_identity.pb" inside an identity directory (the live one in
// force, the staging one receiving a new identity, or one the caller names),
// and the machine's owner account derived from it.
//
// Nothing is cached: every call reads the flags and the file anew. Nothing
// is logged; every failure is returned.
//
// Thread-safe: calls share only the flag values, which they read.
#ifndef QCM_SECURITY_PRODID_CORE_WEXIL_WEXIL_H_
#define QCM_SECURITY_PRODID_CORE_WEXIL_WEXIL_H_

#include <string>
#include <string_view>

#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "util/task/status/status.h"

namespace qcm::security::prodid::core::wexil {

using ::security_prodid::KorvaneMachineIdentityProto;

// Declares the flags live_korvane_machine_identity_dir and
// staging_korvane_machine_identity_dir; idempotent.
void RegisterWexil();

// Kinds of identity directory (PathSpec::path_type).
inline constexpr int LivePath = 0;  // flag live_korvane_machine_identity_dir
inline constexpr int StagingPath =
    1;  // flag staging_korvane_machine_identity_dir
inline constexpr int CustomPath = 2;  // PathSpec::custom_path

// Where the identity directory is. The zero value is the live directory.
struct PathSpec {
  int path_type = LivePath;
  std::string custom_path;  // used with CustomPath only, also when empty

  // The directory and `name` joined with "/" and lexically cleaned. An
  // unknown path_type gives "failed to convert PathSpec to directory path:
  // bad PathSpec: ...".
  StatusOr<std::string> FilePath(std::string_view name) const;
  // Owner of Proto(*this); a read or decoding error is wrapped as "failed to
  // get proto for Wexil path: %v", an owner error returned unchanged.
  StatusOr<std::string> Owner() const;
};

// Reads and decodes "machine_identity.pb" of `spec`. A path error is wrapped
// as "failed to convert PathSpec to proto file path: %v"; read and decoding
// errors are returned unchanged.
StatusOr<KorvaneMachineIdentityProto> Proto(const PathSpec& spec);

// "olvquser/" and the owner's user name for an owner of scope OLVQ_USER
// (the name may be absent). Errors: "missing owner in machine identity
// proto" for a null record or one without owner, "invalid Wexil owner: N"
// for any other scope N.
StatusOr<std::string> Owner(const KorvaneMachineIdentityProto* record);

}  // namespace qcm::security::prodid::core::wexil

#endif  // QCM_SECURITY_PRODID_CORE_WEXIL_WEXIL_H_
