// The source-of-truth mappings as a binary that links every schema (like the
// tool) registers them: field tables with their semantic types, the location
// oneofs, and the reserved numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy/ptoken/public/core/sot_mappings.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::ptoken {
namespace {

using ::google::protobuf::Descriptor;
using ::ptoken::SotMappings;
using testing::schemacensus::EnumValues;
using testing::schemacensus::FieldRow;
using testing::schemacensus::FieldTable;
using testing::schemacensus::Wire;
using Rows = std::vector<FieldRow>;

// Checks each message's fields and the semantic type attached to each field. Rows follow
// declaration order, not numbers: in the Ostrel mapping, is_primary is number 5 but stands second.
TEST(SotMappingsTest, Fields) {
  // These strings recur in several rows. Where the two location fields share a oneof, their label
  // is the oneof's name; in the matter and anonymous-entity messages the same field name appears
  // with a plain optional label.
  const char* geo = "ptoken.GeoLocationRestriction";
  const char* liable = "liable_brelvik_location_restriction";
  const char* principal = "principal_brelvik_location_restriction";
  const char* restriction = "oneof brelvik_location_restriction";
  struct Case {
    const Descriptor* d;
    Rows rows;
    // Matched with rows by position, so inserting a row means inserting an entry at the same place
    // here. The loop below reads one entry per declared field.
    std::vector<::sembrel::SemanticType> semantic;  // per row
  };
  // Marks rows that expect no particular semantic type. GetExtension returns the option's default
  // for a field without the option, so the comparison below works without a separate presence
  // check.
  const auto N = ::sembrel::ST_NOT_SPECIFIED;
  const Case cases[] = {
      {SotMappings::descriptor(),
       {{1, "ostrel_keyed_mappings", "ptoken.SotMappings.OstrelKeyedMappings",
         "repeated"},
        {2, "customer_keyed_mappings",
         "ptoken.SotMappings.CustomerKeyedMappings", "repeated"},
        {3, "crummet_keyed_mappings", "ptoken.SotMappings.CrummetKeyedMappings",
         "repeated"},
        {4, "ormisk_visitor", "ptoken.SotMappings.OrmiskVisitor", "optional"},
        {5, "ads_resolved_mapping", "ptoken.SotMappings.AdsResolvedMapping",
         "optional"},
        {6, "skerrow_matter_keyed_mappings",
         "ptoken.SotMappings.SkerrowMatterKeyedMappings", "optional"},
        {7, "anonymous_entity_mapping",
         "ptoken.SotMappings.AnonymousEntityMapping", "optional"}},
       {N, N, N, N, N, N, N}},
      {SotMappings::OstrelKeyedMappings::descriptor(),
       {{1, "ostrel_id", "int64", "optional"},
        {5, "is_primary", "bool", "optional"},
        {2, "compliance_controls",
         "compliance_controls.OstrelComplianceControls", "optional"},
        {3, liable, geo, restriction},
        {4, principal, geo, restriction}},
       {::sembrel::ST_OSTREL_ID, N, N, N, N}},
      {SotMappings::CustomerKeyedMappings::descriptor(),
       {{1, "customer_id", "int64", "optional"},
        {2, liable, geo, restriction},
        {3, principal, geo, restriction}},
       {::sembrel::ST_CUSTOMER_ID, N, N}},
      {SotMappings::CrummetKeyedMappings::descriptor(),
       {{3, "crummet_uid", "fixed64", "optional"},
        {4, "is_primary", "bool", "optional"},
        {2, "compliance_controls",
         "compliance_controls.CrummetComplianceControls", "optional"}},
       {::sembrel::ST_CRUMMET_ID, N, N}},
      {SotMappings::OrmiskVisitor::descriptor(),
       {{1, "visitor_id", "string", "optional"},
        {2, "compliance_controls",
         "compliance_controls.OrmiskVisitorComplianceControls", "optional"}},
       {::sembrel::ST_ORMISK_VISITOR_ID, N}},
      {SotMappings::AdsResolvedMapping::descriptor(),
       {{1, "compliance_controls", "compliance_controls.AdsComplianceControls",
         "optional"}},
       {N}},
      {SotMappings::SkerrowMatterKeyedMappings::descriptor(),
       {{2, liable, geo, "optional"}},
       {N}},
      {SotMappings::AnonymousEntityMapping::descriptor(),
       {{1, liable, geo, "optional"}},
       {N}},
  };
  // The table holds the outer message and its seven nested ones. A new nested message changes this
  // count, which is the reminder to add a case for it.
  ASSERT_EQ(SotMappings::descriptor()->nested_type_count(), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->full_name());
    EXPECT_EQ(FieldTable(c.d), c.rows);
    for (int i = 0; i < c.d->field_count(); ++i) {
      // Identifiers such as ostrel_id and visitor_id must carry their own semantic type. Dropping
      // the annotation from the schema would leave the field table unchanged, so this comparison
      // is what catches it.
      EXPECT_EQ(c.d->field(i)->options().GetExtension(::sembrel::semantic_type),
                c.semantic[i])
          << c.d->field(i)->name();
    }
  }
  // The numbers matter beyond this check: the wire tests below write restrictions as raw varints,
  // for example 3 for EU only.
  EXPECT_EQ(EnumValues(::ptoken::GeoLocationRestriction_descriptor()),
            (std::vector<std::pair<std::string, int>>{
                {"GEO_LOCATION_RESTRICTION_UNSPECIFIED", 0},
                {"GEO_LOCATION_RESTRICTION_NO_RESTRICTION", 1},
                {"GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED", 2},
                {"GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED", 3}}));
}

