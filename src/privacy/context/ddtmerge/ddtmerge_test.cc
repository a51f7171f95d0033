// The merge rules of data-governance attributes: the merge table by field,
// the rank helpers on unknown numbers, and that neither argument changes.
#include "privacy/context/ddtmerge/ddtmerge.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qcm::privacy::context::ddtmerge {
namespace {

using ::google::protobuf::TextFormat;
using ::google::protobuf::util::MessageDifferencer;

// A text that does not parse fails the test but still returns the message, because ASSERT cannot
// be used in a function with a return value.
DDTContext Ddt(const std::string& text) {
  DDTContext d;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &d)) << text;
  return d;
}

std::string Text(const google::protobuf::Message& m) {
  std::string s;
  TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(m, &s);
  // Single-line mode leaves a space after the last field; it is cut so that failures print
  // cleanly.
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(MergeDDTContext, MergeTable) {
  struct Case {
    const char* name;
    const char* incoming;
    const char* held;
    const char* want;
  };
  // The texts are in text format, and an empty one is a context with nothing set. Rows named "into
  // unset" cover a held side without the field, while those with an empty incoming side check that
  // held is left alone, even to the point of keeping [7, 2, 7] unsorted.
  const Case cases[] = {
      {"confidentiality keeps the higher rank",
       "confidentiality: CONFIDENTIALITY_PUBLIC",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW"},
      {"confidentiality into unset",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW", "",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW"},
      {"incoming without confidentiality keeps held's", "",
       "confidentiality: CONFIDENTIALITY_CONFIDENTIAL",
       "confidentiality: CONFIDENTIALITY_CONFIDENTIAL"},
      {"sources: sorted set union", "source: [4, 2]", "source: [2, 7]",
       "source: [2, 4, 7]"},
      {"empty incoming sources keep held's list as it is", "",
       "source: [7, 2, 7]", "source: [7, 2, 7]"},
      {"dataset tags: sorted set union", "dataset_tags: [3, 1]",
       "dataset_tags: [1, 2]", "dataset_tags: [1, 2, 3]"},
      {"semantic: content over core content",
       "semantic_context: CONTEXT_CONTENT",
       "semantic_context: CONTEXT_CORE_CONTENT",
       "semantic_context: CONTEXT_CONTENT"},
      {"semantic: core content under content",
       "semantic_context: CONTEXT_CORE_CONTENT",
       "semantic_context: CONTEXT_CONTENT",
       "semantic_context: CONTEXT_CONTENT"},
      {"semantic: metadata yields", "semantic_context: CONTEXT_METADATA",
       "semantic_context: CONTEXT_ATTRIBUTE",
       "semantic_context: CONTEXT_ATTRIBUTE"},
      {"semantic: security configuration ranks before configuration",
       "semantic_context: CONTEXT_CONFIGURATION",
       "semantic_context: CONTEXT_SECURITY_CONFIGURATION",
       "semantic_context: CONTEXT_SECURITY_CONFIGURATION"},
      {"semantic into unset", "semantic_context: CONTEXT_ATTRIBUTE", "",
       "semantic_context: CONTEXT_ATTRIBUTE"},
      {"acceptance: priority over both lists",
       "custom_search { assistant_request_accept_status: "
       "ASSISTANT_REQUEST_ACCEPTANCE_ACCEPTED }",
       "custom_search { assistant_request_accept_status: "
       "[ASSISTANT_REQUEST_ACCEPTANCE_REJECTED, "
       "ASSISTANT_REQUEST_ACCEPTANCE_AWAITING] }",
       "custom_search { assistant_request_accept_status: "
       "ASSISTANT_REQUEST_ACCEPTANCE_REJECTED }"},
      {"acceptance into a held context without custom search",
       "custom_search { assistant_request_accept_status: "
       "ASSISTANT_REQUEST_ACCEPTANCE_AWAITING }",
       "confidentiality: CONFIDENTIALITY_PUBLIC",
       "confidentiality: CONFIDENTIALITY_PUBLIC custom_search { "
       "assistant_request_accept_status: ASSISTANT_REQUEST_ACCEPTANCE_AWAITING "
       "}"},
      {"health: YES over NO",
       "custom_search { has_final_intent_health_fitness: NO }",
       "custom_search { has_final_intent_health_fitness: YES }",
       "custom_search { has_final_intent_health_fitness: YES }"},
      {"health: NO into unset",
       "custom_search { has_final_intent_health_fitness: NO }", "",
       "custom_search { has_final_intent_health_fitness: NO }"},
      {"health: present UNDEFINED under NO",
       "custom_search { has_final_intent_health_fitness: UNDEFINED }",
       "custom_search { has_final_intent_health_fitness: NO }",
       "custom_search { has_final_intent_health_fitness: NO }"},
      {"minors: YES raises held NO",
       "minors_data { children_category { pexleys_data: YES } }",
       "minors_data { children_category { pexleys_data: NO children_data: YES "
       "} }",
       "minors_data { children_category { children_data: YES pexleys_data: YES "
       "} }"},
      {"minors: NO keeps held YES",
       "minors_data { children_category { pexleys_data: NO } }",
       "minors_data { children_category { pexleys_data: YES } }",
       "minors_data { children_category { pexleys_data: YES } }"},
      {"minors: held without minors takes incoming's whole",
       "minors_data { teens_category { teens_data: NO } children_category { "
       "halvicks_data: YES } }",
       "confidentiality: CONFIDENTIALITY_PUBLIC",
       "confidentiality: CONFIDENTIALITY_PUBLIC minors_data { teens_category { "
       "teens_data: NO } children_category { halvicks_data: YES } }"},
      {"minors: teens YES replaces held teens NO",
       "minors_data { teens_category { teens_data: YES } }",
       "minors_data { teens_category { teens_data: NO } }",
       "minors_data { teens_category { teens_data: YES } }"},
      {"minors: held without children takes incoming's children",
       "minors_data { children_category { edu_children_data: NO } }",
       "minors_data { teens_category { teens_data: YES } }",
       "minors_data { teens_category { teens_data: YES } children_category { "
       "edu_children_data: NO } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DDTContext in = Ddt(c.incoming), held = Ddt(c.held);
    // Copies taken before the call, to prove afterwards that the merge wrote only to its own
    // result.
    DDTContext in0 = in, held0 = held;
    DDTContext got = MergeDDTContext(&in, &held);
    // The wanted text is parsed and printed again, so its spelling and field order do not matter,
    // only its content. Printing also shows presence and list order: a field set to UNDEFINED
    // differs from one that is not set, and [2, 7] from [7, 2].
    EXPECT_EQ(Text(got), Text(Ddt(c.want)));
    EXPECT_TRUE(MessageDifferencer::Equals(in, in0));
    EXPECT_TRUE(MessageDifferencer::Equals(held, held0));
  }
}

TEST(MergeDDTContext, AbsentArgumentGivesEmptyContext) {
  DDTContext d = Ddt("confidentiality: CONFIDENTIALITY_PUBLIC source: 3");
  // A size of 0 means that no field is set at all. The side that is present is not handed back in
  // place of the merge, whichever argument is null.
  EXPECT_EQ(MergeDDTContext(&d, nullptr).ByteSizeLong(), 0u);
  EXPECT_EQ(MergeDDTContext(nullptr, &d).ByteSizeLong(), 0u);
  EXPECT_FALSE(MergeDDTContext(nullptr, &d).has_confidentiality());
}

// Unknown numbers cannot sit in the closed fields of a parsed context, so
// the rules for them are checked on the helpers.
TEST(RankHelpers, UnknownNumbers) {
  // 7 is not in the rank list, and one such number on either side is enough to give 0; the ranked
  // 2 or 1 beside it is not kept. With both ranked, 2 wins over 0.
  EXPECT_EQ(mergeConfidentiality(7, 2), 0);
  EXPECT_EQ(mergeConfidentiality(1, 7), 0);
  EXPECT_EQ(mergeConfidentiality(2, 0), 2);
  // 9 has no rank and 3 is neither UNDEFINED nor METADATA, so the ranking is reached and gives 0.
  // In the next two lines the other side yields before any ranking, and 9 is returned as it came.
  EXPECT_EQ(mergeSemanticContext(9, 3), 0);
  EXPECT_EQ(mergeSemanticContext(0, 9), 9);  // UNDEFINED yields first
  EXPECT_EQ(mergeSemanticContext(2, 9), 9);  // then METADATA
  EXPECT_EQ(mergeSemanticContext(1, 3), 1);
  // A list holding only an unknown number is not an empty list: the priority loop finds nothing
  // and the fallback {0} is returned, while two empty lists stay empty.
  EXPECT_EQ(mergeAssistantRequestAcceptStatus({9}, {}), std::vector<int>{0});
  EXPECT_EQ(mergeAssistantRequestAcceptStatus({}, {}), std::vector<int>{});
  // The unknown 9 is passed over. 5 wins over 1 because it stands earlier in the priority order,
  // not because it is larger.
  EXPECT_EQ(mergeAssistantRequestAcceptStatus({1, 9}, {5}),
            std::vector<int>{5});
  EXPECT_EQ(mergeSources({4, 2}, {2, 7}), (std::vector<int>{2, 4, 7}));
  // Duplicates inside one list go too, even when there is nothing to unite it with.
  EXPECT_EQ(mergeDataSets({5, 5, 1}, {}), (std::vector<int>{1, 5}));
  EXPECT_EQ(mergeHasCategory(2, 0), 2);
  // mergeHasCategory returns only YES, NO or UNDEFINED, so an unknown number is never passed on.
  EXPECT_EQ(mergeHasCategory(0, 9), 0);
}

// Minors values are open (their vocabulary's own file): an unknown number
// in them never replaces anything, and anything ranked replaces it.
TEST(MergeMinorData, UnknownNumberRanksLowest) {
  using Cat = ::privacy::data_governance::attributes::classification::Category;
  // In the calls below `a` is the incoming side and `b` the held one. First the incoming 9 has
  // rank -1 and cannot replace UNDEFINED at rank 0; then the roles are swapped, and NO at rank 1
  // replaces the held 9.
  MinorData a, b;
  a.mutable_children_category()->set_children_data(
      static_cast<Cat::HasCategory>(9));
  b.mutable_children_category()->set_children_data(Cat::UNDEFINED);
  EXPECT_EQ(mergeMinorData(a, &b).children_category().children_data(),
            Cat::UNDEFINED);
  a.mutable_children_category()->set_children_data(Cat::NO);
  b.mutable_children_category()->set_children_data(
      static_cast<Cat::HasCategory>(9));
  EXPECT_EQ(mergeMinorData(a, &b).children_category().children_data(), Cat::NO);
  // Teens: incoming unknown against a held context without teens data.
  MinorData c, d;
  c.mutable_teens_category()->set_teens_data(static_cast<Cat::HasCategory>(9));
  // Missing teens data on the held side counts as UNDEFINED, rank 0, which the unknown 9 at rank
  // -1 does not beat. The result therefore has no teens category at all, not one holding
  // UNDEFINED.
  EXPECT_FALSE(mergeMinorData(c, &d).has_teens_category());
}

}  // namespace
}  // namespace qcm::privacy::context::ddtmerge
