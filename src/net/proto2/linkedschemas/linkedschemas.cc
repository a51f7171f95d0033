/*
 * Looks up each listed schema in the generated descriptor pool and stops the process at the first
 * one missing.
 */
#include "net/proto2/linkedschemas/linkedschemas.h"

#include <google/protobuf/descriptor.h>

#include <string>

#include "base/exit/exit.h"

namespace qcm::net::proto2::linkedschemas {

void RequireLinked(std::string_view owner, std::span<const char* const> files) {
  const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
  for (const char* file : files) {
    // The lookup itself builds the file's descriptors, so list order is build order.
    if (pool->FindFileByName(file) == nullptr) {
      ::qcm::base::exit::Panic(std::string(owner) +
                               ": schema not linked: " + file);
    }
  }
}

}  // namespace qcm::net::proto2::linkedschemas
