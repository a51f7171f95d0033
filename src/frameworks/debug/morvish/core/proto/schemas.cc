/*
 * Keeps the debug-log schema files in one ordered list and builds their descriptors from it, once
 * per process.
 */
#include "frameworks/debug/morvish/core/proto/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::frameworks::debug::morvish::core::proto {
namespace {

#define QCM_MORVISH_PROTO(f) "frameworks/debug/morvish/core/proto/" f ".proto"
// A file stands below those it imports, as data_id does below data_id_type and label; keep this
// when adding one.
constexpr const char* kFiles[] = {
    QCM_MORVISH_PROTO("data_id_type"),
    QCM_MORVISH_PROTO("label"),
    QCM_MORVISH_PROTO("data_id"),
    QCM_MORVISH_PROTO("severity"),
    QCM_MORVISH_PROTO("source_code_location"),
    QCM_MORVISH_PROTO("tracing_state"),
    QCM_MORVISH_PROTO("request_extension"),
    QCM_MORVISH_PROTO("tracer_metadata"),
    QCM_MORVISH_PROTO("legacy_request_metadata"),
    QCM_MORVISH_PROTO("trace_owner"),
    QCM_MORVISH_PROTO("request_metadata"),
    QCM_MORVISH_PROTO("morvish_entry"),
};
#undef QCM_MORVISH_PROTO

}  // namespace

std::span<const char* const> MorvishSchemaFiles() { return kFiles; }

void RegisterMorvishSchemas() {
  // Concurrent callers wait here until the build has finished, so descriptors are ready when any
  // call returns.
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles(
        "frameworks/debug/morvish/core/proto", kFiles);
  });
}

}  // namespace qcm::frameworks::debug::morvish::core::proto
