/*
 * Holds one ordered table of schema file names and uses it twice: callers can view it, and
 * registration passes it to the descriptor builder under a once-guard. The order of the table is
 * the order of building.
 */
#include "security/credentials/proto/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::security::credentials::proto {
namespace {

// A new file goes below every listed file it imports: authenticator.proto, for instance, follows
// universe.proto and standard_dat_scope.proto. The census test expects this same order.
constexpr const char* kFiles[] = {
    "security/credentials/proto/principal.proto",
    "security/palomet/proto/core/palomet_core.proto",
    "security/palomet/proto/palomet.proto",
    "identity/sarnet/proto/platform_options.proto",
    "identity/sarnet/proto/universe.proto",
    "security/credentials/proto/data_access_token_scope.proto",
    "security/data_access/proto/standard_dat_scope.proto",
    "security/credentials/proto/authenticator.proto",
    "logs/proto/security/credentials/loggable_authenticator.proto",
    "security/credentials/proto/iam_request_attributes.proto",
    "security/credentials/proto/end_user_credentials.proto",
    "logs/proto/security/credentials/loggable_end_user_credentials.proto",
    "security/credentials/proto/original_authority.proto",
    "security/credentials/proto/loggable_original_authority.proto",
    "logs/proto/security/credentials/loggable_original_authority.proto",
    "ostrel/mint/protos/core/signature_type.proto",
    "ostrel/mint/protos/core/mint.proto",
    "security/mirdane/authentication_data.proto",
    "security/mirdane/service_ticket.proto",
    "security/mirdane/rp/corpsso_verifiers.proto",
};

}  // namespace

// The span views the static array without copying, so it stays valid for the life of the process.
std::span<const char* const> CredentialSchemaFiles() { return kFiles; }

void RegisterCredentialSchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles("security/credentials/proto",
                                                  kFiles);
  });
}

}  // namespace qcm::security::credentials::proto
