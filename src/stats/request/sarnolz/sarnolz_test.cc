/*
 * Drives traces through New, Printf, Errorf and Finish, then checks them both as data from
 * FamilyTraces and CountForTesting and as the HTML that HandleSarnolz writes. Time comes from
 * g_now, which moves only through Advance and SetNow, so event times and error ages are exact. The
 * clock and the families outlive a single test, so tests use families of their own and either set
 * the time or step on from where it stands.
 */
#include "stats/request/sarnolz/sarnolz.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/httpbase/httpbase.h"

namespace qcm::stats::request::sarnolz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Nanoseconds since the Unix epoch. Atomic because the clock callback may run on several threads
// at once, as in the last test.
std::atomic<int64_t> g_now{absl::ToUnixNanos(absl::FromCivil(
    absl::CivilSecond(2026, 1, 5, 12, 0, 0), absl::LocalTimeZone()))};
void Advance(absl::Duration d) { g_now.fetch_add(absl::ToInt64Nanoseconds(d)); }
void SetNow(absl::CivilSecond c) {
  g_now.store(absl::ToUnixNanos(absl::FromCivil(c, absl::LocalTimeZone())));
}

std::string Get(const std::string& target) {
  auto r =
      net::httpbase::HttpRequest::Make("GET", target, {}, "", "127.0.0.1:1");
  EXPECT_TRUE(r.ok());
  net::httpbase::ResponseWriter w;
  HandleSarnolz(w, *r);
  return w.body();
}

class SarnolzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The page template must be parsed before a page is requested, and the test clock must be in
    // place before the first trace starts.
    RegisterSarnolz();
    SetClockForTesting([] { return absl::FromUnixNanos(g_now.load()); });
  }
  std::string Fam() {
    return absl::StrCat(
        "sz-", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
};

TEST_F(SarnolzTest, FullLogKeepsMarkerAndLength) {
  Trace* t = New(Fam(), "t");
  for (int i = 1; i <= 100; ++i) {
    Advance(absl::Seconds(1));
    t->Printf("event %d", i);
  }
  std::vector<TraceView> v = FamilyTraces(Fam());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Events.size(), 100u);
  EXPECT_EQ(v[0].Events[0].What, "event 1");
  Advance(absl::Seconds(1));
  // The log is full and the marker needs a slot too, so events 1 and 2 both go: the marker plus
  // events 3 to 101 make 100 again.
  t->Printf("event %d", 101);
  v = FamilyTraces(Fam());
  ASSERT_EQ(v[0].Events.size(), 100u);
  EXPECT_EQ(v[0].Events[0].What, "(2 events discarded)");
  EXPECT_EQ(v[0].Events[1].What, "event 3");
  // The marker bears the time of the event that followed the dropped one.
  EXPECT_EQ(v[0].Events[0].When, v[0].Events[1].When - absl::Seconds(1));
  EXPECT_EQ(v[0].Events[99].What, "event 101");
  Advance(absl::Seconds(1));
  // The marker already has its slot, so this drops event 3 alone and leaves events 4 to 102 in the
  // other 99 places.
  t->Errorf("event %d", 102);
  v = FamilyTraces(Fam());
  EXPECT_EQ(v[0].Events.size(), 100u);
  EXPECT_EQ(v[0].Events[0].What, "(3 events discarded)");
  EXPECT_EQ(v[0].Events[1].What, "event 4");
  EXPECT_TRUE(v[0].Events[99].IsErr);
  t->Finish();
  EXPECT_TRUE(FamilyTraces(Fam()).empty());
}

TEST_F(SarnolzTest, NewDayComparesDayOfMonth) {
  SetNow(absl::CivilSecond(2026, 1, 5, 12, 0, 0));
  Trace* t = New(Fam(), "t");
  t->Printf("a");
  // A month later but again the 5th: the day number alone is compared, so this does not count as a
  // new day.
  SetNow(absl::CivilSecond(2026, 2, 5, 12, 0, 0));
  t->Printf("same day of another month");
  SetNow(absl::CivilSecond(2026, 2, 6, 12, 0, 0));
  t->Printf("next day");
  std::vector<Event> e = FamilyTraces(Fam())[0].Events;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_FALSE(e[0].NewDay);
  EXPECT_FALSE(e[1].NewDay);
  EXPECT_TRUE(e[2].NewDay);
  EXPECT_EQ(e[2].WhenString(), "2026/02/06 12:00:00.000000");
  EXPECT_EQ(e[1].WhenString(), "12:00:00.000000");
  t->Finish();
}