// The liable and principal restrictions share a oneof, so setting one clears the other. The two
// messages are set in opposite orders to show that the later call wins, not a particular member.
TEST(SotMappingsTest, LocationRestrictionsReplaceEachOther) {
  SotMappings::OstrelKeyedMappings o;
  o.set_liable_brelvik_location_restriction(
      ::ptoken::GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED);
  o.set_principal_brelvik_location_restriction(
      ::ptoken::GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED);
  EXPECT_FALSE(o.has_liable_brelvik_location_restriction());
  EXPECT_EQ(
      o.brelvik_location_restriction_case(),
      SotMappings::OstrelKeyedMappings::kPrincipalBrelvikLocationRestriction);
  // Field 4 with value 2 is the principal restriction, US only. Nothing of field 3 remains, so a
  // reader cannot learn that a liable restriction was set before.
  EXPECT_EQ(o.SerializeAsString(), Wire().Varint(4, 2).str());

  SotMappings::CustomerKeyedMappings c;
  c.set_principal_brelvik_location_restriction(
      ::ptoken::GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED);
  c.set_liable_brelvik_location_restriction(
      ::ptoken::GEO_LOCATION_RESTRICTION_NO_RESTRICTION);
  EXPECT_FALSE(c.has_principal_brelvik_location_restriction());
  // Here the liable restriction was set last, so field 2 with value 1, no restriction, is all that
  // is written. The replaced US-only value is gone even though it was the stricter one.
  EXPECT_EQ(c.SerializeAsString(), Wire().Varint(2, 1).str());

  // A reader keeps the last member on the wire.
  SotMappings::CustomerKeyedMappings back;
  // Both members are on the wire, as a writer joining two serialized messages could produce. Field
  // 2 is read first and then displaced by field 3, whose value 3 means EU only.
  ASSERT_TRUE(back.ParseFromString(Wire().Varint(2, 1).Varint(3, 3).str()));
  EXPECT_FALSE(back.has_liable_brelvik_location_restriction());
  EXPECT_EQ(back.principal_brelvik_location_restriction(),
            ::ptoken::GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED);

  // The matter and anonymous-entity restrictions are plain fields.
  EXPECT_EQ(
      SotMappings::SkerrowMatterKeyedMappings::descriptor()->oneof_decl_count(),
      0);
  // Without a oneof, a field added beside the restriction would not clear it when set.
  EXPECT_EQ(
      SotMappings::AnonymousEntityMapping::descriptor()->oneof_decl_count(), 0);
}

// Values under number 1 in these two messages have no field to go to. They must stay in the
// unknown fields and be written back rather than dropped.
TEST(SotMappingsTest, ReservedNumbersKeptAsUnknownFields) {
  struct Case {
    const char* name;
    // Points at a message owned by the test body, not by the case, so the parsed result can still
    // be read after the loop.
    google::protobuf::Message* msg;
    std::string bytes;
  };
  SotMappings::CrummetKeyedMappings crummet;
  SotMappings::SkerrowMatterKeyedMappings matter;
  // Known fields come first in the inputs even though their numbers are higher than 1. Unknown
  // fields are written after known ones, so any other order would not come back as the same bytes.
  const Case cases[] = {
      {"crummet field 1", &crummet,
       Wire().Fixed64(3, 0x1122334455667788).Varint(1, 42).str()},
      {"matter field 1", &matter, Wire().Varint(2, 3).Bytes(1, "m-1").str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg->ParseFromString(c.bytes));
    // Exactly one entry is unknown, which also shows that the other field in each input was
    // recognized.
    EXPECT_EQ(c.msg->GetReflection()->GetUnknownFields(*c.msg).field_count(),
              1);
    EXPECT_EQ(c.msg->SerializeAsString(), c.bytes);
  }
  // The message still holds the parse from the loop. The full 64-bit id must be intact, unaffected
  // by the unknown value 42 that followed it.
  EXPECT_EQ(crummet.crummet_uid(), 0x1122334455667788u);
}

}  // namespace
}  // namespace qcm::privacy::ptoken
