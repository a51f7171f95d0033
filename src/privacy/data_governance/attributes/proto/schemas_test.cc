// The data-governance vocabularies as a binary that links every schema (like
// the tool) registers them: census, declaration order (which merges and
// defaults rank by), open enums, and the processing-defaults overlay read
// from bytes that carry the wider annotations.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/ads/user_data_enforcement/consent-source-type.pb.h"
#include "privacy/ads/user_data_enforcement/data-usage.pb.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/processing_type.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/data_governance/attributes/proto/search.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::data_governance::attributes {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;
namespace pda = ::privacy::data_governance::attributes;
using ::google::protobuf::EnumDescriptor;
using testing::schemacensus::FileCensus;
using testing::schemacensus::kDescriptorSchema;
using testing::schemacensus::TakeCensus;
using testing::schemacensus::Wire;

// These paths are the names under which the schemas are registered. They serve both as lookup keys
// for the census and as entries in the import lists of the other schemas.
constexpr char kClassification[] =
    "privacy/data_governance/attributes/proto/classification.proto";
constexpr char kLogs[] = "logs/proto/logs_annotations/logs_annotations.proto";
constexpr char kSembrel[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";

// Pins the package, syntax, imports and declaration counts of seven schemas, so that a change to
// one of them shows up here even when the code still builds.
TEST(VocabularySchemasTest, Census) {
  const FileCensus want[] = {
      {kClassification,
       "privacy.data_governance.attributes.classification",
       "proto3",
       {kLogs, std::string(kDescriptorSchema)},
       7,
       12,
       19},
      {"privacy/data_governance/attributes/proto/search.proto",
       "privacy.data_governance.attributes",
       "proto3",
       {kClassification},
       4,
       8,
       0},
      {"privacy/data_governance/attributes/proto/purpose.proto",
       "privacy.data_governance.attributes",
       "proto3",
       {kLogs, "privacy/ads/user_data_enforcement/data-usage.proto",
        kClassification},
       1,
       1,
       0},
      {"privacy/data_governance/attributes/proto/processing_type.proto",
       "privacy.data_governance.attributes",
       "proto3",
       {kClassification},
       0,
       1,
       0},
      {"privacy/ads/user_data_enforcement/data-usage.proto",
       "privacy.ads.user_data_enforcement",
       "proto3",
       {kLogs, kClassification, kSembrel},
       1,
       1,
       0},
      {"privacy/ads/user_data_enforcement/consent-source-type.proto",
       "privacy.ads.user_data_enforcement",
       "proto3",
       {kSembrel},
       0,
       1,
       0},
      {"privacy/data_governance/attributes/proto/computed_attributes.proto",
       "privacy.data_governance.attributes",
       "proto3",
       {kClassification,
        "privacy/data_governance/attributes/proto/processing_type.proto",
        "privacy/data_governance/attributes/proto/purpose.proto"},
       7,
       0,
       0},
  };
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // Stops the test before a failed result is dereferenced; the schemas after it are then not
    // checked in that run.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    // The whole record is compared at once, so adding an import or a declaration to one of these
    // schemas means updating its row above.
    EXPECT_EQ(*got, w);
  }
  // Top-level counts where the files state them.
  const auto* cf = cls::Category::descriptor()->file();
  // Descriptor counts on a file cover top-level declarations only. They are therefore lower than
  // the 7 and 12 in this schema's census row: Category, for one, nests enums such as
  // ConsumerHealthAndFitness.
  EXPECT_EQ(cf->message_type_count(), 1);
  EXPECT_EQ(cf->enum_type_count(), 6);
  // The same difference holds here: two messages at the top level against 7 in the census row.
  EXPECT_EQ(
      pda::ComputedAttributeTrace::descriptor()->file()->message_type_count(),
      2);

  // File options of this system's own.
  for (const auto* f :
       {cf, pda::ProcessingPurpose::descriptor()->file(),
        ::privacy::ads::user_data_enforcement::DataUsage_descriptor()
            ->file()}) {
    SCOPED_TRACE(f->name());
    EXPECT_TRUE(f->options().GetExtension(
        ::logs_proto::file_not_used_for_logging_except_enums));
  }
  for (const auto* f :
       {::privacy::ads::user_data_enforcement::DataUsage_descriptor()->file(),
        ::privacy::ads::user_data_enforcement::ConsentSourceType_descriptor()
            ->file()}) {
    SCOPED_TRACE(f->name());
    EXPECT_EQ(f->options().GetExtension(::sembrel::file_vetting_status),
              "latest");
  }
}

