// The RPC wire schemas as a binary that links every schema (like the tool)
// registers them: census of every file, registration order, the header
// tables in declaration order, and the comparison annotations read back from
// the registered descriptors.
#include "net/rpc/wire/schemas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boundary_proxy/proto_compare/annotation.pb.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::net::rpc::wire {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::qcm::testing::schemacensus::EnumValues;
using ::qcm::testing::schemacensus::FieldRow;
using ::qcm::testing::schemacensus::FieldTable;
using ::qcm::testing::schemacensus::FileCensus;
using ::qcm::testing::schemacensus::kDescriptorSchema;
using ::qcm::testing::schemacensus::CensusDifferences;

// Import paths that several census rows share. None is in WireHeaderSchemaFiles, so the
// import-order test passes over them.
constexpr char kMessageSet[] = "net/proto2/bridge/proto/message_set.proto";
constexpr char kPrivacyContext[] =
    "privacy/context/proto/privacy_context.proto";
constexpr char kStatus[] = "util/task/status.proto";

// Compares each registered file with a row of path, package, syntax, imports and three counts. The
// last count agrees with the extensions that ExtensionNumbers looks up: seven for the annotation
// file and one each for load-balancing feedback, the security-level payload and rpc.proto.
// Extensions declared inside a message count too, such as the one in RPC_LogEntry.
TEST(WireHeaderSchemasTest, Census) {
  // The rows stand in the same order as WireHeaderSchemaFiles, so a file added there belongs at
  // the same place here.
  const FileCensus want[] = {
      {"boundary_proxy/proto_compare/annotation.proto",
       "proto_compare",
       "proto2",
       {std::string(kDescriptorSchema)},
       2,
       5,
       7},
      {"net/rpc/stream.proto",
       "rpc",
       "proto2",
       {kPrivacyContext, kStatus},
       1,
       1,
       0},
      {"net/rpc/tallix-context.proto", "rpc", "proto2", {}, 1, 0, 0},
      {"net/rpc/loadbalancing-feedback.proto",
       "rpc",
       "proto2",
       {kMessageSet},
       1,
       0,
       1},
      {"net/rpc/common/security-level-insufficient.proto",
       "rpc",
       "proto2",
       {kMessageSet},
       1,
       1,
       1},
      {"net/rpc/rpc.proto",
       "",
       "proto2",
       {"google/protobuf/duration.proto", kMessageSet,
        "net/rpc/tallix-context.proto", "net/rpc/stream.proto",
        "rezadudiz/tracing/proto/rpc_traced_request.proto", kPrivacyContext,
        "security/pelra/l2/internal/lib/psp/psp.proto",
        "security/pelra/l2/internal/securewrapper/"
        "pelra2_multihop_integrity.proto",
        "security/rpc_restrictions/restriction_usage_reporting.proto",
        "boundary_proxy/proto_compare/annotation.proto", kStatus},
       41,
       12,
       1},
      {"privacy/context/lib/monitoring_data.proto",
       "privacy.context.lib",
       "proto2",
       {"privacy/context/proto/evaluation_result.proto",
        "privacy/data_governance/attributes/proto/purpose.proto",
        "privacy/ptoken/public/core/logical_policy.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       0,
       0},
  };
  // Matching the returned differences against IsEmpty makes a failure print them, where a plain
  // true or false would not say which file is off.
  EXPECT_THAT(CensusDifferences(WireHeaderSchemaFiles(), want),
              ::testing::IsEmpty());
}

// An import of one of these files that this package registers comes
// earlier in its list.
TEST(WireHeaderSchemasTest, EachFileRegistersAfterItsImports) {
  RegisterWireHeaderSchemas();
  // Both calls return spans over the same static array, so the begin of one and the end of the
  // other form a valid range. The paths become std::string so that the trace text below can be
  // joined with +.
  std::vector<std::string> ours(WireHeaderSchemaFiles().begin(),
                                WireHeaderSchemaFiles().end());
  for (size_t i = 0; i < ours.size(); ++i) {
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(ours[i]);
    // A fatal check, because `f` is dereferenced in the loop that follows.
    ASSERT_NE(f, nullptr) << ours[i];
    for (int k = 0; k < f->dependency_count(); ++k) {
      const std::string dep = f->dependency(k)->name();
      SCOPED_TRACE(ours[i] + " imports " + dep);
      auto at = std::find(ours.begin(), ours.end(), dep);
      // An import outside the list has no position here to compare, so it is passed over.
      if (at != ours.end()) {
        // For example, rpc.proto at index 5 imports stream.proto at index 1 and the annotation
        // file at index 0, and both are smaller.
        EXPECT_LT(at - ours.begin(), static_cast<ptrdiff_t>(i));
      }
    }
  }
}

// Each row gives number, name, type and label, then the default where one is named. Rows follow
// the order of declaration, not of number: 18 and 11 stand between 7 and 8. The gaps at 29, 32 and
// 34 are reserved numbers, which ReservedNumbers checks.
TEST(WireHeaderSchemasTest, RequestFieldsInDeclarationOrder) {
  const std::vector<FieldRow> want = {
      {1, "type", "int32", "optional", "0"},
      {2, "id", "fixed64", "optional", "0"},
      {3, "method", "string", "optional"},
      {4, "deadline", "double", "optional", "0"},
      {5, "suppress_dups", "bool", "optional", "false"},
      {6, "trace_mask", "int32", "optional", "0"},
      {7, "global_id", "fixed64", "optional"},
      {18, "traced_info", "rezadudiz.tracing.RPCTracedRequest", "optional"},
      {11, "tallix_context", "rpc.TallixContext", "optional"},
      {8, "desired_format", "int32", "optional"},
      {9, "sec_header", "RPC_SecurityHeader", "optional"},
      {10, "streaming", "bool", "optional", "false"},
      {14, "checksum", "fixed32", "optional"},
      {21, "header_checksum", "fixed32", "optional"},
      {15, "payload_format", "int32", "optional"},
      {16, "protocol_version", "int32", "optional"},
      {17, "enhanced_hc", "RPC_EnhancedHCRequest", "optional"},
      {19, "scheduling_hash", "uint64", "optional", "0"},
      {20, "disable_response_checksum", "bool", "optional", "false"},
      {22, "allow_early_reject", "bool", "optional", "false"},
      {23, "request_extensions", "proto2.bridge.MessageSet", "optional"},
      {24, "encrypted_extensions", "bytes", "optional"},
      {25, "stream_header", "rpc.StreamHeader", "optional"},
      {26, "payload_display_when_private", "bool", "optional", "false"},
      {27, "original_payload_size", "int32", "optional"},
      {28, "max_response_payload_size", "int32", "optional"},
      {30, "brascot_forwarder_header", "BrascotForwarderHeader", "optional"},
      {31, "package_name", "string", "optional"},
      {33, "privacy_context", "privacy.context.PrivacyContext", "optional"},
      {35, "criticality", "int32", "optional", "-1"},
  };
  // ElementsAreArray compares length and order as well as content, so a field that merely moves
  // within the schema fails here, though its wire format is the same.
  EXPECT_THAT(FieldTable(::RPC_Request::descriptor()),
              ::testing::ElementsAreArray(want));
}

// As for the request, declaration order rules: canonical_code, number 24, stands between 19 and
// 21. Mind the defaults when changing a row: final_response is true by default, so a response that
// leaves it out reads as final. The gaps at 9 and 26 are reserved.
TEST(WireHeaderSchemasTest, ResponseFieldsInDeclarationOrder) {
  const std::vector<FieldRow> want = {
      {1, "type", "int32", "optional", "0"},
      {2, "status", "int32", "optional", "0"},
      {3, "id", "fixed64", "optional"},
      {4, "error_detail", "string", "optional"},
      {5, "app_code", "int32", "optional", "0"},
      {6, "server_elapsed", "double", "optional"},
      {7, "server_id", "fixed64", "optional"},
      {8, "server_start", "double", "optional"},
      {10, "payload_format", "int32", "optional"},
      {11, "sec_header", "RPC_SecurityHeader", "optional"},
      {12, "final_response", "bool", "optional", "true"},
      {13, "seqno", "int32", "optional", "0"},
      {14, "checksum", "fixed32", "optional"},
      {15, "protocol_version", "int32", "optional"},
      {16, "enhanced_hc", "RPC_EnhancedHCResponse", "optional"},
      {17, "error_code", "int32", "optional"},
      {18, "error_space", "string", "optional"},
      {19, "error_payload", "proto2.bridge.MessageSet", "optional"},
      {24, "canonical_code", "int32", "optional"},
      {21, "header_checksum", "fixed32", "optional"},
      {22, "response_extensions", "proto2.bridge.MessageSet", "optional"},
      {23, "stream_header", "rpc.StreamHeader", "optional"},
      {25, "original_payload_size", "int32", "optional"},
      {27, "privacy_context", "privacy.context.PrivacyContext", "optional"},
  };
  EXPECT_THAT(FieldTable(::RPC_Response::descriptor()),
              ::testing::ElementsAreArray(want));
}

// The two initial token counts default to -1, so an absent count reads differently from an
// explicit 0. token_unit, number 11, is declared before privacy_context, number 10, and its enum
// default is given by name.
TEST(WireHeaderSchemasTest, StreamHeaderFieldsInDeclarationOrder) {
  const std::vector<FieldRow> want = {
      {1, "sequence", "int64", "optional", "0"},
      {2, "tokens", "int64", "optional", "0"},
      {3, "end_of_data", "bool", "optional", "false"},
      {4, "end_of_stream", "bool", "optional", "false"},
      {5, "pure_control_message", "bool", "optional", "false"},
      {6, "status", "util.StatusProto", "optional"},
      {7, "initial_client_tokens", "int64", "optional", "-1"},
      {8, "initial_server_tokens", "int64", "optional", "-1"},
      {9, "message_based_tokens", "bool", "optional", "false"},
      {11, "token_unit", "rpc.StreamHeader.TokenUnit", "optional",
       "UNSPECIFIED"},
      {10, "privacy_context", "privacy.context.PrivacyContext", "optional"},
  };
  EXPECT_THAT(FieldTable(::rpc::StreamHeader::descriptor()),
              ::testing::ElementsAreArray(want));
}

// Numbers that both headers reserve stay free, and 34 carries the overlay.
TEST(WireHeaderSchemasTest, ReservedNumbers) {
  struct Case {
    const Descriptor* d;
    std::vector<int> reserved;
  };
  const Case cases[] = {
      {::RPC_Request::descriptor(), {29, 32, 34}},
      {::RPC_Response::descriptor(), {9, 26, 34}},
      {::RPC_ClientChannelOptions::descriptor(), {12, 26}},
      {::RPC_ServerChannelOptions::descriptor(), {11, 15, 26}},
      {::rpc::TallixContext::descriptor(), {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->full_name());
    std::vector<int> got;
    for (int i = 0; i < c.d->reserved_range_count(); ++i) {
      // The end of a message's reserved range is exclusive: reserving 29 alone gives start 29 and
      // end 30, and so one number.
      for (int n = c.d->reserved_range(i)->start;
           n < c.d->reserved_range(i)->end; ++n) {
        got.push_back(n);
      }
    }
    // Ranges come in the order the schema declares them, so sorting leaves the expected lists free
    // of that order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.reserved);
  }
  // While 34 is reserved in both headers, the protobuf compiler rejects a header field with that
  // number, so the overlay's field cannot collide with one.
  EXPECT_EQ(::RPC_E2EIntegrity_Overlay::descriptor()->field(0)->number(), 34);
}

// Works in three passes. Chosen request fields are compared with exact annotations, then all
// request fields are held to general rules, so that a new field without an annotation fails even
// if no case names it. Last, the response fields are checked to carry no options.
TEST(ComparisonOptionsTest, ReadFromTheRegisteredRequestDescriptor) {
  struct Case {
    const char* field;
    ::proto_compare::FieldDisposition disposition;  // FD_UNSPECIFIED: none
    ::proto_compare::ExcludeReason reason;          // ER_UNSPECIFIED: none
    // True where the field carries the redaction option with omit_entirely set; false means the
    // redaction option is absent altogether.
    bool omit_entirely;
  };
  using ::proto_compare::ER_CONTROL_PARAMETERS;
  using ::proto_compare::ER_OPAQUE_IDENTIFIER;
  using ::proto_compare::ER_TIMESTAMP;
  using ::proto_compare::ER_UNSPECIFIED;
  using ::proto_compare::FD_EXCLUDE;
  using ::proto_compare::FD_INCLUDE;
  using ::proto_compare::FD_UNSPECIFIED;
  // The cases cover each form: included, excluded with a reason, redacted (enhanced_hc and
  // encrypted_extensions, which have no disposition), and criticality with no annotation.
  const Case cases[] = {
      {"type", FD_INCLUDE, ER_UNSPECIFIED, false},
      {"id", FD_EXCLUDE, ER_OPAQUE_IDENTIFIER, false},
      {"deadline", FD_EXCLUDE, ER_TIMESTAMP, false},
      {"tallix_context", FD_EXCLUDE, ER_OPAQUE_IDENTIFIER, false},
      {"sec_header", FD_EXCLUDE, ER_OPAQUE_IDENTIFIER, false},
      {"checksum", FD_EXCLUDE, ER_OPAQUE_IDENTIFIER, false},
      {"enhanced_hc", FD_UNSPECIFIED, ER_UNSPECIFIED, true},
      {"scheduling_hash", FD_EXCLUDE, ER_CONTROL_PARAMETERS, false},
      {"encrypted_extensions", FD_UNSPECIFIED, ER_UNSPECIFIED, true},
      {"stream_header", FD_INCLUDE, ER_UNSPECIFIED, false},
      {"original_payload_size", FD_EXCLUDE, ER_OPAQUE_IDENTIFIER, false},
      {"privacy_context", FD_INCLUDE, ER_UNSPECIFIED, false},
      {"criticality", FD_UNSPECIFIED, ER_UNSPECIFIED, false},
  };
  // Looked up by name, as a comparison tool would.
  const Descriptor* request =
      DescriptorPool::generated_pool()->FindMessageTypeByName("RPC_Request");
  // Fatal, because the loops below dereference `request`.
  ASSERT_NE(request, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f = request->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    const auto& o = f->options();
    // Presence and value are checked apart, because GetExtension returns the default for an absent
    // extension. The value alone could not tell an unset disposition from one set explicitly to
    // FD_UNSPECIFIED.
    EXPECT_EQ(o.HasExtension(::proto_compare::disposition),
              c.disposition != FD_UNSPECIFIED);
    EXPECT_EQ(o.GetExtension(::proto_compare::disposition), c.disposition);
    EXPECT_EQ(o.HasExtension(::proto_compare::exclude_reason),
              c.reason != ER_UNSPECIFIED);
    EXPECT_EQ(o.GetExtension(::proto_compare::exclude_reason), c.reason);
    EXPECT_EQ(o.HasExtension(::proto_compare::redaction), c.omit_entirely);
    // Reading through an absent redaction is allowed: GetExtension then returns the default
    // instance, where omit_entirely is false.
    EXPECT_EQ(o.GetExtension(::proto_compare::redaction).omit_entirely(),
              c.omit_entirely);
  }
  // Every field of the request but criticality carries one annotation.
  for (int i = 0; i < request->field_count(); ++i) {
    const FieldDescriptor* f = request->field(i);
    SCOPED_TRACE(f->name());
    const auto& o = f->options();
    // For criticality the right side is false, so both options must be absent; for any other field
    // at least one must be present.
    EXPECT_EQ(o.HasExtension(::proto_compare::disposition) ||
                  o.HasExtension(::proto_compare::redaction),
              f->name() != "criticality");
    // A reason and an exclusion go together both ways: `id` is excluded and has a reason, while
    // `type` is included and must have none. A redacted field has no disposition, so it must have
    // no reason either.
    EXPECT_EQ(o.HasExtension(::proto_compare::exclude_reason),
              o.GetExtension(::proto_compare::disposition) == FD_EXCLUDE);
  }
  // This option belongs to the file, not to a field, so it is read from the descriptor of the file
  // that declares the request.
  EXPECT_EQ(request->file()->options().GetExtension(
                ::proto_compare::file_vetting_status),
            "latest");
  // The response carries none.
  for (int i = 0; i < ::RPC_Response::descriptor()->field_count(); ++i) {
    // A serialized size of zero rules out any field option, not just the comparison ones: marking
    // a response field deprecated would fail here too.
    EXPECT_EQ(::RPC_Response::descriptor()->field(i)->options().ByteSizeLong(),
              0u);
  }
}

// The comparison keeps order, so it pins the place of 9 in the declaration as well as the number
// of each name. Annotations store the number, so renumbering a reason would change what already
// compiled descriptors say.
TEST(ComparisonOptionsTest, ExcludeReasonNineSitsBetweenFiveAndSix) {
  const std::vector<std::pair<std::string, int>> want = {
      {"ER_UNSPECIFIED", 0},
      {"ER_TIMESTAMP", 1},
      {"ER_STATUS", 2},
      {"ER_METRIC", 3},
      {"ER_CAPACITY", 4},
      {"ER_IDENTIFIER", 5},
      {"ER_OPAQUE_IDENTIFIER", 9},
      {"ER_SIGNATURE", 6},
      {"ER_STREAMED_DATA", 7},
      {"ER_CONTROL_PARAMETERS", 8},
  };
  EXPECT_EQ(EnumValues(::proto_compare::ExcludeReason_descriptor()), want);
}

TEST(ComparisonOptionsTest, NumericUncertaintyIsOneChoice) {
  ::proto_compare::ComparisonOptions o;
  // The two settings share a oneof, where setting one member clears the other. The test goes both
  // ways: 0.5 as float drops the int 3, then the int 4 drops the float.
  o.set_int_uncertainty(3);
  o.set_float_uncertainty(0.5);
  EXPECT_FALSE(o.has_int_uncertainty());
  o.set_int_uncertainty(4);
  EXPECT_FALSE(o.has_float_uncertainty());
  // The case accessor names the member set last, which lets a reader choose without testing each
  // has_ method.
  EXPECT_EQ(o.numeric_uncertainty_case(),
            ::proto_compare::ComparisonOptions::kIntUncertainty);
}

// An extension is known on the wire by its number, not its name. If a number changed, options and
// MessageSet items encoded under the old one would no longer be read as this extension.
TEST(ComparisonOptionsTest, ExtensionNumbers) {
  struct Case {
    // The full name includes the enclosing scope: the package for a top-level extension, and the
    // message as well for one declared inside it.
    const char* name;
    const char* extendee;
    int number;
  };
  const Case cases[] = {
      {"proto_compare.disposition", "google.protobuf.FieldOptions", 484519953},
      {"proto_compare.exclude_reason", "google.protobuf.FieldOptions",
       482813086},
      {"proto_compare.options", "google.protobuf.FieldOptions", 478786899},
      {"proto_compare.redaction", "google.protobuf.FieldOptions", 485077330},
      {"proto_compare.comment", "google.protobuf.FieldOptions", 486375988},
      {"proto_compare.file_vetting_status", "google.protobuf.FileOptions",
       501006184},
      {"proto_compare.wxk_type", "google.protobuf.MethodOptions", 520991498},
      {"RPC_LogEntry.message_set_extension", "proto2.bridge.MessageSet",
       70673443},
      {"rpc.LoadBalancingFeedback.message_set_extension",
       "proto2.bridge.MessageSet", 41997751},
      {"rpc.NeedsBetterSecurityLevel.message_set_extension",
       "proto2.bridge.MessageSet", 34012622},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* f =
        DescriptorPool::generated_pool()->FindExtensionByName(c.name);
    ASSERT_NE(f, nullptr);
    // For an extension, containing_type is the message being extended, not the one it is declared
    // in. RPC_LogEntry.message_set_extension is declared in RPC_LogEntry, yet this gives
    // proto2.bridge.MessageSet.
    EXPECT_EQ(f->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(f->number(), c.number);
  }
}

// Each enum is compared as a whole list of names and numbers, so an added or reordered value fails
// as surely as a renumbered one.
TEST(WireHeaderSchemasTest, EnumsWithTheirNumbers) {
  using V = std::vector<std::pair<std::string, int>>;
  struct Case {
    const ::google::protobuf::EnumDescriptor* e;
    V want;
  };
  // Three of these enums do not start at 0. In proto2 a field without an explicit default takes
  // the first declared value, so when unset it would read as BASE (4), LAMEDUCK_MODE_ON (1) or
  // NONE (1). Putting a new value first would therefore change what an absent field means.
  const Case cases[] = {
      {::RPC_Request::TYPE_descriptor(),
       {{"REQUEST", 0},
        {"HEALTH_CHECK", 1},
        {"CANCEL_REQUEST", 2},
        {"CHANNEL_OPTIONS", 3},
        {"STREAM_MESSAGE", 4},
        {"HEALTH_CHECK_REQUEST", 5},
        {"HEALTH_CHECK_RESPONSE", 6},
        {"READINESS_CHECK", 7},
        {"CONNECTION_FAILURE_STATUS", 8}}},
      {::RPC_WireProtocolVersion::VERSION_descriptor(),
       {{"BASE", 4},
        {"CHANNEL_OPTIONS_HANDSHAKE", 5},
        {"JANUARY_2017", 6},
        {"SECURE_CHANNEL_OPTIONS", 7},
        {"CONNECTION_FAILURE_STATUS", 8},
        {"CONNECTION_FAILURE_STATUS_UNKNOWN_OK", 9},
        {"CONNECTION_FAILURE_STATUS_IMMEDIATE_CLOSE_OK", 10},
        {"SUPPORTS_OMIT_CLIENT_CERT", 11}}},
      {::RPC_ServerChannelOptions::OptType_descriptor(),
       {{"LAMEDUCK_MODE_ON", 1},
        {"LAMEDUCK_MODE_OFF", 2},
        {"NETMON_REMOTE_LABEL", 3},
        {"FAILURE_DETECTION_DELAY", 4},
        {"TRANSPORT_TYPE", 5},
        {"UNKNOWN", 6},
        {"MAX_PAYLOAD_FORMAT", 7}}},
      {::rpc::NeedsBetterSecurityLevel::SecurityLevel_descriptor(),
       {{"NONE", 1},
        {"INTEGRITY", 2},
        {"PRIVACY_AND_INTEGRITY", 3},
        {"STRONG_PRIVACY_AND_INTEGRITY", 4}}},
      {::RPC_LogEntry::Type_descriptor(),
       {{"CLIENT_REQUEST", 0},
        {"CLIENT_RESPONSE", 1},
        {"SERVER_REQUEST", 2},
        {"SERVER_RESPONSE", 3},
        {"STATUS_MESSAGE", 4},
        {"STREAM_CLIENT_REQUEST", 5},
        {"STREAM_CLIENT_RESPONSE", 6},
        {"STREAM_SERVER_REQUEST", 7},
        {"STREAM_SERVER_RESPONSE", 8}}},
  };
  for (const Case& c : cases) {
    // Adds the enum's full name to a failure, which would otherwise show two lists without saying
    // whose they are.
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(EnumValues(c.e), c.want);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::wire
