// The tracing schemas as a binary that links every schema (like the tool)
// registers them: census of every file and registration order.
#include "rezadudiz/tracing/proto/schemas.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "testing/schemacensus/schemacensus.h"

namespace qcm::rezadudiz::tracing::proto {
namespace {

using testing::schemacensus::FileCensus;
using testing::schemacensus::TakeCensus;

constexpr char kMessageSet[] = "net/proto2/bridge/proto/message_set.proto";
constexpr char kJspb[] = "java/com/korvane/apps/jspb/jspb.proto";

// Compares the linked schemas with summaries kept by hand, so a change to a schema that alters its
// summary has to be repeated here.
TEST(TracingSchemasTest, Census) {
  // An entry gives the file name, package, syntax and imports, followed by three counts. The
  // package of tracerecord.proto is empty.
  const FileCensus want[] = {
      {"rezadudiz/tracing/proto/source_location.proto",
       "rezadudiz.tracing",
       "proto3",
       {},
       1,
       0,
       0},
      {"rezadudiz/tracing/proto/channel_id.proto",
       "rezadudiz.tracing.channels",
       "proto2",
       {},
       1,
       1,
       0},
      {"rezadudiz/tracing/proto/tracerecord.proto",
       "",
       "proto2",
       {kJspb, kMessageSet, "rezadudiz/tracing/proto/source_location.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto",
        "util/task/status.proto"},
       6,
       2,
       2},
      {"rezadudiz/tracing/proto/local_trace_record.proto",
       "rezadudiz.tracing",
       "proto2",
       {kMessageSet, "rezadudiz/tracing/proto/tracerecord.proto"},
       1,
       0,
       1},
      {"rezadudiz/tracing/proto/span_link.proto",
       "rezadudiz.tracing",
       "proto2",
       {kJspb, kMessageSet},
       2,
       1,
       2},
      {"rezadudiz/tracing/proto/tracecontext.proto",
       "rezadudiz.tracing",
       "proto2",
       {kJspb},
       1,
       0,
       0},
      {"rezadudiz/tracing/proto/rpc_traced_request.proto",
       "rezadudiz.tracing",
       "proto2",
       {kJspb},
       1,
       0,
       0},
      {"rezadudiz/tracing/proto/rpc_trace_info.proto",
       "rezadudiz.tracing",
       "proto2",
       {"net/base/qos.proto", kMessageSet},
       7,
       1,
       5},
      {"rezadudiz/tracing/proto/trace_log_entry_metadata.proto",
       "rezadudiz.tracing",
       "proto2",
       {kMessageSet},
       1,
       0,
       1},
      {"rezadudiz/tracing/proto/traceconfig.proto",
       "rezadudiz.tracing",
       "proto2",
       {},
       1,
       0,
       0},
      {"rezadudiz/tracing/internal/brascot_log_entry.proto",
       "rezadudiz.tracing",
       "proto2",
       {},
       1,
       0,
       0},
      {"rezadudiz/tracing/proto/process_info.proto",
       "rezadudiz.tracing",
       "proto2",
       {"devtools/api/buildinfo/buildinfo.proto",
        "dravik/common/app_class.proto", kMessageSet},
       4,
       0,
       1},
      {"rezadudiz/tracing/proto/quenda_sampling_config.proto",
       "rezadudiz.tracing",
       "proto2",
       {},
       2,
       0,
       0},
  };
  // Runs first, so that a schema missing from the binary ends in the Panic that names it and not
  // in a failed census.
  RegisterTracingSchemas();
  // Both lists hold 13 files. A file added to the registration list alone fails here, before any
  // entry is compared. The order of the entries is not checked, since each is looked up by name.
  ASSERT_EQ(std::size(want), TracingSchemaFiles().size());
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // Ends the test at the first schema without a census, because *got below needs a value.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
}

// Each file is registered after every file of this package it imports.
TEST(TracingSchemasTest, RegistrationOrderFollowsImports) {
  std::span<const char* const> files = TracingSchemaFiles();
  const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const auto* file = pool->FindFileByName(files[i]);
    ASSERT_NE(file, nullptr);
    // These are the direct imports; an import that is itself in the list has its own imports
    // checked at its own index.
    for (int d = 0; d < file->dependency_count(); ++d) {
      const std::string& dep = file->dependency(d)->name();
      const auto at = std::find(files.begin(), files.end(), dep);
      // An import from elsewhere, such as util/task/status.proto, is not in the list and has no
      // position to compare.
      if (at != files.end()) {
        // For local_trace_record.proto at index 3 the import tracerecord.proto is found at index
        // 2, and 2 < 3 holds. An import registered too late would have the larger index and fail.
        EXPECT_LT(static_cast<size_t>(at - files.begin()), i) << dep;
      }
    }
  }
}

// The record file has no package: its messages take top-level names that
// no type of ours may take.
TEST(TracingSchemasTest, RecordMessagesHaveTopLevelNames) {
  const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
  // The lookup takes full names, so "TraceRecord" is found only if no package stands before it.
  // The nested groups follow with their path.
  for (const char* name :
       {"TraceRecord", "TraceRecord.ChannelEntry",
        "TraceRecord.ChannelEntry.AnnotationEntry",
        "TraceRecord.ChannelEntry.AnnotationEntry.SymbolizedStackFrame",
        "EncryptedAnnotationPlaceholder"}) {
    SCOPED_TRACE(name);
    const auto* d = pool->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    // The name alone does not tell which schema declares it, so the file is checked as well.
    EXPECT_EQ(d->file()->name(), "rezadudiz/tracing/proto/tracerecord.proto");
  }
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::proto
