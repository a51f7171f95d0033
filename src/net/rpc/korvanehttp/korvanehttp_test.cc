/*
 * Tests the debug-page registry on local handler tables and on the process-wide one. The suite
 * set-up registers the standard pages once, which also parses the template that the /vambrez page
 * needs, so it has to come first. Tests then call a page or wrapper directly and read the response
 * object. The label switch, the label ACL and the monitor hooks are shared by the whole process,
 * so the first two are put back after use.
 */
#include "net/rpc/korvanehttp/korvanehttp.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/aclreg/aclreg.h"
#include "server/help/help.h"

namespace qcm::net::rpc::korvanehttp {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

httpbase::HttpRequest Req(const std::string& target) {
  auto r = httpbase::HttpRequest::Make("GET", target, {}, "", "127.0.0.1:1");
  EXPECT_TRUE(r.ok());
  return *r;
}

class KorvanehttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterKorvanehttp(); }
  // The switch is process-wide, so it is turned off here even when a check ended the test early.
  void TearDown() override { SetEnforceLabelACL(false); }
};

TEST_F(KorvanehttpTest, VambrezListsSortedPatternsAsInternal) {
  httpbase::ServeMux mux;
  Handler h(&mux);
  auto page = [](httpbase::ResponseWriter& w, const httpbase::HttpRequest&) {
    w.Write("x");
  };
  // Registered out of order to show that the listing sorts by bytes, and with "<&>" to show that
  // the page escapes pattern text.
  for (const char* p : {"/zeta", "/", "/alpha/", "/b<&>"})
    h.HandleDebugging(p, page);
  EXPECT_THAT(RegisteredPaths(mux),
              ElementsAre("/", "/alpha/", "/b<&>", "/zeta"));
  httpbase::ResponseWriter w;
  h.VAMBREZHandler(w, Req("/vambrez"));
  EXPECT_EQ(w.status(), 200);
  const std::string& b = w.body();
  EXPECT_THAT(b, HasSubstr("<title>vambrez</title>"));
  EXPECT_THAT(b,
              HasSubstr("<table id=\"paths\">\n"
                        "<tr><td>/...</td><td>internal</td></tr>\n"
                        "<tr><td>/alpha/...</td><td>internal</td></tr>\n"
                        "<tr><td>/b&lt;&amp;&gt;</td><td>internal</td></tr>\n"
                        "<tr><td>/zeta</td><td>internal</td></tr>\n</table>"));
  EXPECT_THAT(b, ::testing::Not(HasSubstr("externally")));
  EXPECT_EQ(w.header().at("X-Korvane-Security-Signals").front(),
            "TEMPLATE=autoescape_html");
}

TEST_F(KorvanehttpTest, ProcessRegistryPagesAndHelpLines) {
  const std::vector<std::string> paths =
      RegisteredPaths(httpbase::DefaultServeMux());
  // Looks for the four pages without demanding an exact list, as other tests may add patterns to
  // the shared table.
  for (const char* p : {"/vambrez", "/quimbelz", "/dolmarz", "/bulnorz"}) {
    SCOPED_TRACE(p);
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end());
  }
  std::vector<std::string> urls;
  for (const auto& e : server::help::Entries()) urls.push_back(e.URL);
  EXPECT_THAT(urls, ::testing::IsSupersetOf(
                        {"/vambrez", "/quimbelz", "/dolmarz", "/bulnorz"}));
}

