/*
 * Drives the page handler and its helper functions with a hand-moved clock and compares the
 * returned text. The fixture installs the clock and a constant random source once for the suite,
 * then gives a test its own family name, so traces left by earlier tests do not disturb its
 * counts. Finished creates, fills and ends a trace and waits for the family tasks; a page is
 * requested after that wait, since the tasks run beside the caller. The histogram, argument and
 * text tests at the end call their functions directly and need no fixture.
 */
#include "stats/request/dolmarz/page.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::stats::request::dolmarz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Atomic because the installed clock reads it from whichever thread asks for the time, while the
// test thread advances it.
std::atomic<int64_t> g_page_now{
    absl::ToUnixNanos(absl::FromUnixSeconds(1'900'000'000))};
void Advance(absl::Duration d) {
  g_page_now.fetch_add(absl::ToInt64Nanoseconds(d));
}

class Text : public Stringer {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

struct Page {
  int status;
  std::string body;
};

// Builds a GET request for the target and runs the handler in the calling thread, so no server is
// needed.
Page Get(const std::string& target) {
  auto r =
      net::httpbase::HttpRequest::Make("GET", target, {}, "", "127.0.0.1:1");
  EXPECT_TRUE(r.ok()) << target;
  net::httpbase::ResponseWriter w;
  Handler(w, *r);
  return {w.status(), w.body()};
}

// The search resumes one character after a hit, so overlapping occurrences count too.
int Count(const std::string& s, const std::string& sub) {
  int n = 0;
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1))
    ++n;
  return n;
}

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterDolmarz();
    RegisterDolmarzPage();
    SetClockForTesting([] { return absl::FromUnixNanos(g_page_now.load()); });
    SetRandomForTesting([] { return uint64_t{0}; });
  }
  // The running number makes the family name unique within the process, even when a test is
  // repeated. The ten-second step separates a test's traces in time from those of the test before.
  void SetUp() override {
    Advance(absl::Seconds(10));
    fam_ = absl::StrCat(
        "pg", ++runs_, "-",
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { WaitForFamilyTasks(); }

  // Finishes a trace of `elapsed` in family `fam` after `events`.
  void Finished(const std::string& fam, absl::Duration elapsed,
                const std::string& title, uint64_t trace_id = 0,
                uint64_t span_id = 0) {
    // The order matters: the ids are set before the trace ends, and the clock moves between New
    // and Finish so that the latency is exactly the requested duration. One event is public and
    // one sensitive, which the redaction checks rely on. With both ids zero the trace stays
    // untraced.
    Trace* t = New(fam, title);
    if (trace_id || span_id) t->SetQuendaInfo(trace_id, span_id);
    t->LazyLog(std::make_shared<Text>("public <ev>"), false);
    t->LazyLog(std::make_shared<Text>("secret"), true);
    Advance(elapsed);
    t->Finish();
    WaitForFamilyTasks();
    Advance(absl::Milliseconds(200));  // past the ring's sampling delay
  }
  static inline int runs_ = 0;
  std::string fam_;
};

TEST_F(PageTest, StatusTableAloneSortedByName) {
  // The family ending in b is created first, so the order found below cannot come from creation
  // order.
  Finished(fam_ + "-b", absl::Milliseconds(1), "m");
  Finished(fam_ + "-a", absl::Milliseconds(1), "m");
  Page p = Get("/dolmarz");
  EXPECT_EQ(p.status, 200);
  const size_t a = p.body.find(fam_ + "-a</td>"),
               b = p.body.find(fam_ + "-b</td>");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_THAT(p.body, Not(HasSubstr("Family: ")));
  EXPECT_THAT(p.body,
              HasSubstr("/dolmarz?fam=" + fam_ + "-a&amp;b=11\">[total]"));
  EXPECT_THAT(p.body, HasSubstr("<a href=\"/sarnolz\">"));
  EXPECT_THAT(StatusTableHTML().html, HasSubstr(fam_ + "-a</td>"));
}

TEST_F(PageTest, RingsTracedAndExpanded) {
  // Both latencies, 250 ms and 300 ms, land in ring 3, so one request shows them together and only
  // the second has ids.
  Finished(fam_, absl::Milliseconds(250), "plain");
  Finished(fam_, absl::Milliseconds(300), "traced", 0xabc, 0x77);
  Page ring = Get("/dolmarz?fam=" + fam_ + "&b=3");
  EXPECT_THAT(ring.body, HasSubstr("Family: " + fam_));
  // Latest finish first.
  EXPECT_LT(ring.body.find("traced</a>"), ring.body.find("plain</td>"));
  EXPECT_THAT(ring.body, Not(HasSubstr("public")));
  Page traced = Get("/dolmarz?fam=" + fam_ + "&b=3&rtraced=1&exp=1");
  EXPECT_THAT(traced.body, Not(HasSubstr(">plain")));
  EXPECT_THAT(traced.body, HasSubstr("... public &lt;ev&gt;"));
  EXPECT_THAT(traced.body, HasSubstr("... secret"));
  // The traced title links to the viewer with the ids.
  EXPECT_THAT(
      traced.body,
      HasSubstr("trace_id=0x0000000000000abc&amp;id=0x0000000000000077"));
  EXPECT_THAT(traced.body, HasSubstr("rpc_duration=0.300000"));
  // The long parameter names must select the same view as the short ones. Whole bodies can be
  // compared because the clock stands still between the two requests.
  Page same =
      Get("/dolmarz?rfamily=" + fam_ + "&rtype=3&rtraced=true&rexpand=true");
  EXPECT_EQ(same.body, traced.body);
  Page redacted = Get("/dolmarz?fam=" + fam_ + "&b=3&exp=1&show_sensitive=0");
  EXPECT_THAT(
      redacted.body,
      HasSubstr("RPC payloads will not be shown: the show_sensitive request "
                "parameter is set to 0"));
  EXPECT_THAT(redacted.body, HasSubstr("... public &lt;ev&gt;"));
  EXPECT_THAT(redacted.body, Not(HasSubstr("secret")));
  // Two traces with one sensitive event apiece give two redaction marks.
  EXPECT_EQ(Count(redacted.body, "<i>[redacted]</i>"), 2);
}

// A span id is accepted in decimal or with 0x, so 255 and 0xff give the same page. Zero and
// unreadable text count as no lookup at all, while a well-formed id without a trace gets a message
// with the id as 16 hex digits.
TEST_F(PageTest, SpanIDLookups) {
  Finished(fam_, absl::Milliseconds(5), "found-me", 0x1, 255);
  const std::string dec = Get("/dolmarz?rid=255").body;
  EXPECT_THAT(dec, HasSubstr("found-me"));
  EXPECT_THAT(dec, HasSubstr("Family: " + fam_));
  EXPECT_EQ(Get("/dolmarz?rid=0xff").body, dec);
  for (const char* q : {"/dolmarz?rid=0", "/dolmarz?rid=xyz"}) {
    SCOPED_TRACE(q);
    Page p = Get(q);
    EXPECT_THAT(p.body, Not(HasSubstr("Family: ")));
    EXPECT_THAT(p.body, Not(HasSubstr("No trace found")));
  }
  EXPECT_THAT(Get("/dolmarz?rid=0xfe").body,
              HasSubstr("No trace found with id 00000000000000fe"));
}

TEST_F(PageTest, RunningTracesFirstTwentyThenAll) {
  std::vector<Trace*> running;
  for (int i = 0; i < 25; ++i) {
    // The dot closes the number in the title, so a search for "run20." cannot be satisfied by a
    // longer number.
    running.push_back(New(fam_, absl::StrCat("run", i, ".")));
    Advance(absl::Milliseconds(1));
  }
  WaitForFamilyTasks();
  Page first = Get("/dolmarz?fam=" + fam_ + "&b=-1");
  // Without num the page stops at 20 rows, run0 to run19; num=-1 lifts that limit and the "show
  // all" link disappears.
  EXPECT_EQ(Count(first.body, "<tr class=\"first\">"), 20);
  EXPECT_THAT(first.body, HasSubstr("run0."));
  EXPECT_THAT(first.body, Not(HasSubstr("run20.")));
  EXPECT_THAT(first.body, HasSubstr("Showing 20 of 25 traces."));
  EXPECT_THAT(first.body, HasSubstr("num=-1\">show all</a>"));
  EXPECT_THAT(first.body, HasSubstr("[25 active]"));
  EXPECT_THAT(first.body, Not(HasSubstr("[Quenda]")));
  Page all = Get("/dolmarz?fam=" + fam_ + "&b=-1&num=-1");
  EXPECT_EQ(Count(all.body, "<tr class=\"first\">"), 25);
  EXPECT_THAT(all.body, Not(HasSubstr("show all")));
  for (Trace* t : running) t->Finish();
}

TEST_F(PageTest, HistogramWindows) {
  // 100 and 120 fall into [64, 128) and 200 into [128, 256), giving shares of 2/3 and 1/3. The
  // mean is 420 / 3 = 140, and the median is reported as the bucket bound 128, not as the
  // measurement 120.
  for (int us : {100, 120, 200}) Finished(fam_, absl::Microseconds(us), "h");
  Advance(absl::Seconds(2));
  Page total = Get("/dolmarz?fam=" + fam_ + "&b=11");
  EXPECT_THAT(total.body, HasSubstr("all time"));
  EXPECT_THAT(total.body, HasSubstr("Count: 3 Mean: 140 "));
  EXPECT_THAT(total.body, HasSubstr("Min: 100 Median: 128 Max: 200"));
  EXPECT_THAT(total.body,
              HasSubstr("[64, 128)</td><td>2</td><td>66.667%</td><td>66.667%"));
  EXPECT_THAT(
      total.body,
      HasSubstr("[128, 256)</td><td>1</td><td>33.333%</td><td>100.000%"));
  EXPECT_THAT(total.body, HasSubstr("width: 350\""));
  Page none = Get("/dolmarz?fam=" + fam_ + "&b=12");
  EXPECT_THAT(none.body, Not(HasSubstr("Count:")));
  EXPECT_THAT(Get("/dolmarz?fam=no-such-family&b=11").body,
              Not(HasSubstr("Count:")));
  // Asking the page for an unknown family must not create it.
  EXPECT_EQ(GetFamily("no-such-family", false), nullptr);
}

TEST(HistogramDataTest, MedianAndMoments) {
  Histogram h;
  for (int64_t m : {100, 120, 200}) h.AddMeasurement(m);
  HistogramData d = Data(h);
  EXPECT_EQ(d.Count, 3);
  EXPECT_DOUBLE_EQ(d.Mean, 140);
  EXPECT_EQ(d.Median, 128);
  ASSERT_EQ(d.Buckets.size(), 2u);
  EXPECT_EQ(d.Buckets[0].Lower, 64);
  EXPECT_EQ(d.Buckets[0].Upper, 128);
  // Equal measurements: rounding must not make the deviation NaN.
  Histogram same;
  for (int i = 0; i < 3; ++i) same.AddMeasurement(1'000'003);
  EXPECT_EQ(Data(same).StandardDeviation, 0);
  Histogram one;
  one.AddMeasurement(77);
  // A single measurement comes back exactly, not as a bound of its bucket, and an empty histogram
  // yields 0.
  EXPECT_EQ(PercentileBoundary(one, 0.5), 77);
  EXPECT_EQ(PercentileBoundary(Histogram(), 0.5), 0);
  ::stats::LegacyHistogramState st = LegacyHistogramState(&h);
  EXPECT_EQ(st.boundaries_size(), 38);
  EXPECT_EQ(st.boundaries(1), 2);
  // The checked boundaries are powers of two: index 1 holds 2 and index 37 holds 2 to the 37th.
  EXPECT_EQ(st.boundaries(37), int64_t{1} << 37);
  EXPECT_EQ(st.total(), 3);
  EXPECT_EQ(st.sum(), 420);
  EXPECT_EQ(LegacyHistogramState(nullptr).ByteSizeLong(), 0u);
}

TEST(ArgsTest, LinksAndURL) {
  Args a;
  a.Family = "f x";
  a.Bucket = 2;
  a.Quenda = true;
  a.SpanID = 9;
  // The keys come out in alphabetical order, the blank becomes a plus, and the span id is not part
  // of the URL.
  EXPECT_EQ(a.URL(), "/dolmarz?b=2&fam=f+x&rtraced=1");
  // The link that moves to bucket -1 drops rtraced, whereas the next one, which changes just the
  // family, keeps it. A last key without a value is ignored.
  EXPECT_EQ(*a.Link({"b", "-1", "num", "-1", "exp", "1"}),
            "/dolmarz?b=-1&exp=1&fam=f+x&num=-1");
  EXPECT_EQ(*a.Link({"fam", "g", "dangling"}), "/dolmarz?b=2&fam=g&rtraced=1");
  EXPECT_EQ(a.Link({"zz", "1"}).status().Text(), "unknown Link key zz");
}

TEST(TextsTest, ElapsedAndWhen) {
  EXPECT_EQ(ElapsedText(absl::Milliseconds(2500)), "2.500000");
  EXPECT_EQ(ElapsedText(absl::Milliseconds(250)), " .250000");
  // 1234 microseconds are 0.001234 s: the 0 before the point and the two zeros after it turn into
  // blanks, which keeps the width at eight characters.
  EXPECT_EQ(ElapsedText(absl::Microseconds(1234)), " .  1234");
}

}  // namespace
}  // namespace qcm::stats::request::dolmarz
