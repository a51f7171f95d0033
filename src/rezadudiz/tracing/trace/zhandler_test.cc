/*
 * Runs the tracing control page in process and checks both the HTML it returns and the interval it
 * leaves behind. Serve builds a GET request whose query string carries the form fields and hands
 * it straight to ZHandler, with no server between. SetUp sets the flag, installs the fake clock
 * and then runs InitInterval, so that each test begins with a period of 4096 and no override.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/flag/flag.h"
#include "net/httpbase/httpbase.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "rezadudiz/tracing/trace/span.h"

namespace qcm::rezadudiz::tracing::trace {
namespace {

using namespace std::chrono_literals;
using ::qcm::util::time::clock::FakeClock;

class ZHandlerTest : public testlog::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    RegisterTrace();
    ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "4096").ok());
    internal::ResetForTest(&clock_);
    internal::InitInterval();
  }
  void TearDown() override {
    internal::ResetForTest(nullptr);
    LogTest::TearDown();
  }
  ::qcm::net::httpbase::ResponseWriter Serve(const std::string& target) {
    auto r = ::qcm::net::httpbase::HttpRequest::Make("GET", target, {}, "",
                                                     "127.0.0.1:1");
    // An ASSERT can't be used here, since it returns without a value and this function has one to
    // return.
    EXPECT_TRUE(r.ok());
    ::qcm::net::httpbase::ResponseWriter w;
    ZHandler(w, *r);
    return w;
  }
  FakeClock clock_{Time{} + 1000000s};
};

TEST_F(ZHandlerTest, PageWithoutOverride) {
  auto w = Serve("/bulnorz");
  const std::string& body = w.body();
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(body.find("<title>Tracing Controls</title>"), std::string::npos);
  EXPECT_NE(body.find("Short term Tracing Controls"), std::string::npos);
  EXPECT_NE(body.find(">Quenda</a>"), std::string::npos);
  EXPECT_NE(body.find(">distributed tracing</a>"), std::string::npos);
  // The attributes are matched as adjoining text, so reordering them in the template breaks this
  // check.
  EXPECT_NE(body.find("name=\"samplingperiod\" value=\"4096\""),
            std::string::npos);
  EXPECT_NE(body.find("name=\"duration\" value=\"30s\""), std::string::npos);
  EXPECT_NE(body.find("action=\"/bulnorz\""), std::string::npos);
  EXPECT_EQ(body.find("Sampling chance currently changed"), std::string::npos);
}

TEST_F(ZHandlerTest, StartShowsTheNoticeAndResetEndsIt) {
  auto w = Serve("/bulnorz?override=start&duration=45s&samplingperiod=8");
  EXPECT_EQ(GetInterval().period, 8u);
  EXPECT_EQ(GetInterval().expiration, clock_.Now() + 45s);
  const std::string& body = w.body();
  // The clock stands at 1000000s, which is 11 days and 13:46:40 after the epoch, so 45s later is
  // 13:47:25 UTC on 12 January. The search text stops after the date, as the time is printed in
  // the host's zone.
  const size_t at = body.find(
      "<i>Sampling chance currently changed to 1 out of 8 until 1970-01-12 ");
  EXPECT_NE(at, std::string::npos) << body;

  w = Serve("/bulnorz?override=reset");
  EXPECT_EQ(GetInterval().period, 4096u);
  EXPECT_EQ(w.body().find("Sampling chance currently changed"),
            std::string::npos);
}

TEST_F(ZHandlerTest, RefusedRequestShowsTheErrorPage) {
  auto w = Serve("/bulnorz?override=Start&duration=30s");
  // Comparing the whole body shows that nothing of the control page follows the error.
  EXPECT_EQ(w.body(),
            "<html>unknown override request Start; only &quot;Start&quot; and "
            "&quot;Reset&quot; are supported</html>");
  EXPECT_EQ(GetInterval().period, 4096u);
  // The query decodes to a b in angle brackets. The parser's message quotes it, and the template
  // then escapes both quotes and brackets.
  w = Serve("/bulnorz?override=start&duration=%3Cb%3E");
  EXPECT_EQ(w.body(), "<html>time: invalid duration &quot;&lt;b&gt;&quot;</html>");
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::trace
