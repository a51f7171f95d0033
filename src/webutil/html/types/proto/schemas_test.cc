// The safe-HTML wire types as a binary that links every schema registers
// them: the file's shape, each message's one field and the scheme table.
#include "webutil/html/types/proto/schemas.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/schemacensus.h"
#include "webutil/html/types/proto/html.pb.h"

namespace qcm::webutil::html::types::proto {
namespace {

using ::qcm::testing::schemacensus::FieldRow;
using ::qcm::testing::schemacensus::FieldTable;

TEST(HtmlTypesSchemaTest, CensusAndFields) {
  RegisterHtmlTypesSchemas();
  auto census = ::qcm::testing::schemacensus::TakeCensus(
      "webutil/html/types/proto/html.proto");
  // Fatal, because the checks below dereference the census.
  ASSERT_TRUE(census.ok());
  EXPECT_EQ(census->package, "webutil.html.types");
  EXPECT_EQ(census->syntax, "proto2");
  // Comparing vectors makes the order of the imports count as well as their names.
  EXPECT_EQ(
      census->imports,
      (std::vector<std::string>{
          "java/com/korvane/apps/jspb/jspb.proto",
          "storage/sembrel/annotations/proto/semantic_annotations.proto"}));
  EXPECT_EQ(census->messages, 8);
  EXPECT_EQ(census->enums, 1);

  // The six wrappers use the field numbers 2 to 7, no two alike. The unknown-field test at the end
  // relies on this difference.
  const struct {
    const google::protobuf::Descriptor* d;
    int number;
    const char* field;
    const char* json;
  } wrapped[] = {
      {::webutil::html::types::SafeHtmlProto::descriptor(), 2,
       "private_do_not_access_or_else_safe_html_wrapped_value",
       "privateDoNotAccessOrElseSafeHtmlWrappedValue"},
      {::webutil::html::types::SafeUrlProto::descriptor(), 3,
       "private_do_not_access_or_else_safe_url_wrapped_value",
       "privateDoNotAccessOrElseSafeUrlWrappedValue"},
      {::webutil::html::types::TrustedResourceUrlProto::descriptor(), 4,
       "private_do_not_access_or_else_trusted_resource_url_wrapped_value",
       "privateDoNotAccessOrElseTrustedResourceUrlWrappedValue"},
      {::webutil::html::types::SafeStyleProto::descriptor(), 5,
       "private_do_not_access_or_else_safe_style_wrapped_value",
       "privateDoNotAccessOrElseSafeStyleWrappedValue"},
      {::webutil::html::types::SafeScriptProto::descriptor(), 6,
       "private_do_not_access_or_else_safe_script_wrapped_value",
       "privateDoNotAccessOrElseSafeScriptWrappedValue"},
      {::webutil::html::types::SafeStyleSheetProto::descriptor(), 7,
       "private_do_not_access_or_else_safe_style_sheet_wrapped_value",
       "privateDoNotAccessOrElseSafeStyleSheetWrappedValue"},
  };
  // The option is looked up by name and read through reflection, so the test names no generated
  // symbol for it. The lookup succeeds only when the file declaring the extension is linked in.
  const auto* semantic =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "sembrel.semantic_type");
  ASSERT_NE(semantic, nullptr);
  for (const auto& w : wrapped) {
    SCOPED_TRACE(w.d->full_name());
    // Equality with a one-row table also fixes the number of fields: a second field would fail
    // here even with the first unchanged.
    EXPECT_EQ(
        FieldTable(w.d),
        (std::vector<FieldRow>{{w.number, w.field, "string", "optional"}}));
    EXPECT_EQ(w.d->field(0)->json_name(), w.json);
    const auto& opts = w.d->field(0)->options();
    // GetEnum returns a value descriptor, so the comparison goes through its number and the enum
    // type need not be named.
    EXPECT_EQ(opts.GetReflection()->GetEnum(opts, semantic)->number(), 9900);
  }
  // The expected rows put number 2 ahead of number 1, so this check depends on the order in which
  // FieldTable yields fields, not on ascending numbers. Both belong to one oneof, so setting
  // either clears the other.
  EXPECT_EQ(
      FieldTable(::webutil::html::types::SpliceableSafeHtmlProto::Segment::
                     descriptor()),
      (std::vector<FieldRow>{
          {2, "safe_html", "webutil.html.types.SafeHtmlProto", "oneof value"},
          {1, "placeholder_label", "string", "oneof value"},
      }));
}

// The checks work together: 34 values with 34 distinct numbers, the smallest 0 and the largest 33,
// leave no room for a gap or a repeat. An alias would shrink the set, since it drops duplicates.
TEST(HtmlTypesSchemaTest, SchemeTableCoversZeroTo33Once) {
  const auto* e = ::webutil::html::types::CustomSafeUrlScheme_descriptor();
  ASSERT_EQ(e->value_count(), 34);
  std::set<int> numbers;
  for (int i = 0; i < e->value_count(); ++i)
    numbers.insert(e->value(i)->number());
  EXPECT_EQ(numbers.size(), 34u);
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), 33);
  // These two lookups tie numbers to names, which the set cannot do: exchanging the numbers of two
  // schemes would leave it unchanged.
  EXPECT_EQ(e->FindValueByNumber(0)->name(), "TEL");
  EXPECT_EQ(e->FindValueByNumber(28)->name(), "FILE");
}

// The markup is written as field 2, while SafeUrlProto declares only field 3. Parsing still
// succeeds, because protobuf sets aside fields it does not know, and the URL keeps its empty
// default. If the two types shared a number, the markup would come out as a URL.
TEST(HtmlTypesSchemaTest, OneTypeReadsAnotherAsUnknownField) {
  ::webutil::html::types::SafeHtmlProto html;
  html.set_private_do_not_access_or_else_safe_html_wrapped_value("<b>x</b>");
  ::webutil::html::types::SafeUrlProto url;
  ASSERT_TRUE(url.ParseFromString(html.SerializeAsString()));
  EXPECT_EQ(url.private_do_not_access_or_else_safe_url_wrapped_value(), "");
  EXPECT_FALSE(url.GetReflection()->GetUnknownFields(url).empty());
}

}  // namespace
}  // namespace qcm::webutil::html::types::proto
