// The default-configuration schemas as the tool registers them: field
// tables in declaration order, the source ranks, the technical labels'
// required key, and the trace record's trip through a MessageSet.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/common/data_protection_attributes.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/builders.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "tech/label/proto/label.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::context {
namespace {

using ::privacy::context::PolicyBreakglass;
using ::privacy::context::PrivacyContextDefaultConfig;
using ::privacy::context::PrivacyContextDefaultTraceInfo;
using testing::schemacensus::EnumValues;
using testing::schemacensus::FieldRow;
using testing::schemacensus::FieldTable;
using testing::schemacensus::Wire;
using Rows = std::vector<FieldRow>;
using Values = std::vector<std::pair<std::string, int>>;

// Type names are written in full, with package and enclosing message, as FieldTable reports them.
// This enum is nested in a message, hence the ending.
constexpr char kPolicy[] = "ptoken.LogicalPolicy.Enum";
constexpr char kPurpose[] =
    "privacy.data_governance.attributes.ProcessingPurpose.Purpose";
constexpr char kUsage[] = "privacy.ads.user_data_enforcement.DataUsage";
constexpr char kMode[] = "ptoken.PolicyRolloutEnforcementMode";
constexpr char kType[] = "ptoken.Dma52ProcessingType";
constexpr char kBreakglass[] = "privacy.context.PolicyBreakglass";
// Packing changes the bytes that are written, so the tables tell it apart from plain "repeated".
// Message fields such as policies_breakglass cannot be packed and keep the plain form.
constexpr char kPacked[] = "repeated packed";

// Each row is number, name, type and label. Rows follow the declaration, not the number: field 12
// stands between 6 and 7. Moving a field in the schema breaks this test even though the wire
// format stays the same.
TEST(DefaultSchemasTest, DataProtectionAttributesFields) {
  EXPECT_EQ(
      FieldTable(::dravik::DataProtectionAttributes::descriptor()),
      (Rows{
          {1, "default_product_id", "int32", "optional"},
          {2, "processing_purpose", kPurpose, kPacked},
          {3, "dma52_cross_use_offered_together", "bool", "optional"},
          {4, "request_policy_enforcement", kPolicy, kPacked},
          {5, "dma52_processing_type", kType, "optional"},
          {6, "ads_processing_purpose", kUsage, kPacked},
          {12, "request_policy_global_rampup", kPolicy, kPacked},
          {7, "request_policy_enforcement_optout", kPolicy, kPacked},
          {8, "request_policy_enforcement_optout_from_filtering", kPolicy,
           kPacked},
          {9, "dma52_post_access_filtering_approval_id", "int32", "optional"},
          {10, "policies_breakglass", kBreakglass, "repeated"},
          {11, "request_policy_enforcement_discovery_opt_in", kPolicy, kPacked},
      }));
}

// Declaration order and numbers differ widely here, with 12 in third place and 5 last. The number
// is what stored bytes depend on, so a row whose number changes marks an incompatible schema
// change.
TEST(DefaultSchemasTest, DefaultConfigFieldsAndSourceRanks) {
  EXPECT_EQ(
      FieldTable(PrivacyContextDefaultConfig::descriptor()),
      (Rows{
          {1, "source", "privacy.context.PrivacyContextDefaultConfig.Source",
           "optional"},
          {2, "origin_product_id", "int32", "optional"},
          {12, "request_policy_global_rampup", kMode, kPacked},
          {4, "dma52_cross_use_offered_together", "bool", "optional"},
          {6, "dma52_processing_type", kType, "optional"},
          {8, "post_access_filtering", "bool", "optional"},
          {3, "processing_purpose", kPurpose, kPacked},
          {7, "ads_processing_purpose", kUsage, kPacked},
          {9, "request_policy_rollout_enforcement_mode", kMode, kPacked},
          {10, "policies_breakglass", kBreakglass, "repeated"},
          {11, "allow_enforcement_without_consent", "bool", "optional"},
          {5, "request_policy_enforcement", kPolicy, kPacked},
      }));
  // The numbers leave wide gaps, such as 3 to 50 and 200 to 999. Both name and number are pinned,
  // so a new source placed in a gap also has to be added here.
  EXPECT_EQ(EnumValues(PrivacyContextDefaultConfig::Source_descriptor()),
            (Values{{"SOURCE_UNSPECIFIED", 0},
                    {"CONFIG_API", 1},
                    {"ENVIRONMENT", 2},
                    {"COMMAND_LINE_FLAG", 3},
                    {"INTRINSIC", 50},
                    {"ENV_ROLE_DEFAULT", 100},
                    {"ENV_JOB_DEFAULT", 200},
                    {"FLAG_OVERRIDE", 999},
                    {"DYNAMIC", 2001}}));
}

// Pins the small records and enums around the default configuration. A renamed value breaks
// text-form input, while a renumbered one changes the meaning of bytes already written, so the
// tables check both.
TEST(DefaultSchemasTest, TraceInfoBreakglassAndLabelFields) {
  using Trace = PrivacyContextDefaultTraceInfo;
  EXPECT_EQ(FieldTable(Trace::descriptor()),
            (Rows{{1, "inactive_reason",
                   "privacy.context.PrivacyContextDefaultTraceInfo."
                   "DefaultConfigurationInactiveReason",
                   "optional"},
                  {2, "existing_product_id", "int32", "optional"}}));
  EXPECT_EQ(EnumValues(Trace::DefaultConfigurationInactiveReason_descriptor()),
            (Values{{"REASON_UNSPECIFIED", 0},
                    {"REASON_CONFIG_DISABLED_OR_ABSENT", 1},
                    {"REASON_EXISTING_ORIGIN_PRODUCT_ID", 2},
                    {"REASON_CONFIG_NO_MATCH", 3},
                    {"REASON_INCOMING_RPC_CONTEXT", 4}}));
  const char* reason = "security.credentials.DataAccessReason";
  EXPECT_EQ(FieldTable(PolicyBreakglass::descriptor()),
            (Rows{{1, "policy", kPolicy, "optional"},
                  {2, "reason", reason, "optional"},
                  {3, "reasons", reason, "repeated"}}));
  // field() takes a zero-based position in the declaration, not a field number. Position 1 is
  // therefore "reason", number 2, and not the repeated "reasons".
  EXPECT_TRUE(PolicyBreakglass::descriptor()->field(1)->options().deprecated());
  EXPECT_EQ(EnumValues(::privacy::context::BreakglassSource_descriptor()),
            (Values{{"BREAKGLASS_SOURCE_UNSPECIFIED", 0},
                    {"BREAKGLASS_DEFAULTS", 1},
                    {"BREAKGLASS_POLICY_ENFORCEMENT_SPEC", 2},
                    {"BREAKGLASS_API", 3},
                    {"BREAKGLASS_POLICY_DISABLEMENT_TOOL", 4},
                    {"BREAKGLASS_POLICY_ENGINE_API", 5}}));
  // The key is the only required field in these tables. The other two share the oneof "value", so
  // a label carries text or a number but not both.
  EXPECT_EQ(FieldTable(::tech::label::Label::descriptor()),
            (Rows{{1, "key", "string", "required"},
                  {2, "str_value", "string", "oneof value"},
                  {3, "num_value", "int64", "oneof value"}}));
  EXPECT_EQ(FieldTable(::tech::label::Labels::descriptor()),
            (Rows{{1, "label", "tech.label.Label", "repeated"}}));
}

// The binary parse of technical labels enforces the required key.
TEST(DefaultSchemasTest, LabelsParseNeedsEveryKey) {
  struct Case {
    const char* name;
    // The input is assembled by hand because bytes with a missing required field are easier to
    // write directly than to get from the generated serializer, which expects a complete message.
    std::string bytes;
    bool ok;
  };
  // A label with a key and no value is accepted, since only the key is required. An empty input
  // holds no labels and so has nothing to violate.
  const Case cases[] = {
      {"no labels", "", true},
      {"key and number",
       Wire().Bytes(1, Wire().Bytes(1, "k").Varint(3, 7).str()).str(), true},
      {"key and text",
       Wire().Bytes(1, Wire().Bytes(1, "k").Bytes(2, "v").str()).str(), true},
      {"key only", Wire().Bytes(1, Wire().Bytes(1, "k").str()).str(), true},
      {"number without key", Wire().Bytes(1, Wire().Varint(3, 7).str()).str(),
       false},
      {"second label without key",
       Wire()
           .Bytes(1, Wire().Bytes(1, "k").str())
           .Bytes(1, Wire().Bytes(2, "v").str())
           .str(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tech::label::Labels labels;
    // ParseFromString returns false when a required field is missing anywhere in the tree. In the
    // last case the first label is complete, yet the second one without a key fails the whole
    // parse.
    EXPECT_EQ(labels.ParseFromString(c.bytes), c.ok);
  }
  ::tech::label::Labels labels;
  // A negative int64 is written as a ten-byte varint. Reading -2 back shows that the sign is kept
  // and that the number lands in the numeric side of the oneof.
  ASSERT_TRUE(labels.ParseFromString(
      Wire().Bytes(1, Wire().Bytes(1, "k").Varint(3, -2).str()).str()));
  EXPECT_EQ(labels.label(0).num_value(), -2);
  EXPECT_EQ(labels.label(0).value_case(), ::tech::label::Label::kNumValue);
}

// Setting one value of the oneof clears the other.
TEST(DefaultSchemasTest, LabelHoldsOneValue) {
  ::tech::label::Label l;
  // The key is set first because the message is serialized below and would be incomplete without
  // it.
  l.set_key("k");
  l.set_str_value("v");
  l.set_num_value(3);
  EXPECT_FALSE(l.has_str_value());
  // The bytes hold the key and the number 3 only. The earlier text "v" is gone from the output
  // too, not merely hidden by has_str_value().
  EXPECT_EQ(l.SerializeAsString(), Wire().Bytes(1, "k").Varint(3, 3).str());
}

TEST(DefaultSchemasTest, TraceInfoTravelsInMessageSet) {
  ::proto2::bridge::MessageSet set;
  *set.MutableExtension(PrivacyContextDefaultTraceInfo::message_set_extension) =
      proto::BuildPrivacyContextDefaultTraceInfo(
          {.inactive_reason = PrivacyContextDefaultTraceInfo::
               REASON_EXISTING_ORIGIN_PRODUCT_ID,
           .existing_product_id = 77});
  std::string bytes = set.SerializeAsString();
  // The reason given above is number 2 in its enum, so the body is field 1 with 2 followed by
  // field 2 with 77.
  std::string body = Wire().Varint(1, 2).Varint(2, 77).str();
  // A MessageSet item is a group numbered 1. Inside it, field 2 carries the type id that selects
  // the extension and field 3 carries the serialized record as bytes.
  EXPECT_EQ(bytes,
            Wire().Group(1, Wire().Varint(2, 495337008).Bytes(3, body)).str());

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Checked before the read, because GetExtension returns a default record for an absent extension
  // and the failure would then show up as wrong values.
  ASSERT_TRUE(
      back.HasExtension(PrivacyContextDefaultTraceInfo::message_set_extension));
  const auto& got =
      back.GetExtension(PrivacyContextDefaultTraceInfo::message_set_extension);
  EXPECT_EQ(got.inactive_reason(),
            PrivacyContextDefaultTraceInfo::REASON_EXISTING_ORIGIN_PRODUCT_ID);
  EXPECT_EQ(got.existing_product_id(), 77);
}

// The builder sets exactly the fields it is given, zero values included.
TEST(DefaultSchemasTest, TraceInfoBuilderSetsGivenFields) {
  using T = PrivacyContextDefaultTraceInfo;
  struct Case {
    const char* name;
    // Held by value, so the temporaries returned by the builder calls in the table are stored in
    // the cases themselves.
    T built;
    std::string want;
  };
  // The "nothing" case must give no bytes at all, while a product id of 0 still gives a field. An
  // unset id and an id of zero are different records to a reader.
  const Case cases[] = {
      {"nothing", proto::BuildPrivacyContextDefaultTraceInfo({}), ""},
      {"reason only",
       proto::BuildPrivacyContextDefaultTraceInfo(
           {.inactive_reason = T::REASON_CONFIG_NO_MATCH}),
       Wire().Varint(1, 3).str()},
      {"zero product id",
       proto::BuildPrivacyContextDefaultTraceInfo({.existing_product_id = 0}),
       Wire().Varint(2, 0).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built.SerializeAsString(), c.want);
  }
}

// The defaults record of a job in text form, and the attributes' open
// enums closed in this proto2 file: an unnamed policy number is no value.
TEST(DefaultSchemasTest, AttributesTextAndUnknownPolicyNumber) {
  ::dravik::DataProtectionAttributes a;
  // Text form names enum values instead of using numbers, so this parse also depends on DMA52
  // being a known policy name, both in the packed list and inside the nested breakglass message.
  ASSERT_TRUE(::google::protobuf::TextFormat::ParseFromString(
      "default_product_id: 5 request_policy_enforcement: DMA52 "
      "policies_breakglass { policy: DMA52 reasons { kelvado_id: 1 } }",
      &a));
  EXPECT_EQ(a.default_product_id(), 5);
  // An ASSERT, not an EXPECT, because the next line indexes element 0 and must not run on an empty
  // list.
  ASSERT_EQ(a.policies_breakglass_size(), 1);
  EXPECT_EQ(a.policies_breakglass(0).reasons(0).kelvado_id(), 1);

  ::dravik::DataProtectionAttributes b;
  // Field 12 is declared packed, but the input is one plain varint. Protobuf parsers accept either
  // encoding for a packable field, so the parse succeeds and the number 1000 reaches the enum
  // check.
  ASSERT_TRUE(b.ParseFromString(Wire().Varint(12, 1000).str()));
  EXPECT_EQ(b.request_policy_global_rampup_size(), 0);
  // The number went to the unknown fields, from which it is written back as the same plain varint.
  // A known value in this field would have come out in packed form instead.
  EXPECT_EQ(b.SerializeAsString(), Wire().Varint(12, 1000).str());
}

}  // namespace
}  // namespace qcm::privacy::context
