// A request's privacy attributes as a binary that links every schema (like
// the tool) registers them: the field table, the enums with their priority
// option, presence, the oneof, packed lists, and numbers this schema does
// not name (reserved field 29, enum numbers of newer peers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/core/ptoken.pb.h"
#include "privacy/ptoken/public/core/request_context.pb.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::ptoken {
namespace {

using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;
using ::ptoken::PRequestContext;
using testing::schemacensus::EnumValues;
using testing::schemacensus::FieldRow;
using testing::schemacensus::FieldTable;
using testing::schemacensus::Wire;
using Values = std::vector<std::pair<std::string, int>>;

// The expected rows are compared with the descriptor as one ordered list, so a field that is
// added, dropped, renamed, renumbered, retyped or moved fails here. Rows stand in declaration
// order, which is why 100 sits between 21 and 22; keep that order when adding a row.
TEST(RequestContextTest, Fields) {
  const std::vector<FieldRow> want = {
      {1, "assistant_guest_mode_enabled", "bool", "optional"},
      {2, "assistant_is_subject_to_minor_mode_restrictions_for_guests", "bool",
       "optional"},
      {3, "assistant_user_identity_is_ambiguous", "bool", "optional"},
      {4, "assistant_pocket_is_enabled", "bool", "optional"},
      {5, "assistant_pocket_triggered_features",
       "ptoken.AssistantPocketFeature", "repeated packed"},
      {6, "assistant_request_acceptance_status",
       "ptoken.AssistantRequestAcceptanceStatus", "optional"},
      {7, "essential_use_consent_state", "ptoken.EssentialUseConsentState",
       "optional"},
      {8, "user_sign_in_state", "ptoken.UserSignInState", "optional"},
      {9, "is_dark_launch_request", "bool", "optional"},
      {10, "assistant_surface_restriction",
       "ptoken.AssistantSurfaceRestriction", "optional"},
      {11, "ormisk_privacy_enhanced_player_type",
       "ptoken.OrmiskPrivacyEnhancedPlayerType", "optional"},
      {12, "ormisk_autoplay_embedded_playback", "bool", "optional"},
      {13, "origin_associated_product_id", "int32", "optional"},
      {14, "search_is_in_emergency_critical_only_mode", "bool", "optional"},
      {15, "poe_enforced_return_policies", "ptoken.LogicalPolicy.Enum",
       "repeated packed"},
      {16, "processing_purpose",
       "privacy.data_governance.attributes.ProcessingPurpose.Purpose",
       "repeated packed"},
      {17, "origin_is_end_user", "bool", "optional"},
      {18, "dma52_cross_use_offered_together", "bool", "optional"},
      {19, "request_policy_enforcement", "ptoken.LogicalPolicy.Enum",
       "repeated packed"},
      {20, "dma52_processing_type", "ptoken.Dma52ProcessingType", "optional"},
      {21, "ads_processing_purpose",
       "privacy.ads.user_data_enforcement.DataUsage", "repeated packed"},
      {100, "privacy_attributes_setter",
       "privacy.context.PrivacyAttributesSetter", "optional"},
      {22, "quindle_request_time_user_history_setting",
       "ptoken.QuindleUserHistorySetting", "optional"},
      {23, "request_policy_rollout_enforcement_mode",
       "ptoken.PolicyRolloutEnforcementMode", "repeated packed"},
      {24, "is_incognito", "bool", "optional"},
      {25, "policies_breakglass", "ptoken.LogicalPolicy.Enum",
       "repeated packed"},
      {26, "bitfield_value", "bytes", "optional"},
      {27, "bitfield_set", "bytes", "optional"},
      {28, "origin_logical_cloud_location",
       "data_residency.mapping.cloud.CloudDataResidencyLocation",
       "oneof origin_logical_location"},
      {30, "dataset_product_ids", "int32", "repeated packed"},
  };
  const auto* d = PRequestContext::descriptor();
  EXPECT_EQ(FieldTable(d), want);
  // This has to hold before reserved_range(0) is read, because an index past the count is not
  // valid. It also fails if a second range is reserved without being listed here.
  ASSERT_EQ(d->reserved_range_count(), 1);
  // The range runs from 29 up to but not including 30, so it holds the single number 29 and leaves
  // 30 free for dataset_product_ids.
  EXPECT_EQ(d->reserved_range(0)->start, 29);
  EXPECT_EQ(d->reserved_range(0)->end, 30);  // exclusive
  // Deprecated fields keep their place in the table above: the option marks 19 and 30 for callers,
  // but their numbers still parse and serialize, as the packed list test below shows.
  EXPECT_TRUE(d->FindFieldByNumber(19)->options().deprecated());
  EXPECT_TRUE(d->FindFieldByNumber(30)->options().deprecated());
  // The later tests lean on proto2 rules: a scalar set to its zero value still counts as present,
  // and an enum number the schema does not name goes to the unknown fields.
  EXPECT_EQ(d->file()->syntax(),
            google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

// Declaration order, not numeric order; the priority where one is declared.
TEST(RequestContextTest, EnumsAndPriorities) {
  // Both lists are matched by position with the enum's values as declared, not by enum number.
  // REQUEST_ACCEPTANCE_CANCELLED has number 7 but is the fifth value, so its priority is the fifth
  // entry, 5.
  struct Case {
    const EnumDescriptor* e;
    Values values;
    // A list that is not empty needs one entry per enum value, since the loop below indexes it
    // with the value's position. Priorities may repeat: ACCEPTED and REJECTED both carry 4, and
    // their WEAK forms both carry 2.
    std::vector<int> priorities;  // empty: none declared
  };
  const Case cases[] = {
      {::ptoken::AssistantPocketFeature_descriptor(),
       {{"UNKNOWN_POCKET_FEATURE", 0},
        {"POCKET_FEATURE_ACTION_TELEPORT_OPEN_APP", 3},
        {"POCKET_FEATURE_APP_CONTROL", 10},
        {"POCKET_FEATURE_DIGITAL_WELLBEING", 8},
        {"POCKET_FEATURE_INTENT_ACTION_PHOTO_FEATURE", 4},
        {"POCKET_FEATURE_LANGUAGE_PICKER_FEATURE", 7},
        {"POCKET_FEATURE_POWER", 6},
        {"POCKET_FEATURE_SLEEP_TIMER_SET_FEATURE", 9},
        {"POCKET_FEATURE_SLIDER_SETTING_FEATURE", 2},
        {"POCKET_FEATURE_TAKE_SCREENSHOT_FEATURE", 5},
        {"POCKET_FEATURE_TOGGLE_SETTING_FEATURE", 1}},
       {}},
      {::ptoken::AssistantRequestAcceptanceStatus_descriptor(),
       {{"REQUEST_ACCEPTANCE_UNSPECIFIED", 0},
        {"REQUEST_ACCEPTANCE_AWAITING", 1},
        {"REQUEST_ACCEPTANCE_ACCEPTED", 2},
        {"REQUEST_ACCEPTANCE_REJECTED", 3},
        {"REQUEST_ACCEPTANCE_CANCELLED", 7},
        {"REQUEST_ACCEPTANCE_EXPLICIT_UNDEFINED", 8},
        {"REQUEST_ACCEPTANCE_AWAITING_WEAK", 4},
        {"REQUEST_ACCEPTANCE_ACCEPTED_WEAK", 5},
        {"REQUEST_ACCEPTANCE_REJECTED_WEAK", 6}},
       {0, 3, 4, 4, 5, 6, 1, 2, 2}},
      {::ptoken::EssentialUseConsentState_descriptor(),
       {{"ESSENTIAL_USE_CONSENT_STATE_UNSPECIFIED", 0},
        {"ESSENTIAL_USE_CONSENT_STATE_REGION_OUT_OF_SCOPE", 1},
        {"ESSENTIAL_USE_CONSENT_STATE_APPLICATION_OUT_OF_SCOPE", 4},
        {"ESSENTIAL_USE_CONSENT_STATE_SIGNED_IN_OUT_OF_SCOPE", 5},
        {"ESSENTIAL_USE_CONSENT_STATE_UNRESTRICTED", 2},
        {"ESSENTIAL_USE_CONSENT_STATE_ESSENTIAL_ONLY", 3}},
       {0, 1, 2, 3, 4, 5}},
      {::ptoken::UserSignInState_descriptor(),
       {{"USER_SIGN_IN_STATE_UNSPECIFIED", 0},
        {"USER_SIGN_IN_STATE_SIGNED_OUT", 1},
        {"USER_SIGN_IN_STATE_SIGNED_IN", 2}},
       {}},
      {::ptoken::OrmiskPrivacyEnhancedPlayerType_descriptor(),
       {{"ORMISK_PRIVACY_ENHANCED_PLAYER_TYPE_UNSPECIFIED", 0},
        {"ORMISK_PRIVACY_ENHANCED_PLAYER_TYPE_PLAYER_FOR_EDUCATION", 1},
        {"ORMISK_PRIVACY_ENHANCED_PLAYER_TYPE_KORVANE_WORKSPACE", 2},
        {"ORMISK_PRIVACY_ENHANCED_PLAYER_TYPE_PLAYER_FOR_PUBLISHERS", 3}},
       {}},
      {::ptoken::Dma52ProcessingType_descriptor(),
       {{"PROCESSING_TYPE_UNSPECIFIED", 0},
        {"PROCESSING_TYPE_COMBINATION", 1},
        {"PROCESSING_TYPE_COPY", 2},
        {"PROCESSING_TYPE_ML_INFERENCE", 3}},
       {}},
      {::ptoken::QuindleUserHistorySetting_descriptor(),
       {{"HISTORY_SETTING_UNKNOWN", 0},
        {"HISTORY_SETTING_RETRIEVAL_FAILED", 1},
        {"HISTORY_SETTING_ON", 2},
        {"HISTORY_SETTING_OFF", 3}},
       {}},
      {::ptoken::PolicyRolloutEnforcementMode_descriptor(),
       {{"POLICY_ROLLOUT_ENFORCEMENT_MODE_UNSPECIFIED", 0},
        {"DMA52_GLOBAL_RAMPUP", 1},
        {"DMA52_EXPLICIT_OPT_IN", 2},
        {"DMA52_OPT_OUT", 3},
        {"DMA52_OPT_OUT_FILTERING", 4},
        {"DMA52_DISCOVERY_OPT_IN", 5}},
       {}},
      {::ptoken::LogicalPolicy::Enum_descriptor(),
       {{"UNSPECIFIED", 0},
        {"DMA52", 1},
        {"TARNEL_GUEST_RESTRICTIONS", 2},
        {"K12_MONETIZATION_PROHIBITION", 3},
        {"PEXLEY_MONETIZATION_PROHIBITION", 4},
        {"GALVEN_MINORS_MONETIZATION_PROHIBITION", 5},
        {"ORMISK_CHILDREN_EDU", 6},
        {"MARROWIND_SIGNED_OUT_RESTRICTIONS", 7},
        {"DELMOR_SIGNED_OUT_RESTRICTIONS", 8},
        {"USER_PERSONALIZATION_SETTINGS", 9},
        {"FENWIL_PERSONALIZATION_SETTINGS", 10},
        {"BRELVIK", 11},
        {"AADC_GUEST_LOGGING", 12}},
       {}},
  };
  for (const Case& c : cases) {
    // Names the enum in any failure below, which would otherwise show only the shared line of the
    // loop.
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(EnumValues(c.e), c.values);
    for (int i = 0; i < c.e->value_count(); ++i) {
      const auto& opts = c.e->value(i)->options();
      if (c.priorities.empty()) {
        // Presence is tested rather than the number, because a priority of 0 is a real
        // declaration: the unspecified values of the acceptance and consent enums carry it. An
        // enum without priorities must not have the option on any value.
        EXPECT_FALSE(
            opts.HasExtension(::ptoken::request_context_enum_priority));
      } else {
        // GetExtension on an option that is not set returns the default, so a missing option could
        // pass for a declared number. Presence is therefore asserted first.
        ASSERT_TRUE(opts.HasExtension(::ptoken::request_context_enum_priority));
        EXPECT_EQ(opts.GetExtension(::ptoken::request_context_enum_priority),
                  c.priorities[i]);
      }
    }
  }
  // The surface restrictions: unspecified and six named surfaces.
  const EnumDescriptor* surfaces =
      ::ptoken::AssistantSurfaceRestriction_descriptor();
  // The count is asserted first so that the seven indexes used next are valid. After that,
  // position and number must agree, 0 through 6 with no gaps.
  ASSERT_EQ(surfaces->value_count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(surfaces->value(i)->number(), i);
  // The number identifies the option inside serialized descriptors. Under a different number,
  // options already stored there would no longer be read as this extension.
  EXPECT_EQ(::ptoken::request_context_enum_priority.number(), 420396801);
}

// Reading a request context that is not there gives every field unset.
TEST(RequestContextTest, AbsentContextReadsAllUnset) {
  ::privacy::context::PrivacyContext pc;
  // The const getter on an unset submessage returns the default instance and does not create one
  // in pc. Using mutable_prequest() here would mark the field as set and break the has_prequest()
  // check at the end.
  const PRequestContext& rc = pc.prequest();
  const auto* r = rc.GetReflection();
  const auto* d = rc.GetDescriptor();
  // Walking the descriptor instead of naming fields means a field added to the schema later is
  // covered without touching this test.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    SCOPED_TRACE(f->name());
    // Repeated fields have no presence, and reflection's HasField may not be called on them, so an
    // empty list is what counts as unset.
    if (f->is_repeated()) {
      EXPECT_EQ(r->FieldSize(rc, f), 0);
    } else {
      EXPECT_FALSE(r->HasField(rc, f));
    }
  }
  // Checked after all the reads, to show that reading through the getter and reflection left the
  // parent untouched.
  EXPECT_FALSE(pc.has_prequest());
  // An unset product id reads as 0, the same as one set to 0. Code that must tell the two apart
  // needs has_origin_associated_product_id(), which the next test relies on.
  EXPECT_EQ(rc.origin_associated_product_id(), 0);
}

// An explicit zero must survive a trip over the wire and stay distinct from a field that was never
// set.
TEST(RequestContextTest, ProductIdZeroIsPresent) {
  PRequestContext rc;
  rc.set_origin_associated_product_id(0);
  EXPECT_TRUE(rc.has_origin_associated_product_id());
  std::string bytes = rc.SerializeAsString();
  // The zero is really written: the tag for field 13 as a varint is 13 * 8 = 104, byte 0x68,
  // followed by 0x00. If zeros were skipped the string would be empty and the reader would see the
  // field as unset.
  EXPECT_EQ(bytes, Wire().Varint(13, 0).str());
  PRequestContext back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(back.has_origin_associated_product_id());
  // The same for the two other fields whose presence decides a default.
  rc.set_dma52_cross_use_offered_together(false);
  // The unspecified value has number 0 and is named by the enum, so setting it makes the field
  // present, just like setting a bool to false.
  rc.set_dma52_processing_type(::ptoken::PROCESSING_TYPE_UNSPECIFIED);
  // ParseFromString clears the message before it reads, so the presence seen below comes from
  // these bytes and not from the earlier parse.
  ASSERT_TRUE(back.ParseFromString(rc.SerializeAsString()));
  EXPECT_TRUE(back.has_dma52_cross_use_offered_together());
  EXPECT_TRUE(back.has_dma52_processing_type());
}

// Reserving a number keeps the schema from declaring a field with it, but does not make the parser
// reject or drop it. Data that still carries 29 is held as unknown fields and written out again.
TEST(RequestContextTest, ReservedFieldBytesWrittenBack) {
  const std::string bytes = Wire()
                                .Varint(13, 7)
                                .Varint(28, 3)
                                .Varint(29, 5)
                                .Bytes(29, "old")
                                .Packed(30, {1})
                                .str();
  PRequestContext rc;
  ASSERT_TRUE(rc.ParseFromString(bytes));
  // The count is of entries, not of distinct numbers. Field 29 comes once as a varint and once as
  // a length-delimited string, and both are kept, giving 2.
  EXPECT_EQ(rc.GetReflection()->GetUnknownFields(rc).field_count(), 2);
  EXPECT_EQ(rc.origin_associated_product_id(), 7);
  // Known fields are written in number order, the unknown ones after them;
  // here the unknown ones lie between 28 and 30, so they move.
  EXPECT_EQ(rc.SerializeAsString(), Wire()
                                        .Varint(13, 7)
                                        .Varint(28, 3)
                                        .Packed(30, {1})
                                        .Varint(29, 5)
                                        .Bytes(29, "old")
                                        .str());
  // With no known fields there is nothing for the unknown ones to move behind, so the output
  // equals the input byte for byte, including the order of the two entries.
  PRequestContext only29;
  const std::string just = Wire().Varint(29, 5).Bytes(29, "old").str();
  ASSERT_TRUE(only29.ParseFromString(just));
  EXPECT_EQ(only29.SerializeAsString(), just);
}

// A proto2 parser accepts a repeated scalar or enum field in either encoding, whatever the schema
// declares. This checks that for the packed lists, and that output settles on the packed form.
TEST(RequestContextTest, PackedAndUnpackedListsBothRead) {
  struct Case {
    int field;
    std::vector<uint64_t> values;
  };
  // The enum entries must be numbers the schema names. An unnamed one would go to the unknown
  // fields, and the size check would come up short. Field 30 holds plain int32 ids, so it has no
  // such limit; its 1000 takes two varint bytes, which makes the packed length differ from the
  // element count.
  const Case cases[] = {
      {5, {3, 10, 1}},  // pocket features
      {15, {1, 12}},    // promised return policies
      {16, {21, 1}},    // processing purposes
      {19, {2}},        // enforced policies (deprecated)
      {21, {0, 4}},     // ads data usages
      {23, {5, 1}},     // rollout modes
      {25, {11}},       // break-glass policies
      {30, {7, 1000}},  // dataset product ids
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Wire unpacked;
    // Unpacked, each element gets its own tag. For field 5 with {3, 10, 1} that is 28 03 28 0A 28
    // 01 in hex, while the packed form is one tag, a length and the values: 2A 03 03 0A 01.
    for (uint64_t v : c.values) unpacked.Varint(c.field, v);
    const std::string packed = Wire().Packed(c.field, c.values).str();
    for (const std::string& bytes : {packed, unpacked.str()}) {
      PRequestContext rc;
      // A fresh message is used for each encoding, so the size below reflects that one input.
      ASSERT_TRUE(rc.ParseFromString(bytes));
      const FieldDescriptor* f = rc.GetDescriptor()->FindFieldByNumber(c.field);
      ASSERT_EQ(rc.GetReflection()->FieldSize(rc, f),
                static_cast<int>(c.values.size()));
      // Written packed whichever way it came.
      EXPECT_EQ(rc.SerializeAsString(), packed);
    }
  }
}

// The oneof has a single member, so what matters here is the case accessor: it must name the
// member after a round trip and return to NOT_SET after a clear.
TEST(RequestContextTest, OneofOfTheCloudLocation) {
  PRequestContext rc;
  rc.set_origin_logical_cloud_location(
      ::data_residency::mapping::cloud::REGION_003);
  PRequestContext back;
  ASSERT_TRUE(back.ParseFromString(rc.SerializeAsString()));
  EXPECT_EQ(back.origin_logical_location_case(),
            PRequestContext::kOriginLogicalCloudLocation);
  EXPECT_EQ(back.origin_logical_cloud_location(),
            ::data_residency::mapping::cloud::REGION_003);
  // Clears the oneof as a whole, whichever member is set. The member's own presence goes with it,
  // and nothing is left to serialize.
  back.clear_origin_logical_location();
  EXPECT_FALSE(back.has_origin_logical_cloud_location());
  EXPECT_EQ(back.origin_logical_location_case(),
            PRequestContext::ORIGIN_LOGICAL_LOCATION_NOT_SET);
  EXPECT_EQ(back.SerializeAsString(), "");
}

// Enum fields here are closed: a number the enum does not name (a newer
// peer's value, also of the vocabularies' open enums) is kept as an unknown
// field and written back, and the field reads as unset.
TEST(RequestContextTest, UnknownEnumNumbersKeptAtByteLevel) {
  // The fourth input puts a known field in front of an unknown number: sign-in states end at 2, so
  // 3 is not named. Field 13 has to come first although 8 is lower, because unknown fields are
  // written after known ones and the output is compared with the input.
  const std::string singular[] = {
      Wire().Varint(6, 99).str(),       // acceptance status
      Wire().Varint(20, 17).str(),      // processing type
      Wire().Varint(28, 100000).str(),  // cloud location (open vocabulary)
      Wire().Varint(13, 1).Varint(8, 3).str(),
  };
  for (const std::string& bytes : singular) {
    PRequestContext rc;
    ASSERT_TRUE(rc.ParseFromString(bytes));
    // One entry in all four inputs; in the last, field 13 is known and does not count.
    EXPECT_EQ(rc.GetReflection()->GetUnknownFields(rc).field_count(), 1);
    // All four enum fields are checked for every input. For the one on the wire this shows that
    // the unnamed number did not set it, so a caller cannot tell it from an absent field without
    // looking at the unknown fields.
    EXPECT_FALSE(rc.has_assistant_request_acceptance_status());
    EXPECT_FALSE(rc.has_dma52_processing_type());
    EXPECT_FALSE(rc.has_origin_logical_cloud_location());
    EXPECT_FALSE(rc.has_user_sign_in_state());
    // A lone unknown number, or one after every known field, comes back
    // as the same bytes.
    EXPECT_EQ(rc.SerializeAsString(), bytes);
  }

  // In a packed list the known numbers stay in the list and an unknown one
  // is kept under the same field number, after the known fields.
  PRequestContext rc;
  // The parser sorts a packed enum list element by element: 1 and 21 are named purposes and go to
  // the list, 9999 goes to the unknown fields.
  ASSERT_TRUE(rc.ParseFromString(Wire().Packed(16, {1, 9999, 21}).str()));
  ASSERT_EQ(rc.processing_purpose_size(), 2);
  // Positions close up when an element is taken out: 21 was third on the wire and is now at index
  // 1. Code must not match indexes in this list with positions in the sender's list.
  EXPECT_EQ(rc.processing_purpose(1), 21);
  // The bytes change on this first rewrite. 9999 leaves the packed block and follows as a separate
  // varint with the same field number, so its place between 1 and 21 is lost.
  EXPECT_EQ(rc.SerializeAsString(),
            Wire().Packed(16, {1, 21}).Varint(16, 9999).str());
  PRequestContext again;
  // The rewritten form mixes a packed block and a single varint for field 16. Parsing it gives the
  // same split again, so the bytes are stable from the first rewrite on.
  ASSERT_TRUE(again.ParseFromString(rc.SerializeAsString()));
  EXPECT_EQ(again.SerializeAsString(), rc.SerializeAsString());
}

// The token message declares no fields of its own, just ranges for extensions. Whatever arrives in
// it must pass through as unknown fields with its bytes unchanged.
TEST(RequestContextTest, PrivacyTokenKeepsExtensionBytes) {
  const auto* d = ::ptoken::PToken::descriptor();
  EXPECT_EQ(d->field_count(), 0);
  ASSERT_EQ(d->extension_range_count(), 4);
  const int starts[] = {6, 7, 8, 50};
  for (int i = 0; i < 4; ++i) {
    // Ends are exclusive, so each range admits exactly one number: the first is 6 up to 7, the
    // last 50 up to 51. Widening or merging ranges fails here.
    EXPECT_EQ(d->extension_range(i)->start, starts[i]);
    EXPECT_EQ(d->extension_range(i)->end, starts[i] + 1);
  }
  ASSERT_EQ(d->reserved_range_count(), 1);
  // Numbers 1 through 5 are reserved, directly below the first extension number.
  EXPECT_EQ(d->reserved_range(0)->start, 1);
  EXPECT_EQ(d->reserved_range(0)->end, 6);

  // Covers varint, length-delimited and fixed64 values in the four extension numbers, plus
  // reserved number 3. Number 3 comes last on purpose: equal output then shows that unknown fields
  // keep their arrival order and are not sorted by number.
  const std::string bytes = Wire()
                                .Varint(6, 1)
                                .Bytes(7, "seven")
                                .Fixed64(8, 8)
                                .Bytes(50, Wire().Varint(1, 2))
                                .Varint(3, 4)
                                .str();
  ::ptoken::PToken t;
  ASSERT_TRUE(t.ParseFromString(bytes));
  // All five entries must be unknown. An extension registered in this binary for 6, 7, 8 or 50
  // would be parsed as that extension if the wire type fits, and the count would fall.
  EXPECT_EQ(t.GetReflection()->GetUnknownFields(t).field_count(), 5);
  EXPECT_EQ(t.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace qcm::privacy::ptoken