// Walks the values by index, which follows their order in the schema file; the number is a
// separate property of each value. For Source, index 3 gives number 8 and index 4 gives number 3.
std::vector<int> NumbersInDeclarationOrder(const EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i)
    out.push_back(e->value(i)->number());
  return out;
}

// Merges and defaults rank these enums by declaration, not by number; a
// value moved to its numeric place would silently change every ranking.
TEST(VocabularySchemasTest, DeclarationOrderIsNotNumericOrder) {
  struct Row {
    // The descriptor belongs to the generated pool, which lives as long as the program, so a plain
    // pointer is enough.
    const EnumDescriptor* e;
    std::vector<int> numbers;
  };
  // Some rows, such as DatasetTag, do run in numeric order and are pinned all the same. In
  // SemanticContext, 7 stands before 5 and 6. In DataUsage, 8192 comes right after 4, and the
  // numbers 33 to 40 follow the largest power of two.
  const Row rows[] = {
      {cls::SemanticContext_descriptor(), {0, 1, 2, 3, 4, 7, 5, 6}},
      {cls::Source_descriptor(), {0, 1, 2, 8, 3, 4, 5, 6, 10, 11, 7, 9, 12}},
      {pda::ProcessingPurpose::Purpose_descriptor(),
       {0,  21, 1,  18, 2,  3,  23, 4,  5,  22, 24, 25, 6,  7,  8,
        26, 9,  10, 11, 12, 15, 16, 17, 19, 13, 14, 20, 27, 28, 29}},
      {::privacy::ads::user_data_enforcement::DataUsage_descriptor(),
       {0,        1,         2,        4,         8192,      16384,
        2097152,  16,        32,       64,        128,       512,
        67108864, 1024,      2048,     4096,      32768,     65536,
        131072,   262144,    524288,   1048576,   4194304,   8388608,
        16777216, 134217728, 33554432, 268435456, 536870912, 1073741824,
        33,       34,        35,       36,        37,        38,
        39,       40}},
      {cls::DatasetTag_descriptor(),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {pda::Search::DataSpecs::SearchDataSource_descriptor(),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {pda::Search::DataSpecs::ProductSource_descriptor(),
       {0, 1, 2, 3, 4, 5, 6}},
      {pda::Search::DataSpecs::AssistantRequestAcceptanceStatus_descriptor(),
       {0, 1, 2, 3, 4, 5}},
      {cls::Category::ConsumerHealthAndFitness_descriptor(),
       {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.e->full_name());
    // Comparing whole lists also fixes the number of values. A new value fails this test until it
    // is entered at its declared place, which makes its rank a deliberate choice.
    EXPECT_EQ(NumbersInDeclarationOrder(r.e), r.numbers);
  }
  // Ties a name to the out-of-order place: index 5 holds the value numbered 7.
  EXPECT_EQ(cls::SemanticContext_descriptor()->value(5)->name(),
            "CONTEXT_SECURITY_CONFIGURATION");
  // 33 names a usage of its own, not the bits 32 and 1.
  EXPECT_EQ(::privacy::ads::user_data_enforcement::DataUsage_Name(
                ::privacy::ads::user_data_enforcement::
                    DATA_USAGE_VIDEO_ADS_SEQUENCING),
            "DATA_USAGE_VIDEO_ADS_SEQUENCING");
  EXPECT_EQ(static_cast<int>(::privacy::ads::user_data_enforcement::
                                 DATA_USAGE_VIDEO_ADS_SEQUENCING),
            33);
}

// The options land in the descriptors where schema readers look for them.
TEST(VocabularySchemasTest, OptionsReadBackFromDescriptors) {
  const auto* source = cls::Source_descriptor();
  const auto* coc = source->FindValueByName("SOURCE_CUSTOMER_OF_CUSTOMER");
  // The lookup gives null for a name the enum lacks, so the test stops here before the pointer is
  // used.
  ASSERT_NE(coc, nullptr);
  EXPECT_TRUE(coc->options().deprecated());
  EXPECT_TRUE(coc->options().GetExtension(cls::deprecated_as_an_error));
  // The parent is stored as the name of another value, not as its number. Renaming that value
  // would leave this string pointing at nothing, with no build error.
  EXPECT_EQ(coc->options().GetExtension(cls::parent), "SOURCE_CUSTOMER");
  EXPECT_EQ(coc->options().GetExtension(cls::label), "Customer of customer");
  EXPECT_EQ(coc->options().GetExtension(cls::expected_confidentiality),
            "CONFIDENTIALITY_NEED_TO_KNOW");
  // Options are set per value: the tag numbered 1 is marked disabled and the one numbered 9
  // deprecated as an error. Both lookups are by number, not by position.
  EXPECT_TRUE(cls::DatasetTag_descriptor()
                  ->FindValueByNumber(1)
                  ->options()
                  .GetExtension(cls::disabled));
  EXPECT_TRUE(cls::DatasetTag_descriptor()
                  ->FindValueByNumber(9)
                  ->options()
                  .GetExtension(cls::deprecated_as_an_error));

  const auto* category = cls::Category::descriptor();
  const auto* children = category->FindFieldByName("children_data");
  // The standard deprecated option and the schema's own stricter mark are separate options, so
  // each is checked by itself.
  EXPECT_TRUE(children->options().deprecated());
  EXPECT_TRUE(
      children->options().GetExtension(cls::field_deprecated_as_an_error));
  const auto* location = category->FindFieldByNumber(1);
  EXPECT_EQ(location->options().GetExtension(cls::field_label), "Location");
  EXPECT_EQ(
      location->options().GetExtension(cls::field_expected_confidentiality),
      "CONFIDENTIALITY_NEED_TO_KNOW");
  EXPECT_TRUE(category->FindFieldByName("public_user_data")->is_packed());
  EXPECT_EQ(category->reserved_range_count(), 1);
  // A reserved number cannot be given to a new field. Without the reservation, stored bytes
  // written for an earlier use of 6 could be read as something else.
  EXPECT_TRUE(category->IsReservedNumber(6));
  // Here the option sits on the enum type as a whole, not on one of its values.
  EXPECT_TRUE(cls::Category::ConsumerHealthAndFitness_descriptor()
                  ->options()
                  .deprecated());

  // The data category's 14 fields, numbered 1 to 14 in declaration order.
  const auto* dc = pda::Search::DataSpecs::DataCategory::descriptor();
  // The count is checked first because a loop over fewer fields would pass without noticing a
  // missing one.
  ASSERT_EQ(dc->field_count(), 14);
  for (int i = 0; i < dc->field_count(); ++i) {
    SCOPED_TRACE(dc->field(i)->name());
    // Field indexes start at 0 and numbers at 1, so index 0 must have number 1 and index 13 number
    // 14. A gap or a field declared out of place breaks the match.
    EXPECT_EQ(dc->field(i)->number(), i + 1);
    EXPECT_EQ(dc->field(i)->options().GetExtension(
                  cls::field_expected_confidentiality),
              "CONFIDENTIALITY_NEED_TO_KNOW");
  }

  const auto* usage =
      ::privacy::ads::user_data_enforcement::DataUsage_descriptor();
  // Only the presence of a description is required, so its wording can change freely; the label
  // checked next must match exactly.
  EXPECT_FALSE(usage->options().GetExtension(cls::enum_description).empty());
  EXPECT_EQ(usage->FindValueByNumber(38)->options().GetExtension(cls::label),
            "Data Usage for ProcessingPurpose::INFRASTRUCTURE_METRICS");
  EXPECT_TRUE(usage->FindValueByNumber(33554432)->options().deprecated());

  const auto* purpose = pda::ProcessingPurpose::Purpose_descriptor();
  // As with the data source above, the parent is the name of a value in the same enum.
  EXPECT_EQ(purpose->FindValueByNumber(27)->options().GetExtension(cls::parent),
            "COMPLIANCE_LEGAL_SUPPORT_BRENLOW");
  EXPECT_TRUE(purpose->FindValueByNumber(16)->options().GetExtension(
      cls::deprecated_as_an_error));
  EXPECT_EQ(pda::ProcessingType_descriptor()
                ->FindValueByNumber(2)
                ->options()
                .GetExtension(cls::description),
            "Processing inference on ML models");
  // Packing decides how the list is written. A parser takes both forms, which the overlay test
  // below relies on.
  EXPECT_TRUE(pda::ProcessingPurpose::descriptor()
                  ->FindFieldByName("ads_processing_purpose")
                  ->is_packed());
}

// The overlay is cut from the full annotations: their other fields, at every
// level, must be passed over while the declared ones read right.
TEST(OverlayTest, ReadsDeclaredFieldsAmongUndeclaredOnes) {
  using HC = cls::Category;
  // The bytes are written by hand, field number first, so they can hold fields the overlay lacks.
  // Field 4 is the process message. Inside it, 11 is the product association, 9 a processing
  // purpose, 101 the custom part and 12 the processing types. A varint, a fixed64 and a group
  // stand between them, so that passing over fields is tried on several wire types.
  std::string bytes =
      Wire()
          .Bytes(1, "owner annotations the overlay does not declare")
          .Varint(2, 77)
          .Bytes(
              4,
              Wire()
                  .Varint(3, 1)
                  .Bytes(11, Wire().Varint(1, 4242).Bytes(2, "product"))
                  .Bytes(
                      9,
                      Wire()
                          .Varint(2,
                                  pda::ProcessingPurpose::PROVISION_OF_SERVICE)
                          .Varint(4, HC::YES)
                          .Packed(3, {1, 4})
                          .Varint(7, 9))
                  .Fixed64(10, 0x1122334455667788ULL)
                  .Bytes(9, Wire()
                                .Varint(2, pda::ProcessingPurpose::
                                               PROCESSING_PURPOSE_NOTHING)
                                .Varint(4, HC::NO)
                                .Varint(3, 33))
                  .Group(13, Wire().Varint(1, 5))
                  .Bytes(101, Wire().Varint(1, 3).Bytes(
                                  5, Wire().Varint(1, HC::YES).Varint(2, 8)))
                  .Packed(12, {0, 2, 1}))
          .Bytes(6, Wire().Varint(1, 1))
          .str();

  pda::ProcessingDefaultsAnnotationsOverlay overlay;
  ASSERT_TRUE(overlay.ParseFromString(bytes));
  ASSERT_TRUE(overlay.has_process());
  // Refers into the overlay, so the overlay must stay alive and unchanged while the checks below
  // use it.
  const auto& p = overlay.process();
  ASSERT_TRUE(p.has_product_association());
  EXPECT_EQ(p.product_association().default_product_id(), 4242);
  // The two purposes are separate records of field 9 with a fixed64 between them. Elements of a
  // repeated field need not be adjacent: they are appended in the order they arrive.
  ASSERT_EQ(p.processing_purpose_size(), 2);
  EXPECT_EQ(p.processing_purpose(0).purpose(),
            pda::ProcessingPurpose::PROVISION_OF_SERVICE);
  EXPECT_EQ(p.processing_purpose(0).cross_use_offered_together(), HC::YES);
  EXPECT_EQ(p.processing_purpose(1).cross_use_offered_together(), HC::NO);
  EXPECT_EQ(p.processing_purpose(1).purpose(),
            pda::ProcessingPurpose::PROCESSING_PURPOSE_NOTHING);
  ASSERT_EQ(p.processing_purpose(0).ads_processing_purpose_size(), 2);
  // The packed list was {1, 4}, so index 1 is the value 4.
  EXPECT_EQ(p.processing_purpose(0).ads_processing_purpose(1),
            ::privacy::ads::user_data_enforcement::DATA_USAGE_LOGGING);
  // An unpacked element of a packed field reads the same.
  ASSERT_EQ(p.processing_purpose(1).ads_processing_purpose_size(), 1);
  EXPECT_EQ(
      p.processing_purpose(1).ads_processing_purpose(0),
      ::privacy::ads::user_data_enforcement::DATA_USAGE_VIDEO_ADS_SEQUENCING);
  // Reached through three levels: field 101 of the process, field 5 in it, then field 1. Each of
  // the two inner messages also carries another field that must not disturb the read.
  EXPECT_EQ(p.custom().digital_markets_act().has_post_access_filtering(),
            HC::YES);
  // The packed bytes were {0, 2, 1}. The list keeps that order, and the explicit 0 counts as an
  // element, although a single proto3 field set to 0 would not be written at all.
  ASSERT_EQ(p.processing_type_size(), 3);
  EXPECT_EQ(p.processing_type(0), pda::PROCESSING_TYPE_UNSPECIFIED);
  EXPECT_EQ(p.processing_type(1), pda::PROCESSING_TYPE_ML_INFERENCE);
  EXPECT_EQ(p.processing_type(2), pda::PROCESSING_TYPE_COPY);
}

// Presence of the product association is what counts, not its value.
TEST(OverlayTest, EmptyProductAssociationIsPresent) {
  pda::ProcessingDefaultsAnnotationsOverlay overlay;
  // Field 11 is written with length zero. A message field records that it was seen, even in
  // proto3, so the association is present and its product id reads as the default 0.
  ASSERT_TRUE(
      overlay.ParseFromString(Wire().Bytes(4, Wire().Bytes(11, "")).str()));
  EXPECT_TRUE(overlay.process().has_product_association());
  EXPECT_EQ(overlay.process().product_association().default_product_id(), 0);
  EXPECT_FALSE(overlay.process().has_custom());

  pda::ProcessingDefaultsAnnotationsOverlay none;
  // Here the process message itself is empty, so the association is absent. The id would read as 0
  // in both cases, which is why callers have to ask for presence.
  ASSERT_TRUE(none.ParseFromString(Wire().Bytes(4, "").str()));
  EXPECT_FALSE(none.process().has_product_association());
}

TEST(OverlayTest, TruncatedBytesFailToParse) {
  // Encoded, this is six bytes: tag and length 4 for the outer field, tag and length 2 for the
  // inner one, then two bytes for the value 7. Without the last byte, the outer field still
  // announces four bytes but only three follow, so parsing must fail instead of returning a
  // partial result.
  std::string bytes =
      Wire().Bytes(4, Wire().Bytes(11, Wire().Varint(1, 7))).str();
  pda::ProcessingDefaultsAnnotationsOverlay overlay;
  EXPECT_FALSE(overlay.ParseFromString(bytes.substr(0, bytes.size() - 1)));
}

// Proto3 enums are open: values the schema does not name survive a
// parse and serialise unchanged, through a message that holds them the way
// the privacy context does.
TEST(VocabularySchemasTest, OpenEnumsKeepUnnamedNumbers) {
  // The new pool is layered over the generated one, so the imports below resolve to the schemas
  // linked into this binary, while the test's own file stays out of the global pool.
  google::protobuf::DescriptorPool pool(
      google::protobuf::DescriptorPool::generated_pool());
  // A message type built at run time, with one repeated and two single enum fields. It is declared
  // proto3, which makes the fields open and the repeated one packed by default.
  auto file = testing::schemacensus::BuildFileFromText(pool, R"(
    name: "holder.proto" syntax: "proto3" package: "holder"
    dependency: "privacy/data_governance/attributes/proto/classification.proto"
    dependency: "dataresidency/mapping/cloud/cloud_locations_enum.proto"
    message_type {
      name: "Holder"
      field { name: "tags" number: 1 label: LABEL_REPEATED type: TYPE_ENUM
              type_name: ".privacy.data_governance.attributes.classification.DatasetTag" }
      field { name: "context" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM
              type_name: ".privacy.data_governance.attributes.classification.SemanticContext" }
      field { name: "location" number: 3 label: LABEL_OPTIONAL type: TYPE_ENUM
              type_name: ".data_residency.mapping.cloud.CloudDataResidencyLocation" }
    })");
  ASSERT_TRUE(file.ok()) << file.status().Text();
  // The factory owns the prototypes of the types it builds, so it must outlive their messages.
  // Declaring the pool, then the factory, then the message gives the right order of destruction.
  google::protobuf::DynamicMessageFactory factory(&pool);
  const auto* holder = (*file)->FindMessageTypeByName("Holder");
  // DatasetTag ends at 16 and SemanticContext at 7, so 40 and 99 have no name; the named 2 and 16
  // around the 40 show that it keeps its place in the list. The 300 needs two bytes as a varint.
  std::string bytes =
      Wire().Packed(1, {2, 40, 16}).Varint(2, 99).Varint(3, 300).str();
  std::unique_ptr<google::protobuf::Message> m(
      factory.GetPrototype(holder)->New());
  ASSERT_TRUE(m->ParseFromString(bytes));
  const auto* refl = m->GetReflection();
  // These accessors return plain integers, so they work for numbers without a value descriptor.
  // The argument of field() is a position, not a field number: field(0) is the tags field,
  // numbered 1.
  EXPECT_EQ(refl->GetRepeatedEnumValue(*m, holder->field(0), 1), 40);
  EXPECT_EQ(refl->GetEnumValue(*m, holder->field(1)), 99);
  EXPECT_EQ(refl->GetEnumValue(*m, holder->field(2)), 300);
  // A closed enum would have moved the unnamed numbers into the unknown fields. None there means
  // that the fields themselves hold them.
  EXPECT_EQ(refl->GetUnknownFields(*m).field_count(), 0);
  // The input was written in field order with the list packed, just as the serialiser writes it,
  // so the bytes can be compared directly.
  EXPECT_EQ(m->SerializeAsString(), bytes);
}

}  // namespace
}  // namespace qcm::privacy::data_governance::attributes
