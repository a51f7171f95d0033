/*
 * Checks the escaping helpers on their own, then takes templates from Parse through Execute to the
 * rendered text or response. The context table looks for fragments, so each row states just the
 * part its case is about.
 */
#include "webutil/htmltemplate/htmltemplate.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::webutil::htmltemplate {
namespace {

using ::testing::HasSubstr;

TEST(HTMLEscapeStringTest, FiveEscapes) {
  EXPECT_EQ(HTMLEscapeString("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  EXPECT_EQ(ToHtml(SafeHtml{"<b>x</b>"}), "<b>x</b>");
  EXPECT_EQ(ToHtml(std::string("<b>")), "&lt;b&gt;");
}

TEST(TemplateTest, EscapesByContextAndKeepsSafeHtml) {
  // URL appears twice to check one value in two places, a quoted attribute and plain text. DOC is
  // escaped or kept by SetHtml, before the engine sees it.
  auto t = Template::Parse("t", "<a href=\"{{URL}}\">{{URL}}</a> {{DOC:x-safehtml}}");
  ASSERT_TRUE(t.ok()) << t.status().Text();
  // The script URL contains none of the five escaped characters, so escaping alone would leave it
  // intact; the engine replaces the whole attribute value with "#".
  struct Row {
    const char* name;
    std::string url;
    Html doc;
    std::vector<std::string> want;
  } rows[] = {
      {"text doc escaped", "/x?a=1&b=2", std::string("it's <b>"),
       {"href=\"/x?a=1&amp;b=2\"", ">/x?a=1&amp;b=2</a>", "it&#39;s &lt;b&gt;"}},
      {"safe doc kept", "/y", SafeHtml{"<i>ok</i>"}, {" <i>ok</i>"}},
      {"script url defused", "javascript:alert(1)", std::string(""), {"href=\"#\""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ctemplate::TemplateDictionary d("d");
    d.SetValue("URL", r.url);
    SetHtml(d, "DOC", r.doc);
    std::string out;
    ASSERT_TRUE((*t)->Execute(d, out).ok());
    for (const auto& w : r.want) EXPECT_THAT(out, HasSubstr(w));
  }
}

TEST(TemplateTest, ParseErrorNamesTemplate) {
  // Section S has no end marker, which the engine rejects while parsing.
  auto t = Template::Parse("broken", "{{#S}}never closed");
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.status().Text(), HasSubstr("broken"));
}

TEST(TemplateTest, ResponseCarriesSecuritySignal) {
  auto t = Template::Parse("t", "hi");
  ASSERT_TRUE(t.ok());
  net::httpbase::ResponseWriter w;
  ctemplate::TemplateDictionary d("d");
  ASSERT_TRUE((*t)->ExecuteToResponse(d, w).ok());
  EXPECT_EQ(w.body(), "hi");
  EXPECT_THAT(w.header().at("X-Korvane-Security-Signals"),
              ::testing::ElementsAre("TEMPLATE=autoescape_html"));
}

TEST(TemplateTest, FixedRendersItsTextEscaped) {
  auto t = Template::Fixed("error", "Template parse error: ", "bad <thing>");
  ASSERT_NE(t, nullptr);
  ctemplate::TemplateDictionary d("d");
  // This value must lose: a fixed template renders from its own dictionary and ignores the one
  // passed in.
  d.SetValue("TEXT", "ignored");
  std::string out;
  ASSERT_TRUE(t->Execute(d, out).ok());
  EXPECT_EQ(out, "Template parse error: bad &lt;thing&gt;");
}

}  // namespace
}  // namespace qcm::webutil::htmltemplate
