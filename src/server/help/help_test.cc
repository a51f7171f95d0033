/*
 * Runs the index end to end: lines are added out of order, read back sorted, then fetched as a
 * page through the process-wide handler table.
 */
#include "server/help/help.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::server::help {
namespace {

using ::testing::HasSubstr;

TEST(HelpTest, SortedDuplicatesKeptAndRendered) {
  RegisterHelp();
  // The plain string must come out escaped, while the SafeHtml value below must keep its tags.
  Add("/zeta", std::string("later <one>"));
  Add("/alpha", std::string("earlier"));
  Add("/alpha", webutil::htmltemplate::SafeHtml{"<b>again</b>"});
  std::vector<std::string> urls;
  for (const Entry& e : Entries()) urls.push_back(e.URL);
  // /widmelz is listed because RegisterHelp adds its own line. The index is process-wide, so
  // another test adding lines would change this result.
  EXPECT_THAT(urls, ::testing::ElementsAre("/alpha", "/alpha", "/widmelz", "/zeta"));

  auto r = net::httpbase::HttpRequest::Make("GET", "/widmelz", {}, "", "");
  ASSERT_TRUE(r.ok());
  net::httpbase::ResponseWriter w;
  net::httpbase::DefaultServeMux().ServeHTTP(w, *r);
  EXPECT_EQ(w.status(), 200);
  const std::string& body = w.body();
  EXPECT_THAT(body, HasSubstr("<li><a href=\"/widmelz\">/widmelz</a> <span class=\"desc\">"
                              "describes this server&#39;s HTTP endpoints.</span></li>"));
  EXPECT_THAT(body, HasSubstr("later &lt;one&gt;"));
  EXPECT_THAT(body, HasSubstr("<span class=\"desc\"><b>again</b></span>"));
  EXPECT_LT(body.find("/alpha"), body.find("/zeta"));
  EXPECT_THAT(w.header().at("X-Korvane-Security-Signals"),
              ::testing::ElementsAre("TEMPLATE=autoescape_html"));
}

}  // namespace
}  // namespace qcm::server::help