// A family name with query characters still links to its own traces.
TEST_F(SarnolzTest, FamilyLinksEscapeTheName) {
  const std::string fam = Fam() + " a&b=c";
  Trace* t = New(fam, "odd family");
  const std::string summary = Get("/sarnolz");
  // The name is query-escaped first, then the link is HTML-escaped for the page. The request below
  // has a plain separator, as a browser would send it.
  const std::string link = "?fam=" + Fam() + "+a%26b%3Dc&amp;b=0";
  ASSERT_THAT(summary, HasSubstr("<a href=\"" + link + "\">"));
  EXPECT_THAT(Get("/sarnolz?fam=" + Fam() + "+a%26b%3Dc&b=0&exp=1"),
              HasSubstr(">odd family</td>"));
  t->Finish();
}

TEST_F(SarnolzTest, ErrorAgeBucketsAndPage) {
  Trace* quiet = New(Fam(), "quiet <q>");
  Advance(absl::Seconds(1));
  Trace* failing = New(Fam(), "failing");
  failing->Errorf("boom");
  Advance(absl::Seconds(30));
  const absl::Duration ages[] = {absl::ZeroDuration(),     absl::Seconds(10),
                                 absl::Minutes(1),         absl::Minutes(10),
                                 absl::Hours(1),           absl::Hours(10),
                                 absl::Seconds(86'400'000)};
  // The error is 30 s old: limit 0 takes both traces, 10 s is too short, and limits from 1 min up
  // find the failing one. The quiet trace has no error, so it counts under limit 0 alone.
  const int want[] = {2, 0, 1, 1, 1, 1, 1};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CountForTesting(Fam(), ages[i]), want[i]);
  }
  const std::string summary = Get("/sarnolz");
  EXPECT_THAT(summary, HasSubstr("<td class=\"family\">" + Fam() + "</td>"));
  EXPECT_THAT(summary, HasSubstr("<td class=\"active\"><a href=\"?fam=" +
                                 Fam() + "&amp;b=0\">[2 total]</a></td>"));
  EXPECT_THAT(summary, HasSubstr("<td class=\"empty\">[0 errs&lt;10s]</td>"));
  EXPECT_THAT(summary, Not(HasSubstr("Family: ")));
  // Classes run from 0 to 6; a class out of range or not a number, or a missing family, yields no
  // family section.
  for (const std::string& q :
       {"?fam=" + Fam() + "&b=7", "?fam=" + Fam() + "&b=-1",
        "?fam=" + Fam() + "&b=x", std::string("?b=0")}) {
    SCOPED_TRACE(q);
    EXPECT_THAT(Get("/sarnolz" + q), Not(HasSubstr("Family: ")));
  }
  const std::string errs = Get("/sarnolz?fam=" + Fam() + "&b=2");
  EXPECT_THAT(errs, HasSubstr(">failing</td>"));
  EXPECT_THAT(errs, Not(HasSubstr("quiet")));
  EXPECT_THAT(errs, Not(HasSubstr("boom")));
  // The value yes does not expand the traces, so events stay hidden; 1 does.
  const std::string yes = Get("/sarnolz?fam=" + Fam() + "&b=0&exp=yes");
  EXPECT_THAT(yes, HasSubstr("quiet &lt;q&gt;"));
  EXPECT_THAT(yes, Not(HasSubstr("boom")));
  const std::string expanded = Get("/sarnolz?fam=" + Fam() + "&b=0&exp=1");
  EXPECT_THAT(expanded, HasSubstr(".E. boom</td>"));
  EXPECT_THAT(expanded, HasSubstr("<pre>#   "));
  EXPECT_THAT(expanded, HasSubstr("[Summary]</a>"));
  // Newest first.
  EXPECT_LT(expanded.find(">failing<"), expanded.find(">quiet"));
  quiet->Finish();
  failing->Finish();
  EXPECT_THAT(Get("/sarnolz"),
              HasSubstr("<td class=\"activeempty\">[0 total]</td>"));
}

TEST_F(SarnolzTest, ElapsedText) {
  EXPECT_EQ(ElapsedText(absl::Milliseconds(2500)), "2.500000");
  // The 0 before the point becomes a space. Below, 0.001234 also has its two zeros after the point
  // blanked, so the width stays at eight.
  EXPECT_EQ(ElapsedText(absl::Milliseconds(250)), " .250000");
  EXPECT_EQ(ElapsedText(absl::Microseconds(1234)), " .  1234");
}

TEST_F(SarnolzTest, PageKeepsTracesItCopied) {
  // Four writers finish 200 traces in one family while a fifth thread renders it, so a page may
  // hold a trace being finished. Page content depends on timing; the fixed result is an empty
  // family after the joins.
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([this, k] {
      for (int n = 0; n < 50; ++n) {
        Trace* t = New(Fam(), absl::StrCat("w", k));
        t->Errorf("e%d", n);
        t->Finish();
      }
    });
  }
  ts.emplace_back([this] {
    for (int n = 0; n < 50; ++n)
      (void)Get("/sarnolz?fam=" + Fam() + "&b=0&exp=1");
  });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(FamilyTraces(Fam()).empty());
}

}  // namespace
}  // namespace qcm::stats::request::sarnolz
