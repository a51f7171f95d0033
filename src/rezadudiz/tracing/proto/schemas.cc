/*
 * Keeps the list of tracing schema files and, once per process, looks each of them up in the
 * generated descriptor pool, which builds its descriptor. A file that the pool does not know ends
 * in a Panic with the file's name.
 */
#include "rezadudiz/tracing/proto/schemas.h"

#include <google/protobuf/descriptor.h>

#include <mutex>
#include <string>

#include "base/exit/exit.h"

namespace qcm::rezadudiz::tracing::proto {
namespace {

// A file stands after those in this list that it imports: source_location.proto before
// tracerecord.proto, and that before local_trace_record.proto.
constexpr const char* kFiles[] = {
    "rezadudiz/tracing/proto/source_location.proto",
    "rezadudiz/tracing/proto/channel_id.proto",
    "rezadudiz/tracing/proto/tracerecord.proto",
    "rezadudiz/tracing/proto/local_trace_record.proto",
    "rezadudiz/tracing/proto/span_link.proto",
    "rezadudiz/tracing/proto/tracecontext.proto",
    "rezadudiz/tracing/proto/rpc_traced_request.proto",
    "rezadudiz/tracing/proto/rpc_trace_info.proto",
    "rezadudiz/tracing/proto/trace_log_entry_metadata.proto",
    "rezadudiz/tracing/proto/traceconfig.proto",
    "rezadudiz/tracing/internal/brascot_log_entry.proto",
    "rezadudiz/tracing/proto/process_info.proto",
    "rezadudiz/tracing/proto/quenda_sampling_config.proto",
};

}  // namespace

std::span<const char* const> TracingSchemaFiles() { return kFiles; }

void RegisterTracingSchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking for a file builds it after the files it imports.
    const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
    for (const char* file : kFiles) {
      // Null means that no generated code for this file was linked in.
      if (pool->FindFileByName(file) == nullptr) {
        ::qcm::base::exit::Panic(
            std::string("rezadudiz/tracing/proto: schema not linked: ") + file);
      }
    }
  });
}

}  // namespace qcm::rezadudiz::tracing::proto
