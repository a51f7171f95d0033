// Justifications of break-glass reasons: prefixes, free-text kinds and the
// format check's errors.
#include "privacy/context/core/policybreakglassutil/policybreakglassutil.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy/context/proto/policy_breakglass.pb.h"

namespace qcm::privacy::context::core::policybreakglassutil {
namespace {

using ::google::protobuf::RepeatedPtrField;
using ::security::credentials::DataAccessReason;

// The reasons of a PolicyBreakglass written in text form.
RepeatedPtrField<DataAccessReason> Reasons(const std::string& text) {
  ::privacy::context::PolicyBreakglass pb;
  // EXPECT, since ASSERT needs a function that returns void. Text that does not parse fails the
  // test, but the case still runs on whatever was read.
  EXPECT_TRUE(::google::protobuf::TextFormat::ParseFromString(text, &pb))
      << text;
  return pb.reasons();
}

// Also checks IsValid on each entry, so the tables below only need to list the strings.
std::vector<std::string> Texts(const std::vector<BreakGlassReason>& got) {
  std::vector<std::string> out;
  for (const BreakGlassReason& r : got) {
    EXPECT_TRUE(r.IsValid);
    out.push_back(r.FormattedJustification);
  }
  return out;
}

TEST(CreateValidatedJustificationsTest, FormatsEachReason) {
  struct Case {
    const char* name;
    std::string reasons;
    std::vector<std::string> want;
  };
  // Two rows test more than their output. In "order kept" the id 0 still prints as "/0", because a
  // field counts by being set and not by being non-zero. In "deprecated reason only" the id -1
  // would fail the format check if it were read, so the empty result shows that the field is
  // ignored.
  const Case cases[] = {
      {"none", "", {}},
      {"integer with prefixes", "reasons { kelvado_id: 12345 }", {"k/12345"}},
      {"text with prefixes",
       "reasons { cases_id: '1-1234567890123' }",
       {"cases/1-1234567890123"}},
      {"integer without prefixes",
       "reasons { payment_fraud_review_id: 7 }",
       {"payment_fraud_review_id/7"}},
      {"manual text never printed",
       "reasons { manual_reason: 'secret words' }",
       {"manual_reason"}},
      {"break glass text never printed",
       "reasons { break_glass: 'why' }",
       {"break_glass"}},
      {"external text never printed",
       "reasons { external_reason: 'ext' }",
       {"external_reason"}},
      {"order kept",
       "reasons { payment_fraud_review_id: 0 } reasons { kelvado_id: 1 }",
       {"payment_fraud_review_id/0", "k/1"}},
      // The deprecated single reason is not a justification.
      {"deprecated reason only", "reason { kelvado_id: -1 }", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CreateValidatedJustifications(Reasons(c.reasons));
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(Texts(*got), c.want);
  }
}

TEST(CreateValidatedJustificationsTest, FirstFailingReasonEndsTheList) {
  struct Case {
    const char* name;
    std::string reasons;
    std::string want;
  };
  // Error texts are compared whole, up to the space after "for" in the first row. That row also
  // shows that a good first reason does not rescue the list, and the last one that the second
  // reason's error is not reported once the first has failed.
  const Case cases[] = {
      {"second reason empty", "reasons { kelvado_id: 1 } reasons { }",
       "DataAccessReason has 0 reasons (expected 1) for "},
      {"negative ticket", "reasons { kelvado_id: -1 }",
       "value -1 < lower limit 0"},
      {"first error wins", "reasons { kelvado_id: -1 } reasons { }",
       "value -1 < lower limit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CreateValidatedJustifications(Reasons(c.reasons));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().Text(), c.want);
  }
}

TEST(GetPrefixesTest, ReadsTheFieldOption) {
  const auto* d = DataAccessReason::descriptor();
  // The order of the prefixes matters as well as their values, because the formatter prints the
  // first one.
  EXPECT_EQ(getPrefixes(d->FindFieldByName("kelvado_id")),
            (std::vector<std::string>{"k", "kelvado"}));
  EXPECT_EQ(getPrefixes(d->FindFieldByName("payment_fraud_review_id")),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace qcm::privacy::context::core::policybreakglassutil