TEST_F(KorvanehttpTest, AccessWrapper) {
  int runs = 0;
  httpbase::Handler page = [&runs](httpbase::ResponseWriter& w,
                                   const httpbase::HttpRequest&) {
    ++runs;
    w.Header()["X-Page"] = {"1"};
    w.WriteHeader(201);
    w.Write("page body");
  };
  // One wrapped handler serves all three phases, which shows that the switch and the checker are
  // read at request time.
  httpbase::Handler wrapped = LabelACLHandler("debugging", page);
  httpbase::ResponseWriter off;
  wrapped(off, Req("/p"));
  EXPECT_EQ(off.status(), 201);
  EXPECT_EQ(off.body(), "page body");
  EXPECT_EQ(off.header().at("X-Page").front(), "1");
  EXPECT_EQ(runs, 1);

  // No label ACL is installed: every request is refused.
  SetEnforceLabelACL(true);
  httpbase::ResponseWriter on;
  wrapped(on, Req("/p"));
  EXPECT_EQ(on.status(), 403);
  EXPECT_THAT(on.body(), HasSubstr("no label ACL is installed"));
  EXPECT_THAT(on.body(), EndsWith("\n"));
  // One newline in all: the refusal text has none and the wrapper adds its own.
  EXPECT_EQ(std::count(on.body().begin(), on.body().end(), '\n'), 1);
  EXPECT_EQ(runs, 1);

  // Accepts just the label "debugging", so the 201 also proves that the wrapper passes its label
  // on.
  class Grant final : public aclreg::LabelACLInterface {
   public:
    Status CheckAccess(std::string_view, std::string_view) override {
      return OkStatus();
    }
    Status CheckAccessHTTP(const httpbase::HttpRequest&,
                           std::string_view label) override {
      return label == "debugging" ? OkStatus() : Status::New("wrong label");
    }
  };
  // SetLabelACL hands back the previous checker, which is restored right after the request so that
  // later tests do not meet the granting one.
  auto prev = aclreg::SetLabelACL(std::make_unique<Grant>());
  httpbase::ResponseWriter granted;
  wrapped(granted, Req("/p"));
  aclreg::SetLabelACL(std::move(prev));
  EXPECT_EQ(granted.status(), 201);
  EXPECT_EQ(runs, 2);
}

TEST_F(KorvanehttpTest, MonitorHooksSeeWhichRegistry) {
  std::vector<HandleMonitorInfo> seen;
  AddHandleMonitorHook(
      [&seen](const HandleMonitorInfo& i) { seen.push_back(i); });
  httpbase::ServeMux mux;
  Handler other(&mux);
  auto page = [](httpbase::ResponseWriter&, const httpbase::HttpRequest&) {};
  other.HandleDebugging("/other", page);
  // The shared table stops the process on a duplicate pattern, so this name must differ from those
  // of the real pages.
  DefaultHandler().HandleDebugging("/korvanehttp-test-default", page);
  // Two and no more: the standard pages were registered in the suite set-up, before this hook was
  // added.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].API, "HandleDebugging");
  EXPECT_EQ(seen[0].Pattern, "/other");
  EXPECT_FALSE(seen[0].DefaultHandler);
  EXPECT_TRUE(seen[1].DefaultHandler);
  EXPECT_FALSE(seen[0].CallerText.empty());
  EXPECT_THAT(seen[0].CallerText, ::testing::Not(HasSubstr("HandleDebugging")));
}

TEST_F(KorvanehttpTest, StandardHeaders) {
  // The expected text has an empty user and job, so the test is skipped inside a cluster task. An
  // empty variable counts as outside, just as in BuildStandard.
  if (const char* h = std::getenv("DRAVIK_TASK_HANDLE");
      h != nullptr && *h != '\0') {
    GTEST_SKIP() << "runs inside a cluster task";
  }
  EXPECT_EQ(SecuritySignalsValue(),
            "ENV=dravik,ENV_DEBUG=dravik_user:;dravik_job:");
  EXPECT_FALSE(RunningOnDravik());
  EXPECT_EQ(SecurityHeaders(), (std::map<std::string, std::string>{
                                   {"X-Content-Type-Options", "nosniff"},
                                   {"X-Frame-Options", "SAMEORIGIN"},
                                   {"X-Xss-Protection", "0"},
                               }));
  ASSERT_NE(PrettyErrorPage(), nullptr);
}

}  // namespace
}  // namespace qcm::net::rpc::korvanehttp
