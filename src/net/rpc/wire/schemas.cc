/*
 * Keeps one ordered list of schema files, which is both handed out to callers and used to build
 * the descriptors once per process.
 */
#include "net/rpc/wire/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::net::rpc::wire {
namespace {

// Order matters: net/rpc/rpc.proto stands after the annotation, stream and tallix-context files
// because it imports all three.
constexpr const char* kFiles[] = {
    "boundary_proxy/proto_compare/annotation.proto",
    "net/rpc/stream.proto",
    "net/rpc/tallix-context.proto",
    "net/rpc/loadbalancing-feedback.proto",
    "net/rpc/common/security-level-insufficient.proto",
    "net/rpc/rpc.proto",
    "privacy/context/lib/monitoring_data.proto",
};

}  // namespace

std::span<const char* const> WireHeaderSchemaFiles() { return kFiles; }

void RegisterWireHeaderSchemas() {
  // Concurrent callers wait in call_once until the first has finished, so each returns with the
  // descriptors built.
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles("net/rpc/wire", kFiles);
  });
}

}  // namespace qcm::net::rpc::wire
