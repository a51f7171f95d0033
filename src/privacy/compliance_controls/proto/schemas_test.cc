// The compliance controls as a binary that links every schema (like the
// tool) registers them: census, the data-sharing oneof, the empty
// all-services marker, reserved numbers kept as unknown fields, the field
// numbers on which the family differs, and the account controls' trip
// through a MessageSet.
#include <gtest/gtest.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/compliance_controls/proto/ads_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/core_platform_service.pb.h"
#include "privacy/compliance_controls/proto/crummet_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/ormisk_visitor_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/ostrel_compliance_controls.pb.h"
#include "testing/schemacensus/schemacensus.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::compliance_controls {
namespace {

namespace cc = ::compliance_controls;
using testing::schemacensus::FileCensus;
using testing::schemacensus::TakeCensus;
using testing::schemacensus::Wire;

// The trailing slash is part of the value, because In() joins directory and file name without a
// separator.
constexpr char kDir[] = "privacy/compliance_controls/proto/";
constexpr char kSembrel[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";

std::string In(const char* file) { return std::string(kDir) + file; }

TEST(ComplianceControlsTest, Census) {
  const std::string common = In("compliance_controls.proto");
  const FileCensus want[] = {
      {In("core_platform_service.proto"),
       "compliance_controls",
       "proto3",
       {"logs/proto/logs_annotations/logs_annotations.proto"},
       0,
       1,
       0},
      {common,
       "compliance_controls",
       "proto2",
       {In("core_platform_service.proto")},
       2,
       1,
       0},
      {In("ads_compliance_controls.proto"),
       "compliance_controls",
       "proto2",
       {"privacy/ads/user_data_enforcement/consent-source-type.proto", common,
        kSembrel},
       1,
       0,
       0},
      {In("ostrel_compliance_controls.proto"),
       "compliance_controls",
       "proto2",
       {"net/proto2/bridge/proto/message_set.proto", common, kSembrel},
       1,
       0,
       1},
      {In("ormisk_visitor_compliance_controls.proto"),
       "compliance_controls",
       "proto2",
       {common, kSembrel},
       1,
       0,
       0},
      {In("crummet_compliance_controls.proto"),
       "compliance_controls",
       "proto2",
       {common, kSembrel},
       1,
       0,
       0},
  };
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // An ASSERT because the next line dereferences the result. It leaves the whole test, so one
    // failed lookup also skips the files after it and the enum checks below.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
  const auto* cps = cc::CorePlatformService_descriptor();
  // The loop asks that the value at index i has number i, so together with this count the services
  // run from 0 to 13 without a gap, declared in order. A new service needs the count raised. The
  // tests below lean on the range: 3 and 12 are inside it, 50 is outside.
  ASSERT_EQ(cps->value_count(), 14);
  for (int i = 0; i < cps->value_count(); ++i)
    EXPECT_EQ(cps->value(i)->number(), i);
  // A proto2 repeated field is unpacked unless its option says otherwise. Unpacked, each number
  // would be written with its own tag, and the strings built with Packed(2, ...) below would not
  // match the serialised message.
  EXPECT_TRUE(cc::Dma52Controls::descriptor()
                  ->FindFieldByName("data_sharing_enabled_cps")
                  ->is_packed());
}

// Where the four messages put their fields: (tag, rollout priority).
TEST(ComplianceControlsTest, FieldNumbersOfTheFamily) {
  struct Row {
    const google::protobuf::Descriptor* d;
    int tag, rollout;
  };
  // Two messages depart from the plain 3 and 4. In the ads message 4 holds the consent sources, so
  // the rollout priority sits at 5; in the Ostrel message 3 is a reserved number, so the tag moves
  // to 4 and the rollout priority to 5.
  const Row rows[] = {
      {cc::AdsComplianceControls::descriptor(), 3, 5},
      {cc::OstrelComplianceControls::descriptor(), 4, 5},
      {cc::OrmiskVisitorComplianceControls::descriptor(), 3, 4},
      {cc::CrummetComplianceControls::descriptor(), 3, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.d->full_name());
    EXPECT_EQ(r.d->FindFieldByName("last_refresh_time_micros")->number(), 1);
    EXPECT_EQ(r.d->FindFieldByName("dma52_controls")->number(), 2);
    const auto* tag =
        r.d->FindFieldByName("dma52_data_sharing_enabled_for_all_cps_tag");
    EXPECT_EQ(tag->number(), r.tag);
    // Membership of the oneof does not show in the field number. Outside it, the tag could be set
    // together with dma52_controls.
    EXPECT_EQ(tag->containing_oneof()->name(), "dma52");
    EXPECT_EQ(r.d->FindFieldByName("rollout_priority")->number(), r.rollout);
  }
}

TEST(ComplianceControlsTest, OneofMembersClearEachOther) {
  cc::CrummetComplianceControls c;
  c.mutable_dma52_controls()->add_data_sharing_enabled_cps(
      cc::CORE_PLATFORM_SERVICE_MAPS);
  EXPECT_EQ(c.dma52_case(), cc::CrummetComplianceControls::kDma52Controls);
  // The call alone is enough: asking for the mutable marker selects it and drops the controls set
  // above, their list included.
  c.mutable_dma52_data_sharing_enabled_for_all_cps_tag();
  EXPECT_EQ(
      c.dma52_case(),
      cc::CrummetComplianceControls::kDma52DataSharingEnabledForAllCpsTag);
  EXPECT_FALSE(c.has_dma52_controls());
  // Reading a member that is not selected gives its default instance, so the list is empty and the
  // read does not switch the case back.
  EXPECT_EQ(c.dma52_controls().data_sharing_enabled_cps_size(), 0);

  c.mutable_dma52_controls();
  EXPECT_TRUE(c.has_dma52_controls());
  EXPECT_FALSE(c.has_dma52_data_sharing_enabled_for_all_cps_tag());
  c.clear_dma52();
  EXPECT_EQ(c.dma52_case(), cc::CrummetComplianceControls::DMA52_NOT_SET);
}

// The marker has no fields: only its presence speaks, and it must reach the
// wire as a zero-length field.
TEST(ComplianceControlsTest, EmptyMarkerIsPresentAndSerialised) {
  cc::OstrelComplianceControls ostrel;
  ostrel.mutable_dma52_data_sharing_enabled_for_all_cps_tag();
  EXPECT_TRUE(ostrel.has_dma52_data_sharing_enabled_for_all_cps_tag());
  // Two bytes are expected: the tag 34 (field 4 * 8 + wire type 2) and a length of 0. An unset
  // marker would write nothing.
  EXPECT_EQ(ostrel.SerializeAsString(), Wire().Bytes(4, "").str());

  cc::OrmiskVisitorComplianceControls ormisk;
  ASSERT_TRUE(ormisk.ParseFromString(Wire().Bytes(3, "").str()));
  EXPECT_TRUE(ormisk.has_dma52_data_sharing_enabled_for_all_cps_tag());
  EXPECT_EQ(ormisk.SerializeAsString(), Wire().Bytes(3, "").str());
}

// Reserved numbers that older writers used stay in the message, untouched.
TEST(ComplianceControlsTest, ReservedNumbersKeptAsUnknownFields) {
  // Written as this runtime writes: known fields first, unknown ones last.
  std::string ostrel_bytes =
      Wire().Varint(1, 1700000000000000).Varint(5, 2).Varint(3, 7).str();
  // In the other three messages field 3 is the all-services tag. Here it is reserved, so the value
  // 7 must land among the unknown fields and leave the oneof alone.
  cc::OstrelComplianceControls ostrel;
  ASSERT_TRUE(ostrel.ParseFromString(ostrel_bytes));
  EXPECT_EQ(ostrel.last_refresh_time_micros(), 1700000000000000);
  EXPECT_EQ(ostrel.rollout_priority(), 2);
  const auto& unknown = ostrel.GetReflection()->GetUnknownFields(ostrel);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 3);
  EXPECT_EQ(unknown.field(0).varint(), 7u);
  // Comparing with the input works because field 3 was put last in it; in numeric order the output
  // would differ from the input.
  EXPECT_EQ(ostrel.SerializeAsString(), ostrel_bytes);

  // Here the reserved number leads the input, so the output holds the same two fields in the other
  // order and is compared with a newly built string, not with dma_bytes.
  std::string dma_bytes = Wire().Bytes(1, "legacy").Packed(2, {3, 12}).str();
  cc::Dma52Controls dma;
  ASSERT_TRUE(dma.ParseFromString(dma_bytes));
  ASSERT_EQ(dma.data_sharing_enabled_cps_size(), 2);
  EXPECT_EQ(dma.data_sharing_enabled_cps(1),
            cc::CORE_PLATFORM_SERVICE_MARKETPLACE);
  EXPECT_EQ(dma.GetReflection()->GetUnknownFields(dma).field_count(), 1);
  // Known fields are written first, then the unknown ones.
  EXPECT_EQ(dma.SerializeAsString(),
            Wire().Packed(2, {3, 12}).Bytes(1, "legacy").str());
}

// A service number this build does not name is not dropped: it survives a
// parse and serialise, whether kept in the list or as an unknown field.
TEST(ComplianceControlsTest, UnnamedServiceNumberSurvives) {
  cc::Dma52Controls dma;
  ASSERT_TRUE(dma.ParseFromString(Wire().Packed(2, {3, 50}).str()));
  cc::Dma52Controls again;
  ASSERT_TRUE(again.ParseFromString(dma.SerializeAsString()));
  // The printed form shows list entries and unknown fields alike, so the search finds 50 wherever
  // the runtime keeps it. The 3 from the same packed run must still print by its name.
  std::string text = again.DebugString();
  EXPECT_NE(text.find("50"), std::string::npos) << text;
  EXPECT_NE(text.find("CORE_PLATFORM_SERVICE_SEARCH_ENGINE"), std::string::npos)
      << text;
}

// Field 4 is the rollout priority of a visitor and the consent sources of
// an ads resolution.
TEST(ComplianceControlsTest, FieldFourMeansDifferentThings) {
  std::string bytes = Wire().Varint(4, 2).str();
  cc::OrmiskVisitorComplianceControls ormisk;
  ASSERT_TRUE(ormisk.ParseFromString(bytes));
  EXPECT_EQ(ormisk.rollout_priority(), 2);

  cc::AdsComplianceControls ads;
  ASSERT_TRUE(ads.ParseFromString(bytes));
  EXPECT_FALSE(ads.has_rollout_priority());
  // A parser takes a lone varint as one element of a repeated field, so the 2 that was a rollout
  // priority above turns up here as one consent source.
  ASSERT_EQ(ads.consent_source_types_size(), 1);
  EXPECT_EQ(ads.consent_source_types(0),
            ::privacy::ads::user_data_enforcement::CONSENT_SOURCE_TYPE_CRUMMET);
}

TEST(ComplianceControlsTest, OstrelTravelsInMessageSet) {
  ::proto2::bridge::MessageSet set;
  auto* c =
      set.MutableExtension(cc::OstrelComplianceControls::message_set_extension);
  c->set_rollout_priority(9);
  c->mutable_dma52_controls()->add_data_sharing_enabled_cps(
      cc::CORE_PLATFORM_SERVICE_SEARCH_ENGINE);
  std::string bytes = set.SerializeAsString();
  // A MessageSet writes each item as a group numbered 1, with the extension's number in field 2
  // and the serialised message in field 3. The comparison therefore pins 528826515 as the number
  // under which stored sets are read back.
  EXPECT_EQ(
      bytes,
      Wire()
          .Group(1,
                 Wire().Varint(2, 528826515).Bytes(3, c->SerializeAsString()))
          .str());

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // GetExtension gives a default message when the item is absent, so only the values checked below
  // show that the bytes were recognised.
  const auto& got =
      back.GetExtension(cc::OstrelComplianceControls::message_set_extension);
  EXPECT_EQ(got.rollout_priority(), 9);
  ASSERT_EQ(got.dma52_controls().data_sharing_enabled_cps_size(), 1);
  EXPECT_EQ(got.dma52_controls().data_sharing_enabled_cps(0),
            cc::CORE_PLATFORM_SERVICE_SEARCH_ENGINE);
}

}  // namespace
}  // namespace qcm::privacy::compliance_controls
