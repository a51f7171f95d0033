/*
 * Tests what a call shows and leaves behind: the HTML link made from its title and id, the packets
 * its event queue still holds when it is destroyed, and its cancel status when several threads set
 * it. The link tests share a fixture that sets up flags and logging; the call tests build bare
 * Call objects.
 */
#include "net/rpc/call.h"

#include <memory>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "gtest/gtest.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::rpc {
namespace {

class CallLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // gtest runs the suite setup again under --gtest_repeat, so call_once holds this to one run
    // per process.
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"call_test"});
      ::qcm::base::log::RegisterLog();
    });
  }
  void SetUp() override { ::qcm::base::korvane::SetStartupStateForTest(1); }
};

TEST_F(CallLinkTest, TitleIsEscapedInTheLink) {
  // The second id is the largest uint64_t, 2^64-1, so printing it as a signed number would fail.
  struct Case {
    callLink link;
    std::string html;
  } cases[] = {
      {{"Get", 42}, "<a href=\"/dolmarz?rid=42&exp=1\">Get</a>"},
      {{"<script>alert('x')</script>", 18446744073709551615u},
       "<a href=\"/dolmarz?rid=18446744073709551615&exp=1\">"
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</a>"},
      {{"a&b \"c\"", 0}, "<a href=\"/dolmarz?rid=0&exp=1\">a&amp;b &quot;c&quot;</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.Title);
    EXPECT_EQ(c.link.HTML().html, c.html);
    EXPECT_EQ(c.link.String(), c.link.Title);
  }
}

TEST_F(CallLinkTest, RenderingFailureIsLoggedAndGivesTheErrorText) {
  ::qcm::testing::logrecorder::LogRecorder rec;
  // The section opened by {{#ID}} is never closed, which makes rendering fail.
  webutil::htmltemplate::SafeHtml h =
      internal::RenderCallLink(callLink{"<script>", 1}, "<a href=\"{{#ID}}\">");
  EXPECT_EQ(h.html, internal::callLinkErrorHTML());
  EXPECT_EQ(h.html.find('<'), std::string::npos);
  std::vector<std::string> errors = rec.Texts(::qcm::base::logsink::Severity::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("error rendering callLink HTML: ", 0), 0u) << errors[0];
}

TEST(CallRecord, FinishedCallFreesThePacketsOfUnpoppedEvents) {
  BufferPool pool;
  {
    auto call = std::make_shared<Call>();
    call->event_queue = std::make_unique<eventQueue>(pool);
    auto ev = std::make_unique<clientEvent>();
    ev->read_req.msg = pool.msgalloc(10);
    call->event_queue->push(std::move(ev));
  }
  // The last reference went with the event still queued, so its message must be back in the pool.
  EXPECT_EQ(pool.messages().size(), 1u);
}

TEST(CallRecord, OnlyTheFirstCancellationIsKept) {
  Call call;
  std::vector<std::jthread> cancellers;
  std::atomic<int> first{0};
  for (int i = 0; i < 4; ++i) {
    cancellers.emplace_back([&, i] {
      if (call.cancel_status.setFirst(Status::New(std::to_string(i)))) first.fetch_add(1);
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read.
  cancellers.clear();
  EXPECT_EQ(first.load(), 1);
  EXPECT_FALSE(call.cancel_status.get().ok());
}

}  // namespace
}  // namespace qcm::net::rpc
