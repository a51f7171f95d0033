// The data-governance attributes of a request (a proto2 record of the
// vocabularies' proto3 enums) as a binary that links every schema (like the
// tool) registers them: field table, unpacked lists, and enum numbers that
// the vocabularies do not name yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy/data_governance/attributes/proto/ddt.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::data_governance::attributes {
namespace {

using ::privacy::data_governance::attributes::DDTContext;
using testing::schemacensus::EnumValues;
using testing::schemacensus::FieldRow;
using testing::schemacensus::FieldTable;
using testing::schemacensus::Wire;

TEST(DDTContextTest, Fields) {
  const std::string c = "privacy.data_governance.attributes.classification.";
  EXPECT_EQ(FieldTable(DDTContext::descriptor()),
            (std::vector<FieldRow>{
                {1, "confidentiality", c + "Confidentiality", "optional"},
                {2, "source", c + "Source", "repeated"},
                {3, "semantic_context", c + "SemanticContext", "optional"},
                {4, "dataset_tags", c + "DatasetTag", "repeated"},
                {5, "custom_search",
                 "privacy.data_governance.attributes.DDTContext.CustomSearch",
                 "optional"},
                {6, "minors_data", c + "Category.MinorData", "optional"},
            }));
  EXPECT_EQ(FieldTable(DDTContext::CustomSearch::descriptor()),
            (std::vector<FieldRow>{
                {1, "assistant_request_accept_status",
                 "privacy.data_governance.attributes.Search.DataSpecs."
                 "AssistantRequestAcceptanceStatus",
                 "repeated"},
                {2, "has_final_intent_health_fitness",
                 c + "Category.HasCategory", "optional"},
            }));
  EXPECT_EQ(
      EnumValues(
          ::privacy::data_governance::attributes::DDTPeerAction_descriptor()),
      (std::vector<std::pair<std::string, int>>{
          {"DDT_PEER_ACTION_UNDEFINED", 0},
          {"DDT_PEER_ACTION_WRITE", 1},
          {"DDT_PEER_ACTION_SERVER_REQUEST", 2},
          {"DDT_PEER_ACTION_SERVER_RESPONSE", 3},
          {"DDT_PEER_ACTION_CLIENT_REQUEST", 4},
          {"DDT_PEER_ACTION_CLIENT_RESPONSE", 5},
          {"DDT_PEER_ACTION_READ", 6}}));
}

// Lists are written one value per field (not packed); a packed list from a
// peer is read all the same.
TEST(DDTContextTest, ListsWrittenUnpackedReadEitherWay) {
  DDTContext d;
  d.add_source(
      ::privacy::data_governance::attributes::classification::SOURCE_OTHER);
  d.add_source(
      ::privacy::data_governance::attributes::classification::SOURCE_KORVANE);
  const std::string unpacked = Wire().Varint(2, 1).Varint(2, 2).str();
  EXPECT_EQ(d.SerializeAsString(), unpacked);
  DDTContext back;
  ASSERT_TRUE(back.ParseFromString(Wire().Packed(2, {1, 2}).str()));
  EXPECT_EQ(back.source_size(), 2);
  EXPECT_EQ(back.SerializeAsString(), unpacked);
}

// The vocabularies are open enums, but these fields belong to a proto2 file
// and are closed: a number the vocabulary does not name goes to the unknown
// fields (the field reads as unset) and is written back unchanged.
TEST(DDTContextTest, UnnamedVocabularyNumbersKeptAtByteLevel) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"confidentiality", Wire().Varint(1, 4000).str()},
      {"source", Wire().Varint(2, 4000).str()},
      {"semantic context after a known field",
       Wire().Varint(1, 1).Varint(3, 4000).str()},
      {"custom search status",
       Wire().Bytes(5, Wire().Varint(1, 4000).Varint(2, 4000)).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DDTContext d;
    ASSERT_TRUE(d.ParseFromString(c.bytes));
    EXPECT_FALSE(d.has_semantic_context());
    EXPECT_EQ(d.source_size(), 0);
    EXPECT_EQ(d.custom_search().assistant_request_accept_status_size(), 0);
    EXPECT_FALSE(d.custom_search().has_has_final_intent_health_fitness());
    EXPECT_EQ(d.SerializeAsString(), c.bytes);
  }
}

}  // namespace
}  // namespace qcm::privacy::data_governance::attributes
