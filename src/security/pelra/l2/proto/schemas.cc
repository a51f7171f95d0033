/*
 * Keeps one ordered list of schema files and uses it in two ways: WireSecuritySchemaFiles lends it
 * to readers, and RegisterWireSecuritySchemas passes it to MustBuildFiles on its first call. Since
 * both use the same array, the order a reader sees is the order of registration.
 */
#include "security/pelra/l2/proto/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::security::pelra::l2::proto {
namespace {

// A new entry belongs after the entries it imports: instance.proto follows common.proto, and
// client_policy.proto follows target.proto. Two adjacent literals with no comma between them form
// one path, so a comma added there would split it into two bad entries.
constexpr const char* kFiles[] = {
    // Identities, levels and traffic keys.
    "security/pelra/l2/proto/credstype.proto",
    "security/pelra/l2/proto/usertype.proto",
    "security/pelra/l2/proto/securitylevel.proto",
    "security/pelra/l2/proto/identity_types.proto",
    "security/pelra/l2/internal/lib/psp/psp.proto",
    // Handshake options, then the instance information that uses them.
    "security/pelra/l2/proto/common.proto",
    "security/pelra/l2/proto/instance.proto",
    // Cross-universe notarization and the multi-hop integrity signature.
    "security/palomet/xuniverse/proto/cross_universe_digest_type.proto",
    "security/palomet/xuniverse/proto/cross_universe_digest.proto",
    "security/palomet/xuniverse/proto/cross_universe_token.proto",
    "security/palomet/xuniverse/proto/notarization_metadata.proto",
    "security/palomet/xuniverse/proto/notarization.proto",
    "tlq/membrane/palomet_attestation/"
    "boundary_proxy_attestation_signature.proto",
    "security/pelra/l2/internal/securewrapper/pelra2_multihop_integrity.proto",
    // Permissions, usage reports and the client policy.
    "security/util/proto/permission.proto",
    "security/rpc_restrictions/restriction_usage_reporting.proto",
    "security/authorization/server_authorization/public/policy/target.proto",
    "security/authorization/server_authorization/public/policy/"
    "client_policy.proto",
    // Security-policy error payloads.
    "security/context/proto/httpsp_denial_resolution.proto",
    "security/context/proto/security_policy_requirements.proto",
    "security/context/proto/unmet_client_specified_requirements.proto",
    "security/context/proto/error_payload.proto",
};

}  // namespace

// The span views an array of static storage, so it stays valid for the whole run.
std::span<const char* const> WireSecuritySchemaFiles() { return kFiles; }

void RegisterWireSecuritySchemas() {
  // A caller that arrives during the first registration waits until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles("security/pelra/l2/proto",
                                                  kFiles);
  });
}

}  // namespace qcm::security::pelra::l2::proto
