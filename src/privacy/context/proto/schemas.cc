/*
 * Keeps one ordered list of schema paths and serves it two ways: as a read-only view for callers,
 * and as the input to a descriptor build that runs once per process.
 */
#include "privacy/context/proto/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::privacy::context::proto {
namespace {

// Array position is the build order, so a new file goes below everything it imports and above
// everything that imports it.
constexpr const char* kFiles[] = {
    "privacy/ptoken/public/core/ptoken.proto",
    "privacy/ptoken/public/core/logical_policy.proto",
    "privacy/ptoken/public/core/request_context_defs.proto",
    "privacy/context/proto/privacy_attributes_setter.proto",
    "privacy/ptoken/public/core/request_context.proto",
    "privacy/ptoken/public/core/sot_mappings_defs.proto",
    "privacy/ptoken/public/core/sot_mappings.proto",
    "privacy/context/proto/privacy_context_id.proto",
    "privacy/data_governance/attributes/proto/ddt.proto",
    "privacy/context/proto/privacy_context.proto",
    "privacy/context/proto/privacy_context_delta.proto",
    "privacy/context/proto/policy_breakglass.proto",
    "privacy/context/proto/privacy_context_config.proto",
    "dravik/common/data_protection_attributes.proto",
    "tech/label/proto/label.proto",
};

}  // namespace

// The span views static storage, so it stays valid for the life of the program.
std::span<const char* const> PrivacyContextSchemaFiles() { return kFiles; }

void RegisterPrivacyContextSchemas() {
  static std::once_flag once;
  // Concurrent callers wait here until the first build has finished, so each returns with the
  // descriptors ready.
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles("privacy/context/proto",
                                                  kFiles);
  });
}

}  // namespace qcm::privacy::context::proto
