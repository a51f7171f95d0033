// The privacy-context schemas as a binary that links every schema (like the
// tool) registers them: census of every file in registration order, the
// field tables of the records this package owns, the empty context, the view
// reasons, and the trace records' trips through a MessageSet.
#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/proto/privacy_context_id.pb.h"
#include "privacy/context/proto/schemas.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/schemacensus.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::context {
namespace {

using ::privacy::context::PrivacyContext;
using ::privacy::context::PrivacyContextDeltaTraceInfo;
using ::privacy::context::PrivacyContextTraceInfo;
using testing::schemacensus::EnumValues;
using testing::schemacensus::FieldRow;
using testing::schemacensus::FieldTable;
using testing::schemacensus::FileCensus;
using testing::schemacensus::kDescriptorSchema;
using testing::schemacensus::CensusDifferences;
using testing::schemacensus::Wire;
using Values = std::vector<std::pair<std::string, int>>;

// Import paths that several census rows share, or that are long. They must match the registered
// file names exactly, since they are compared as strings.
constexpr char kSemantic[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";
constexpr char kMessageSet[] = "net/proto2/bridge/proto/message_set.proto";
constexpr char kLogs[] = "logs/proto/logs_annotations/logs_annotations.proto";
constexpr char kDataUsage[] =
    "privacy/ads/user_data_enforcement/data-usage.proto";
constexpr char kPurpose[] =
    "privacy/data_governance/attributes/proto/purpose.proto";

TEST(PrivacyContextSchemasTest, CensusInRegistrationOrder) {
  // A row holds path, package, syntax, imports and three counts: messages, enums and extensions,
  // nested ones included. The delta file, for example, reads 1, 2, 1 for its one record, the
  // Language and Action enums, and the extension that puts the record in a MessageSet. Adding an
  // enum or an import to a schema means changing its row.
  const FileCensus want[] = {
      {"privacy/ptoken/public/core/ptoken.proto",
       "ptoken",
       "proto2",
       {kSemantic},
       1,
       0,
       0},
      {"privacy/ptoken/public/core/logical_policy.proto",
       "ptoken",
       "proto2",
       {kLogs, kSemantic},
       1,
       1,
       0},
      {"privacy/ptoken/public/core/request_context_defs.proto",
       "ptoken",
       "proto2",
       {kLogs, std::string(kDescriptorSchema)},
       0,
       9,
       1},
      {"privacy/context/proto/privacy_attributes_setter.proto",
       "privacy.context",
       "proto2",
       {},
       1,
       0,
       0},
      {"privacy/ptoken/public/core/request_context.proto",
       "ptoken",
       "proto2",
       {"dataresidency/mapping/cloud/cloud_locations_enum.proto",
        "privacy/ads/user_data_enforcement/data-usage.proto",
        "privacy/context/proto/privacy_attributes_setter.proto",
        "privacy/data_governance/attributes/proto/purpose.proto",
        "privacy/ptoken/public/core/logical_policy.proto",
        "privacy/ptoken/public/core/request_context_defs.proto"},
       1,
       0,
       0},
      {"privacy/ptoken/public/core/sot_mappings_defs.proto",
       "ptoken",
       "proto2",
       {},
       0,
       1,
       0},
      {"privacy/ptoken/public/core/sot_mappings.proto",
       "ptoken",
       "proto2",
       {"privacy/compliance_controls/proto/ads_compliance_controls.proto",
        "privacy/compliance_controls/proto/ostrel_compliance_controls.proto",
        "privacy/compliance_controls/proto/"
        "ormisk_visitor_compliance_controls.proto",
        "privacy/compliance_controls/proto/crummet_compliance_controls.proto",
        "privacy/ptoken/public/core/sot_mappings_defs.proto", kSemantic},
       8,
       0,
       0},
      {"privacy/context/proto/privacy_context_id.proto",
       "privacy.context",
       "proto2",
       {kSemantic},
       1,
       0,
       0},
      {"privacy/data_governance/attributes/proto/ddt.proto",
       "privacy.data_governance.attributes",
       "proto2",
       {"privacy/data_governance/attributes/proto/classification.proto",
        "privacy/data_governance/attributes/proto/search.proto"},
       2,
       1,
       0},
      {"privacy/context/proto/privacy_context.proto",
       "privacy.context",
       "proto2",
       {kMessageSet, "privacy/context/proto/evaluation_result.proto",
        "privacy/context/proto/privacy_context_id.proto",
        "privacy/data_governance/attributes/proto/ddt.proto",
        "privacy/ptoken/public/core/request_context.proto",
        "privacy/ptoken/public/core/sot_mappings.proto", kSemantic},
       4,
       5,
       1},
      {"privacy/context/proto/privacy_context_delta.proto",
       "privacy.context",
       "proto2",
       {kMessageSet},
       1,
       2,
       1},
      {"privacy/context/proto/policy_breakglass.proto",
       "privacy.context",
       "proto2",
       {"privacy/ptoken/public/core/logical_policy.proto",
        "security/credentials/proto/authenticator.proto"},
       1,
       1,
       0},
      {"privacy/context/proto/privacy_context_config.proto",
       "privacy.context",
       "proto2",
       {kMessageSet, kDataUsage, "privacy/context/proto/policy_breakglass.proto",
        kPurpose, "privacy/ptoken/public/core/logical_policy.proto",
        "privacy/ptoken/public/core/request_context_defs.proto"},
       2,
       2,
       1},
      {"dravik/common/data_protection_attributes.proto",
       "dravik",
       "proto2",
       {kDataUsage, "privacy/context/proto/policy_breakglass.proto", kPurpose,
        "privacy/ptoken/public/core/logical_policy.proto",
        "privacy/ptoken/public/core/request_context_defs.proto"},
       1,
       0,
       0},
      {"tech/label/proto/label.proto", "tech.label", "proto2", {}, 2, 0, 0},
  };
  std::span<const char* const> files = proto::PrivacyContextSchemaFiles();
  // The helper returns a list of differences instead of a bool, so a failure prints what differs.
  // An empty list means the registered files match the table.
  EXPECT_THAT(CensusDifferences(files, want), ::testing::IsEmpty());
  // Stops at the shorter of the two lists, so a file missing from one side cannot lead to a read
  // past the end of the other.
  for (size_t i = 0; i < files.size() && i < std::size(want); ++i) {
    // Every import of ours is registered before the file.
    for (const std::string& dep : want[i].imports) {
      // An import that is not in this list, such as the MessageSet file, belongs to another
      // package's registration and is skipped.
      auto at = std::find(files.begin(), files.end(), dep);
      if (at != files.end()) {
        // The position must be strictly smaller. For example, privacy_attributes_setter.proto is
        // at 3 and request_context.proto, which imports it, is at 4. Swapping the two would fail
        // here as well as in the census.
        EXPECT_LT(static_cast<size_t>(at - files.begin()), i) << dep;
      }
    }
  }
  proto::RegisterPrivacyContextSchemas();  // every file linked: no panic
}

TEST(PrivacyContextSchemasTest, PrivacyContextFields) {
  // All five parts are optional messages, so each can be absent independently of the others. The
  // empty-context test below relies on that.
  const std::vector<FieldRow> want = {
      {1, "ddt", "privacy.data_governance.attributes.DDTContext", "optional"},
      {2, "prequest", "ptoken.PRequestContext", "optional"},
      {3, "sot", "ptoken.SotMappings", "optional"},
      {4, "id", "privacy.context.PrivacyContextId", "optional"},
      {5, "policy_evaluation_results",
       "privacy.context.PolicyEvaluationResults", "optional"},
  };
  EXPECT_EQ(FieldTable(PrivacyContext::descriptor()), want);
  // These names are looked up as strings in ReasonNamesAndNumbers below, so they are pinned letter
  // for letter together with their numbers.
  EXPECT_EQ(EnumValues(PrivacyContext::Reason_descriptor()),
            (Values{{"OTHER_REASON", 0},
                    {"FORWARD_PROPAGATION_REASON", 1},
                    {"BACKWARD_PROPAGATION_REASON", 2},
                    {"SUT_DEBUG_REASON", 3},
                    {"USER_ACTION_GET_SOT", 4},
                    {"INSPECTION_GET", 5},
                    {"GET_REDACTED_REASON", 6},
                    {"GET_PREQUEST_REASON", 7},
                    {"PTOKEN_ENFORCEMENT_REASON", 8},
                    {"GET_POLICY_EVALUTION_RESULT_REASON", 9}}));
  // Reads a custom file option through its extension. The option's schema has to be linked in for
  // the generated extension identifier to exist.
  EXPECT_EQ(PrivacyContext::descriptor()->file()->options().GetExtension(
                ::sembrel::file_vetting_status),
            "latest");
}

TEST(PrivacyContextSchemasTest, TraceInfoAndSmallRecordFields) {
  const char* lang = "privacy.context.PrivacyContextTraceInfo.Language";
  const char* proto = "privacy.context.PrivacyContextTraceInfo.Protocol";
  // Fields 4 to 8 share the oneof "situation", so setting one of them clears the others. Moving a
  // field out of the oneof would keep the bytes of a single member the same but lose that
  // exclusion, which is why the label is part of the row.
  EXPECT_EQ(
      FieldTable(PrivacyContextTraceInfo::descriptor()),
      (std::vector<FieldRow>{
          {1, "label", "string", "optional"},
          {2, "privacy_context", "privacy.context.PrivacyContext", "optional"},
          {3, "language", lang, "optional"},
          {4, "send_request", proto, "oneof situation"},
          {5, "receive_request", proto, "oneof situation"},
          {6, "send_response", proto, "oneof situation"},
          {7, "receive_response", proto, "oneof situation"},
          {8, "user_action",
           "privacy.context.PrivacyContextTraceInfo.UserAction",
           "oneof situation"},
      }));
  // Four of the oneof members use this enum, so one renumbered protocol would change the meaning
  // of requests and responses in both directions.
  EXPECT_EQ(EnumValues(PrivacyContextTraceInfo::Protocol_descriptor()),
            (Values{{"PROTOCOL_UNKNOWN", 0},
                    {"UNARY_PELLIN", 1},
                    {"BIDI_PELLIN", 2},
                    {"GRPC", 3},
                    {"HTTP", 4},
                    {"STREAM_PROCESSING", 5}}));
  EXPECT_EQ(EnumValues(PrivacyContextTraceInfo::UserAction_descriptor()),
            (Values{{"USER_ACTION_UNKNOWN", 0}, {"CLASSIFICATION", 1}}));
  // Both Language enums name the same five numbers the same way.
  EXPECT_EQ(EnumValues(PrivacyContextTraceInfo::Language_descriptor()),
            EnumValues(PrivacyContextDeltaTraceInfo::Language_descriptor()));
  // Equality alone would still hold if both enums lost the same value, so the size is fixed too.
  EXPECT_EQ(EnumValues(PrivacyContextTraceInfo::Language_descriptor()).size(),
            5u);
  EXPECT_EQ(PrivacyContextTraceInfo::LANGUAGE_TOOL_LIBRARY, 3);

  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // These records are found by name in the pool of linked schemas, not through their generated
  // classes. The lookup returns null for a name that is not registered, so each result is asserted
  // before it is dereferenced.
  const auto* grpc =
      pool->FindMessageTypeByName("privacy.context.PrivacyContextGrpcParts");
  ASSERT_NE(grpc, nullptr);
  EXPECT_EQ(
      FieldTable(grpc),
      (std::vector<FieldRow>{{1, "low_cardinality", "bytes", "optional"},
                             {2, "high_cardinality", "bytes", "optional"}}));
  // The enum is nested, so its full name includes the message that encloses it.
  const auto* cct = pool->FindEnumTypeByName(
      "privacy.context.PrivacyContextTessaloFields.ComplianceControlsType");
  ASSERT_NE(cct, nullptr);
  EXPECT_EQ(EnumValues(cct),
            (Values{{"COMPLIANCE_CONTROLS_TYPE_UNSPECIFIED", 0},
                    {"OSTREL_PRIMARY", 1},
                    {"OSTREL_NON_PRIMARY", 2},
                    {"CRUMMET_PRIMARY", 3},
                    {"VISITOR", 4},
                    {"CRUMMET_NON_PRIMARY", 5},
                    {"ADS_RESOLVED", 6}}));

  const auto* id =
      pool->FindMessageTypeByName("privacy.context.PrivacyContextId");
  ASSERT_NE(id, nullptr);
  // The two halves are fixed64 and always take eight bytes each when set. A random 64-bit value
  // would often need nine or ten bytes as a varint.
  EXPECT_EQ(FieldTable(id),
            (std::vector<FieldRow>{
                {1, "rand_lo", "fixed64", "optional"},
                {2, "rand_hi", "fixed64", "optional"},
                {3, "quarter_hours_since_epoch", "int32", "optional"}}));
  // Position 2 counts from zero, so this is quarter_hours_since_epoch, field number 3. Its place
  // in the declaration matters here: a field inserted before it would shift the index.
  EXPECT_TRUE(id->field(2)->options().deprecated());
  // The semantic type is an option on the message itself, so it is read from the message's options
  // and not from those of a field.
  EXPECT_EQ(id->options().GetExtension(::sembrel::msg_semantic_type),
            ::sembrel::ST_SESSION_ID);
  const auto* setter =
      pool->FindMessageTypeByName("privacy.context.PrivacyAttributesSetter");
  ASSERT_NE(setter, nullptr);
  // Both fields are fixed32. Changing them to a varint type would change the wire type and make
  // old readers treat the values as unknown.
  EXPECT_EQ(FieldTable(setter),
            (std::vector<FieldRow>{
                {1, "prequest_origin_associated_product_id_setter_job",
                 "fixed32", "optional"},
                {2, "prequest_origin_associated_product_id_setter_tlq_service",
                 "fixed32", "optional"}}));
}

TEST(PrivacyContextSchemasTest, DeltaRecordFields) {
  const char* lang = "privacy.context.PrivacyContextDeltaTraceInfo.Language";
  const char* action = "privacy.context.PrivacyContextDeltaTraceInfo.Action";
  // The rows follow the declaration: 14 comes right after 2, 21 before 20, and 4 and 5 stand near
  // the end. Sorted by number they run from 1 to 22 without a gap.
  EXPECT_EQ(
      FieldTable(PrivacyContextDeltaTraceInfo::descriptor()),
      (std::vector<FieldRow>{
          {1, "label", "string", "optional"},
          {2, "product_id", "int32", "optional"},
          {14, "product_id_successful", "bool", "optional"},
          {3, "prev_product_id", "int32", "optional"},
          {6, "primary_compliance_controls_ostrel", "bool", "optional"},
          {7, "processing_purpose", "int32", "optional"},
          {8, "kelvado_approval_id", "int64", "optional"},
          {9, "dma52_cross_use_offered_together", "bool", "optional"},
          {10, "primary_compliance_controls_crummet", "bool", "optional"},
          {11, "promise_of_enforcement_return_policy", "int32", "optional"},
          {12, "request_policy_enforcement_policy", "int32", "optional"},
          {13, "dma52_processing_type", "int32", "optional"},
          {15, "ads_processing_purpose", "int32", "optional"},
          {16, "post_access_filtering", "bool", "optional"},
          {17, "compliance_controls_type", "int32", "optional"},
          {18, "compliance_controls_visitor", "bool", "optional"},
          {21, "compliance_controls_ads", "bool", "optional"},
          {20, "request_policy_rollout_enforcement_mode", "int32", "optional"},
          {22, "policies_breakglass", "int32", "optional"},
          {4, "language", lang, "optional"},
          {5, "action", action, "optional"},
          {19, "is_tallix_root_handle", "bool", "optional"},
      }));
  // Position 0 is the first declared field, "label". It is marked deprecated but still has to be
  // present in the table above.
  EXPECT_TRUE(PrivacyContextDeltaTraceInfo::descriptor()
                  ->field(0)
                  ->options()
                  .deprecated());
  const Values actions =
      EnumValues(PrivacyContextDeltaTraceInfo::Action_descriptor());
  // Stops the test when the size is wrong, because the lines below index up to 32.
  ASSERT_EQ(actions.size(), 33u);
  // Shows that position and number agree for every action. The spot checks that follow can then
  // use the number as an index: actions[17] is the action numbered 17.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(actions[i].second, i);
  EXPECT_EQ(actions[3].first, "DEFAULT_ORIGIN_PRODUCT_ID");
  EXPECT_EQ(actions[17].first, "DEFAULT_POST_ACCESS_FILTERING");
  EXPECT_EQ(actions[24].first,
            "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE");
  EXPECT_EQ(actions[32].first,
            "REMOVE_REQUEST_POLICY_ENFORCEMENT_GLOBAL_RAMPUP");
}

// A context with nothing set has to cost nothing to send, and a reader has to accept zero bytes as
// a valid context. That works because the record has no required fields.
TEST(PrivacyContextSchemasTest, EmptyContextIsZeroBytes) {
  PrivacyContext empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  PrivacyContext back;
  ASSERT_TRUE(back.ParseFromString(""));
  // Checks presence and not values, since an unset message field would read as a default instance
  // and look the same as an empty one.
  EXPECT_FALSE(back.has_ddt() || back.has_prequest() || back.has_sot() ||
               back.has_id() || back.has_policy_evaluation_results());

  // A present but empty part is a zero-length field, not nothing.
  PrivacyContext with_empty_prequest;
  // Calling the mutable accessor is enough to make the part present, even though nothing is set in
  // it. Code that only wants to look should use the const accessor, or it changes the bytes.
  with_empty_prequest.mutable_prequest();
  // The result is two bytes: a tag for field 2 and a length of 0. A reader therefore sees
  // has_prequest() as true with an empty context inside.
  EXPECT_EQ(with_empty_prequest.SerializeAsString(), Wire().Bytes(2, "").str());
}

TEST(PrivacyContextSchemasTest, ReasonNamesAndNumbers) {
  // The name lookup goes from number to string, and the parse below goes back. Together they show
  // that the mapping holds in both directions for the same value.
  EXPECT_EQ(PrivacyContext::Reason_Name(PrivacyContext::Reason(5)),
            "INSPECTION_GET");
  PrivacyContext::Reason r;
  // Reason_Parse writes to its output only on success, so the parse is asserted before r is read.
  ASSERT_TRUE(PrivacyContext::Reason_Parse("INSPECTION_GET", &r));
  EXPECT_EQ(r, 5);
  ASSERT_TRUE(
      PrivacyContext::Reason_Parse("GET_POLICY_EVALUTION_RESULT_REASON", &r));
  EXPECT_EQ(r, 9);
  // Names match exactly or not at all: one differing letter makes the parse fail. Callers have to
  // use the registered spelling pinned in the line above.
  EXPECT_FALSE(
      PrivacyContext::Reason_Parse("GET_POLICY_EVALUATION_RESULT_REASON", &r));
}

// A MessageSet item: group 1 holding the type id (2) and the message (3).
std::string MessageSetItem(uint64_t type_id, const std::string& body) {
  // The inner fields are built first and then wrapped in the start and end tags of the group. The
  // type id goes before the message, which is the order the serializer writes, so the result can
  // be compared byte for byte for a set that holds one item.
  return Wire().Group(1, Wire().Varint(2, type_id).Bytes(3, body)).str();
}

TEST(PrivacyContextSchemasTest, TraceInfoTravelsInMessageSet) {
  ::proto2::bridge::MessageSet set;
  // The call creates the extension inside the set if it is absent and returns a pointer the set
  // owns. Changes made through t are changes to the set, and t is valid only while the set keeps
  // the item.
  auto* t =
      set.MutableExtension(PrivacyContextTraceInfo::message_set_extension);
  t->set_label("Sending");
  t->mutable_privacy_context()
      ->mutable_prequest()
      ->set_origin_associated_product_id(77);
  // Sets a second part of the context as well, so the trip covers two nested messages side by
  // side.
  t->mutable_privacy_context()->mutable_id()->set_rand_lo(1);
  std::string bytes = set.SerializeAsString();
  // The body comes from the same record that sits in the set, so this line checks the envelope and
  // the type id. The values inside are checked by the parse that follows.
  EXPECT_EQ(bytes, MessageSetItem(391707468, t->SerializeAsString()));

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // A type id that no linked extension claims would leave the item among the unknown fields. The
  // parse would succeed, but the extension would be absent.
  ASSERT_TRUE(
      back.HasExtension(PrivacyContextTraceInfo::message_set_extension));
  const auto& got =
      back.GetExtension(PrivacyContextTraceInfo::message_set_extension);
  EXPECT_EQ(got.label(), "Sending");
  EXPECT_EQ(got.privacy_context().prequest().origin_associated_product_id(),
            77);
  EXPECT_EQ(got.privacy_context().id().rand_lo(), 1u);
  // Fields that were never set have to stay unset after the trip, so a reader can tell them from
  // an explicit zero such as LANGUAGE_UNKNOWN.
  EXPECT_FALSE(got.has_language());
  EXPECT_EQ(got.situation_case(), PrivacyContextTraceInfo::SITUATION_NOT_SET);
}

TEST(PrivacyContextSchemasTest, DeltaRecordTravelsInMessageSet) {
  ::proto2::bridge::MessageSet set;
  auto* d =
      set.MutableExtension(PrivacyContextDeltaTraceInfo::message_set_extension);
  d->set_language(PrivacyContextDeltaTraceInfo::LANGUAGE_TOOL_LIBRARY);
  d->set_action(PrivacyContextDeltaTraceInfo::DEFAULT_PROCESSING_PURPOSE);
  // The delta record stores the purpose as a plain int32, so any number can be set here without
  // passing an enum check.
  d->set_processing_purpose(21);
  std::string bytes = set.SerializeAsString();
  // The type id differs from that of the trace record. One set can therefore hold both records,
  // and a reader picks each by its own id.
  EXPECT_EQ(bytes, MessageSetItem(518215928, d->SerializeAsString()));

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // With no presence check before it, this would give the default record if the item were lost.
  // The checks of the values set above would then fail, because those fields would be unset.
  const auto& got =
      back.GetExtension(PrivacyContextDeltaTraceInfo::message_set_extension);
  EXPECT_EQ(got.language(), 3);
  EXPECT_EQ(got.action(),
            PrivacyContextDeltaTraceInfo::DEFAULT_PROCESSING_PURPOSE);
  EXPECT_EQ(got.processing_purpose(), 21);
  // The action and the value it concerns are set as separate fields. Setting one value field does
  // not make another one present.
  EXPECT_FALSE(got.has_product_id());
}

// The enums of these proto2 records are closed: a number a newer peer adds
// is kept as an unknown field, byte for byte, and the field reads as unset.
TEST(PrivacyContextSchemasTest, UnknownEnumNumbersKeptAsBytes) {
  struct Case {
    const char* name;
    // A pointer, so that several rows can share one message and its final state can be examined
    // after the loop.
    google::protobuf::Message* msg;
    std::string bytes;
  };
  PrivacyContextTraceInfo trace;
  PrivacyContextDeltaTraceInfo delta;
  // The numbers 9 for a user action and 99 for an action lie outside their enums. The last row
  // also carries a known field, product_id 5, to show that one unknown number does not disturb the
  // rest of the record.
  const Case cases[] = {
      {"trace language", &trace, Wire().Varint(3, 42).str()},
      {"trace situation", &trace, Wire().Varint(8, 9).str()},
      {"delta action", &delta, Wire().Varint(2, 5).Varint(5, 99).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear drops unknown fields along with the known ones. ParseFromString also starts from an
    // empty message, so the 42 of the first row cannot be counted again in the second.
    c.msg->Clear();
    ASSERT_TRUE(c.msg->ParseFromString(c.bytes));
    // The count is 1 in the last row too: product_id is recognised and only the action ends up
    // unknown.
    EXPECT_EQ(c.msg->GetReflection()->GetUnknownFields(*c.msg).field_count(),
              1);
    // Known fields are written first and unknown ones after them. The last row matches because its
    // known field 2 already precedes field 5; with the two swapped in the input, the output would
    // have the same content in another order.
    EXPECT_EQ(c.msg->SerializeAsString(), c.bytes);
  }
  // After the loop trace holds the second row and delta the third. The unlisted user action has
  // not selected a member of the oneof.
  EXPECT_FALSE(trace.has_user_action());
  EXPECT_FALSE(delta.has_action());
  // The known field next to the unknown action was read normally, so a reader can still use the
  // parts of a newer record that it understands.
  EXPECT_EQ(delta.product_id(), 5);
}

}  // namespace
}  // namespace qcm::privacy::context
