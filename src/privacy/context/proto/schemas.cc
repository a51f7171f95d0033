#include "privacy/context/proto/schemas.h"

#include <google/protobuf/descriptor.h>

#include <mutex>
#include <string>

#include "base/exit/exit.h"

namespace qcm::privacy::context::proto {
namespace {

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
};

}  // namespace

std::span<const char* const> PrivacyContextSchemaFiles() { return kFiles; }

void RegisterPrivacyContextSchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking for a file builds it after the files it imports.
    const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
    for (const char* file : kFiles) {
      if (pool->FindFileByName(file) == nullptr) {
        ::qcm::base::exit::Panic(
            std::string("privacy/context/proto: schema not linked: ") + file);
      }
    }
  });
}

}  // namespace qcm::privacy::context::proto
