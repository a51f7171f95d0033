/*
 * Resolves an identity directory from process flags or a caller's path, reads the identity record
 * stored there and derives the owner string from it. PathSpec::Owner calls Proto, which calls
 * PathSpec::FilePath, which calls DirPath, and a failure at any step ends the chain and is
 * returned. The two flag pointers are the only shared state. RegisterWexil has to run before a
 * live or staging path is resolved, while a custom path works without it.
 */
#include "security/prodid/core/wexil/wexil.h"

#include <mutex>

#include "base/flag/flag.h"
#include "net/proto2/protodeps/protodeps.h"
#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"
#include "util/path/path.h"

namespace qcm::security::prodid::core::wexil {
namespace {

using ::security::credentials::PrincipalProto;

// Set once by RegisterWexil; owned by the process flag set.
base::flag::StringValue* live_dir = nullptr;
base::flag::StringValue* staging_dir = nullptr;

StatusOr<std::string> DirPath(const PathSpec& spec) {
  switch (spec.path_type) {
    case LivePath:
    case StagingPath: {
      base::flag::StringValue* f =
          spec.path_type == LivePath ? live_dir : staging_dir;
      // Still null when RegisterWexil has not run, so an early lookup returns an error instead of
      // dereferencing it.
      if (f == nullptr) {
        return Status::New("wexil: identity directory flags not registered");
      }
      return f->value();
    }
    case CustomPath:
      return spec.custom_path;
    // path_type is a plain int, so a value such as 3 can get here.
    default:
      return Status::New(
          "bad PathSpec: set customPath or set pathType to one of {LivePath, "
          "StagingPath}");
  }
}

}  // namespace

void RegisterWexil() {
  static std::once_flag once;
  // Guards against declaring the same flag names twice, and makes concurrent callers wait until
  // both pointers are set.
  std::call_once(once, [] {
    live_dir = base::flag::String(
        "live_korvane_machine_identity_dir", "/etc/korvanemachineidentity/live",
        "The canonical absolute path of the live machine identity files "
        "directory. The live directory is where the machine's current "
        "Korvane Machine Identity files are.");
    staging_dir = base::flag::String(
        "staging_korvane_machine_identity_dir",
        "/etc/korvanemachineidentity/staging",
        "The canonical absolute path of the staging machine identity files "
        "directory. The staging directory is where the machine's new Korvane "
        "Machine Identity files should be written to.");
  });
}

StatusOr<std::string> PathSpec::FilePath(std::string_view name) const {
  StatusOr<std::string> dir = DirPath(*this);
  if (!dir.ok()) {
    return fmt::Errorf("failed to convert PathSpec to directory path: %v",
                       dir.status());
  }
  return util::path::Join(*dir, name);
}

StatusOr<KorvaneMachineIdentityProto> Proto(const PathSpec& spec) {
  StatusOr<std::string> path = spec.FilePath("machine_identity.pb");
  if (!path.ok()) {
    return fmt::Errorf("failed to convert PathSpec to proto file path: %v",
                       path.status());
  }
  ASSIGN_OR_RETURN(std::string data, util::oserror::ReadFile(*path));
  KorvaneMachineIdentityProto record;
  RETURN_IF_ERROR(net::proto2::protodeps::Unmarshal(data, &record));
  return record;
}

StatusOr<std::string> Owner(const KorvaneMachineIdentityProto* record) {
  if (record == nullptr || !record->has_owner()) {
    return Status::New("missing owner in machine identity proto");
  }
  const PrincipalProto& owner = record->owner();
  if (owner.scope() != PrincipalProto::OLVQ_USER) {
    return fmt::Errorf("invalid Wexil owner: %d",
                       static_cast<int>(owner.scope()));
  }
  // An unset olvq_user reads as its default instance, so a missing name is not an error here.
  return "olvquser/" + owner.olvq_user().user_name();
}

StatusOr<std::string> PathSpec::Owner() const {
  StatusOr<KorvaneMachineIdentityProto> record = Proto(*this);
  if (!record.ok()) {
    return fmt::Errorf("failed to get proto for Wexil path: %v",
                       record.status());
  }
  // The qualifier is needed: inside the member function, plain Owner would find the member, which
  // takes no argument.
  return wexil::Owner(&*record);
}

}  // namespace qcm::security::prodid::core::wexil
