// Redaction of the source-of-truth mappings: which identifiers go, what
// stays, when nothing is returned, and that the input keeps its ids.
#include "privacy/context/wrapper/redacted_sot.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qcm::privacy::context::wrapper {
namespace {

using ::ptoken::SotMappings;

// A parse failure is recorded with the offending text but does not stop the test, so the message
// returned may then be incomplete.
SotMappings FromText(const std::string& text) {
  SotMappings m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Readable form of a message, used only in failure output.
std::string Text(const SotMappings& m) {
  std::string s;
  google::protobuf::TextFormat::PrintToString(m, &s);
  return s;
}

// Runs each table row through RedactedSot and checks two things: the result against the expected
// text, and the input against its own bytes from before the call.
TEST(RedactedSotTest, ClearsIdentifiersOnly) {
  struct Case {
    const char* name;
    std::string in;
    // An unset `want` expects nullopt, while a text that parses to a message expects a returned
    // value. An entry with no fields, such as `ormisk_visitor {}`, is therefore a different
    // expectation from std::nullopt.
    std::optional<std::string> want;  // nothing: no mappings in the view
  };
  // The first row has two accounts, so clearing only the first entry would fail. Its visitor and
  // ads parts carry different rollout priorities, 2 and 3, so a mix-up between them would show.
  // The second row sets customer_id to an explicit 0, which must be removed like any other id. The
  // last rows pin the boundary: an entry without an id still yields a result, whereas ads, matter
  // or anonymous-entity parts alone yield none.
  const Case cases[] = {
      {"two accounts and a visitor",
       R"pb(
         ostrel_keyed_mappings {
           ostrel_id: 1001
           is_primary: true
           compliance_controls {
             last_refresh_time_micros: 5
             dma52_data_sharing_enabled_for_all_cps_tag {}
           }
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED
         }
         ostrel_keyed_mappings {
           ostrel_id: 1002
           principal_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED
         }
         ormisk_visitor {
           visitor_id: "v-1"
           compliance_controls { rollout_priority: 2 }
         }
         ads_resolved_mapping { compliance_controls { rollout_priority: 3 } }
         skerrow_matter_keyed_mappings {
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_NO_RESTRICTION
         }
       )pb",
       R"pb(
         ostrel_keyed_mappings {
           is_primary: true
           compliance_controls {
             last_refresh_time_micros: 5
             dma52_data_sharing_enabled_for_all_cps_tag {}
           }
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED
         }
         ostrel_keyed_mappings {
           principal_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED
         }
         ormisk_visitor { compliance_controls { rollout_priority: 2 } }
         ads_resolved_mapping { compliance_controls { rollout_priority: 3 } }
         skerrow_matter_keyed_mappings {
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_NO_RESTRICTION
         }
       )pb"},
      {"customer and cookie ids",
       R"pb(
         customer_keyed_mappings {
           customer_id: 0
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED
         }
         crummet_keyed_mappings {
           crummet_uid: 77
           is_primary: false
           compliance_controls { dma52_controls {} }
         }
         anonymous_entity_mapping {
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED
         }
       )pb",
       R"pb(
         customer_keyed_mappings {
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED
         }
         crummet_keyed_mappings {
           is_primary: false
           compliance_controls { dma52_controls {} }
         }
         anonymous_entity_mapping {
           liable_brelvik_location_restriction:
               GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED
         }
       )pb"},
      // An entry without an id still counts as an identity met.
      {"visitor without an id", R"pb(ormisk_visitor {})pb",
       R"pb(ormisk_visitor {})pb"},
      {"account entry without an id", R"pb(ostrel_keyed_mappings {})pb",
       R"pb(ostrel_keyed_mappings {})pb"},
      {"only the ads mapping", R"pb(ads_resolved_mapping {
                                      compliance_controls {
                                        rollout_priority: 1
                                      }
                                    })pb",
       std::nullopt},
      {"matter and anonymous entity only",
       R"pb(
         skerrow_matter_keyed_mappings {}
         anonymous_entity_mapping {}
       )pb",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SotMappings in = FromText(c.in);
    // Serialized before the call, so that a change to any field of the input shows up in the
    // comparison afterwards, not just a lost id.
    const std::string before = in.SerializeAsString();
    std::optional<SotMappings> got = RedactedSot(in);
    EXPECT_EQ(in.SerializeAsString(), before);  // the input keeps its ids
    if (!c.want) {
      // The streamed `*got` is evaluated only when the expectation fails, which is exactly when
      // `got` holds a value, so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << Text(*got);
      continue;
    }
    // A fatal check, because the lines below dereference `got`; on failure the remaining rows are
    // not run.
    ASSERT_TRUE(got.has_value());
    const SotMappings want = FromText(*c.want);
    // Equals treats a field set to its default as different from an unset one. A customer_id left
    // at 0 would therefore fail here, although reading it gives the same number as an unset id.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << "got:\n"
        << Text(*got) << "want:\n"
        << Text(want);
  }
}

// Cleared means unset, not zero: a reader sees no id at all.
TEST(RedactedSotTest, ClearedIdsAreAbsentOnTheWire) {
  // One entry of each identity kind, each with a non-default id, so every clearing step in
  // RedactedSot has something to remove. The expected bytes below are given with an explicit
  // length because they contain zero bytes, at which a plain C string would end.
  SotMappings in;
  in.add_ostrel_keyed_mappings()->set_ostrel_id(9);
  in.add_crummet_keyed_mappings()->set_crummet_uid(9);
  in.add_customer_keyed_mappings()->set_customer_id(9);
  in.mutable_ormisk_visitor()->set_visitor_id("nine");
  std::optional<SotMappings> got = RedactedSot(in);
  ASSERT_TRUE(got.has_value());
  // Presence is checked rather than the value, since a getter returns the default for an id that
  // is unset and for one that was set to it.
  EXPECT_FALSE(got->ostrel_keyed_mappings(0).has_ostrel_id());
  EXPECT_FALSE(got->crummet_keyed_mappings(0).has_crummet_uid());
  EXPECT_FALSE(got->customer_keyed_mappings(0).has_customer_id());
  EXPECT_FALSE(got->ormisk_visitor().has_visitor_id());
  // Four present, empty entries: each a zero-length field.
  EXPECT_EQ(got->SerializeAsString(),
            std::string("\x0a\x00\x12\x00\x1a\x00\x22\x00", 8));
  // The ids are still in the input, so the clearing was done on a copy.
  EXPECT_EQ(in.ostrel_keyed_mappings(0).ostrel_id(), 9);
  EXPECT_EQ(in.ormisk_visitor().visitor_id(), "nine");
}

// Fields this schema does not know travel on in the redacted copy.
TEST(RedactedSotTest, UnknownFieldsKept) {
  // Built from wire bytes because the generated class has no setters for fields that its schema
  // lacks.
  SotMappings in;
  ASSERT_TRUE(
      in.ParseFromString(std::string("\x0a\x04\x08\x05\x30\x01\x48\x07", 8)));
  // Entry 1 {ostrel_id 5, field 6: 1}, then field 9: 7 at the top.
  std::optional<SotMappings> got = RedactedSot(in);
  ASSERT_TRUE(got.has_value());
  // Dropping the id removes its tag and value, two bytes. The entry's length prefix goes from 4 to
  // 2 and the whole message from 8 bytes to 6, with both unknown fields intact, the one inside the
  // entry and the one at the top level.
  EXPECT_EQ(got->SerializeAsString(),
            std::string("\x0a\x02\x30\x01\x48\x07", 6));
}

}  // namespace
}  // namespace qcm::privacy::context::wrapper
