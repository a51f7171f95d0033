/*
 * Fills a Manager by hand and checks the text it renders: the statistics page, the client and
 * server status pages and the plain-text connection summary, plus the cell formatters behind them.
 * Calls go in through Add and connections through the two status factories; StatsPage and
 * StatusPage then return the HTML, which ExpectInOrder scans for fragments in sequence. Tests that
 * depend on ages or rates advance the manager's test clock themselves, so the expected numbers are
 * exact. The agent monitor test also changes process-wide state and has to put it back before it
 * ends.
 */
#include "net/rpc/rpcstats/pages.h"

#include <string>
#include <vector>

#include "base/korvane/korvane.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstats/testclock_test.h"
#include "net/rpc/rpctrace/monitor.h"
#include "stats/request/dolmarz/page.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/testutil/scoped_env.h"

namespace qcm::net::rpc::rpcstats {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders into a fresh writer, so each call returns only the page for the manager's state at that
// moment. Passing false for the flag brings in the notice that instrumentation is disabled.
std::string StatsPage(Manager& m, bool instrumentation = true) {
  httpbase::ResponseWriter w;
  m.RenderStatsPage(w, instrumentation);
  return w.body();
}

// The target must begin with "/vonnerz/", since that many characters are cut off unseen to find
// the page kind. "/vonnerz/client?channel=0x0" becomes "client?channel=0x0" and then "client";
// without a "?" the find yields npos and the whole rest is the kind.
std::string StatusPage(Manager& m, const std::string& target) {
  auto r = httpbase::HttpRequest::Make("GET", target, {}, "", "");
  EXPECT_TRUE(r.ok()) << target;
  // The expectation above records a failure but does not stop, and the fatal assertions cannot be
  // used in a function that returns a value. This return keeps the failed result from being
  // dereferenced.
  if (!r.ok()) return "";
  std::string kind = target.substr(std::string("/vonnerz/").size());
  kind = kind.substr(0, kind.find('?'));
  httpbase::ResponseWriter w;
  m.RenderStatusTable(w, *r, kind, true);
  return w.body();
}

// Positions of `parts` in `s`, which must all be present and in order.
void ExpectInOrder(const std::string& s,
                   const std::vector<std::string>& parts) {
  // The search resumes after the end of each match, so a part listed twice needs two separate
  // occurrences in the page.
  size_t at = 0;
  for (const std::string& p : parts) {
    size_t i = s.find(p, at);
    // A failed assertion leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_NE(i, std::string::npos) << "missing or out of order: " << p;
    at = i + p.size();
  }
}

// Reports the same number of active calls each time, so the active column and the sort order based
// on it are known in advance.
class FixedCounter final : public ActiveCounter {
 public:
  explicit FixedCounter(int64_t n) : n_(n) {}
  int64_t ActiveCount() override { return n_; }

 private:
  int64_t n_;
};

TEST(FormatTest, CellTexts) {
  struct {
    int64_t n;
    const char* want;
  } counts[] = {{0, " "},         {999, "999"},        {1000, "1.000K"},
                {1500, "1.500K"}, {1500000, "1.500M"}, {2000000000, "2.000G"},
                {-5, "-5"}};
  // The rows cover both sides of the first threshold, 999 and 1000, and one value in each larger
  // unit. Zero yields a single space rather than an empty string.
  for (const auto& c : counts) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(CountText(c.n), c.want);
  }
  // 1999999 ns is 1.999999 ms, so truncation gives 1 where rounding would give 2.
  EXPECT_EQ(MsText(absl::Nanoseconds(1999999)), "1");
  EXPECT_EQ(RateText(1.0 / 3), "0.333");
}

TEST(StatsPageTest, EmptyManagerShowsStatusTableAndBothGroups) {
  TestManager t;
  const std::string page = StatsPage(*t.m, /*instrumentation=*/false);
  // The two closing table tags are separate entries on purpose: they show that the Sent table ends
  // before the Received heading and that Received has a table of its own.
  ExpectInOrder(
      page,
      {"<title>RPC Stats</title>", "RPC instrumentation is disabled.",
       stats::request::dolmarz::StatusTableHTML().html, "<h2>Sent</h2>",
       "<th rowspan=\"2\">Service</th>", "</table>", "<h2>Received</h2>",
       "</table>", "Specific channels", "href=\"/vonnerz/client\">clients<"});
  // With no calls recorded both tables have headings but no data cells. This covers the whole
  // page, so the embedded status table must be free of them as well.
  EXPECT_THAT(page, Not(HasSubstr("<td")));
  EXPECT_THAT(StatsPage(*t.m), Not(HasSubstr("instrumentation is disabled")));
}

TEST(StatsPageTest, ServiceRowThenMethodsInByteOrder) {
  TestManager t;
  Manager& m = *t.m;
  const absl::Time now = t.clock.Time();
  // Added in an order that differs from the expected one. By byte value "B" (0x42) comes before
  // "a" (0x61) and "b" (0x62), so neither insertion order nor a case-insensitive sort would pass.
  for (const char* method : {"b", "a", "B"}) {
    m.Add(SentKey("Echo", method),
          Stat::SingleCall(0, absl::Nanoseconds(1999999)), now);
  }
  m.Add(Key{kStatReceived, "Echo", "p", "Recv1", ""},
        Stat::SingleCall(6, absl::Seconds(2)), now);
  const std::string page = StatsPage(m);
  // The service row comes first and sums its methods, hence the count of 3 for three single calls.
  // The received call must appear only after the second heading, with the Recv prefix in its link.
  ExpectInOrder(
      page,
      {"<h2>Sent</h2>", "href=\"/dolmarz?fam=Sent.Echo&amp;b=0\">Echo</a>",
       "<td class=\"num\">3</td>", "&nbsp;B</td>", "&nbsp;a</td>",
       "&nbsp;b</td>", "<h2>Received</h2>",
       "href=\"/dolmarz?fam=Recv.Echo&amp;b=0\">Echo</a>", "&nbsp;Recv1</td>"});
  // A method row of one 1999999 ns call: count, then average and maximum
  // latency of 1 ms in each window.
  ExpectInOrder(page, {"&nbsp;B</td>", "<td class=\"num\">1</td>",
                       "<td class=\"num\">1</td>", "<td class=\"num\">1</td>",
                       "<td class=\"num\">1</td>"});
}

// Thirty calls in 30 s of uptime are 1.000 per second in all three windows; dividing by the full
// minute would give 0.500. Each call carries 3000000 request bytes, so input is 90000000 / 30 /
// 1e6 = 3.000.
TEST(StatsPageTest, RateUsesUptimeBelowTheWindowLength) {
  TestManager t;
  Manager& m = *t.m;
  t.clock.Advance(absl::Seconds(30));
  for (int i = 0; i < 30; ++i) {
    m.Add(SentKey("Echo", "Ping"),
          Stat::SingleCall(0, absl::Milliseconds(1), 3000000, 0),
          t.clock.Time());
  }
  // Peer and role are wildcards, so the snapshot is not tied to one peer or role.
  const RpcStatsSnapshot s =
      m.Snapshot(Key{kStatSent, "Echo", "*", "Ping", "*"});
  const auto w = NewStatSnapshot(s.minute, s.hour, s.total, absl::Seconds(30));
  for (const WindowStats& x : w) {
    EXPECT_EQ(RateText(x.RpcRate), "1.000");
    EXPECT_EQ(RateText(x.InputRate), "3.000") << "bytes per second over 1e6";
  }
  // No uptime is passed here, so the page has to arrive at the same 30 s from the manager's clock.
  EXPECT_THAT(
      StatsPage(m),
      HasSubstr("<td class=\"num\">1.000</td><td class=\"num\">1.000</td>"
                "<td class=\"num\">1.000</td>"));
  // 30 calls over one second give a value that a double holds exactly, so plain equality is
  // enough.
  EXPECT_EQ(NewStatSnapshot(s.minute, s.hour, s.total, absl::ZeroDuration())[0]
                .RpcRate,
            30)
      << "no uptime counts as one second";
}

TEST(StatsPageTest, ServiceNameIsEscaped) {
  TestManager t;
  t.m->Add(SentKey("<script>x", "m"), Stat::SingleCall(0, absl::Seconds(1)),
           t.clock.Time());
  const std::string page = StatsPage(*t.m);
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;x"));
  // The name is used in the row's link as well as its text, so the raw form must be absent from
  // the whole page, not just escaped in one place.
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
}

TEST(ClientPageTest, CountLine) {
  TestManager t;
  EXPECT_THAT(StatusPage(*t.m, "/vonnerz/client"),
              HasSubstr("0 client channels:"));
  // The returned status is dropped at once, yet the page below still counts it: the manager lists
  // a connection without the caller holding on to it.
  t.m->NewClientConnStatus("a");
  const std::string page = StatusPage(*t.m, "/vonnerz/client");
  EXPECT_THAT(page, HasSubstr("1 client channel:"));
  EXPECT_THAT(page, HasSubstr("<title>RPC client channel summary</title>"));
}

TEST(ClientPageTest, SortsByChosenColumn) {
  TestManager t;
  Manager& m = *t.m;
  // Insertion order, order by name and order by active count all differ, so a page that ignored
  // the chosen column would fail.
  const struct {
    const char* name;
    int64_t active;
  } conns[] = {{"idle", 1}, {"busiest", 7}, {"middle", 3}};
  for (const auto& c : conns) {
    m.NewClientConnStatus(c.name)->SetActiveCounter(
        std::make_shared<FixedCounter>(c.active));
  }
  // Only the column now sorted ascending links to its descending form; once the sort is
  // descending, no heading does. An unknown column falls back to zqv, and a desc value of "yes"
  // does not count as true, so that row expects the same page order as the empty query.
  struct {
    const char* query;
    std::vector<std::string> order;
    const char* link_with_desc;  // the one heading that links to descending
  } rows[] = {
      {"?sortby=activecount&desc=true",
       {">busiest<", ">middle<", ">idle<"},
       nullptr},
      {"?sortby=activecount",
       {">idle<", ">middle<", ">busiest<"},
       "sortby=activecount&amp;desc=true"},
      {"", {">busiest<", ">idle<", ">middle<"}, "sortby=zqv&amp;desc=true"},
      {"?sortby=nonsense&desc=yes",
       {">busiest<", ">idle<", ">middle<"},
       "sortby=zqv&amp;desc=true"},
      {"?sortby=zqv&desc=true", {">middle<", ">idle<", ">busiest<"}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    const std::string page =
        StatusPage(m, std::string("/vonnerz/client") + r.query);
    ExpectInOrder(page, r.order);
    const size_t first = page.find("&amp;desc=true");
    if (r.link_with_desc == nullptr) {
      EXPECT_EQ(first, std::string::npos);
    } else {
      EXPECT_THAT(page, HasSubstr(r.link_with_desc));
      // A second search just past the first hit proves that a single heading carries the link. If
      // there were no hit, npos + 1 would wrap to 0 and this check would pass, so presence rests
      // on the expectation above.
      EXPECT_EQ(page.find("&amp;desc=true", first + 1), std::string::npos);
    }
  }
}

TEST(ClientPageTest, RemoteLinksGoThroughTheAgentMonitor) {
  namespace envaddr = ::qcm::tech::env::client::envaddr;
  // Startup state, environment variable and monitor address are shared by the whole process. The
  // variable lives in an inner block so that it is restored before the resets at the end of the
  // test.
  envaddr::internal::ResetForTest();
  ::qcm::base::korvane::SetStartupStateForTest(1);
  {
    ::qcm::util::testutil::ScopedEnv agent("BRASCOT_BOOTSTRAP_SOCKET_PATH",
                                           "/run/agent/sock");
    // The monitor replaces the agent's socket path itself and a longer path that begins with it.
    // An unrelated address is kept, and so is the socket path when the monitor address is empty,
    // which counts as not known.
    struct {
      const char* monitor;
      const char* raddr;
      const char* want;
    } rows[] = {
        {"mon:7", "/run/agent/sock", "mon:7"},
        {"mon:7", "/run/agent/sock.d/conn1", "mon:7"},
        {"mon:7", "10.0.0.2:80", "10.0.0.2:80"},
        {"", "/run/agent/sock", "/run/agent/sock"},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.monitor) + " " + r.raddr);
      rpctrace::SetMonitorAddress(r.monitor);
      EXPECT_EQ(RemoteURL(r.raddr), r.want);
      // A new manager per row keeps the links of earlier rows out of the page being searched.
      TestManager t;
      t.m->NewClientConnStatus("c")->SetAddrs("l", r.raddr);
      EXPECT_THAT(
          StatusPage(*t.m, "/vonnerz/client"),
          HasSubstr(std::string("href=\"http://") + r.want + "/vonnerz\""));
    }
  }
  rpctrace::SetMonitorAddress("");
  envaddr::internal::ResetForTest();
  ::qcm::base::korvane::SetStartupStateForTest(0);
}

TEST(DetailViewTest, UnknownOrUnparsableChannel) {
  TestManager t;
  auto c = t.m->NewClientConnStatus("known");
  // Text that is no number and negative values both read as 0, while a number too large for 64
  // bits is held at the maximum, 0xffffffffffffffff. The server row is a well-formed ID in a
  // manager that has only a client connection.
  struct {
    const char* target;
    const char* id;
  } rows[] = {
      {"/vonnerz/client?channel=0x0", "0x0"},
      {"/vonnerz/client?channel=garbage", "0x0"},
      {"/vonnerz/client?channel=-1", "0x0"},
      {"/vonnerz/client?channel=99999999999999999999999", "0xffffffffffffffff"},
      {"/vonnerz/server?channel=0x1", "0x1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    const std::string page = StatusPage(*t.m, r.target);
    EXPECT_THAT(
        page,
        HasSubstr(std::string("<h1>No statistics for Channel ID: ") + r.id));
    // A failed lookup still renders the detail layout, with an empty target address, and keeps the
    // form for choosing another channel.
    ExpectInOrder(page, {"Detailed Channel State", "Target Address: </li>",
                         "Specific channels"});
  }
  // The client status is not found under the server kind.
  const std::string server_page =
      StatusPage(*t.m, "/vonnerz/server?channel=" + ConnIDString(c->ID()));
  EXPECT_THAT(server_page, HasSubstr("No statistics for Channel ID: " +
                                     ConnIDString(c->ID())));
}

TEST(ClientPageTest, ConnectionStates) {
  TestManager t;
  Manager& m = *t.m;
  // No setter is called on this one, so it shows the initial states: unreachable and closed.
  auto never = m.NewClientConnStatus("never");
  // With an empty name the page falls back to the remote address as the title and link text.
  // Reachable is set as well, so the expected "Draining" shows that draining takes precedence over
  // it.
  auto draining = m.NewClientConnStatus("");
  draining->SetAddrs("10.0.0.1:1", "10.0.0.2:2");
  draining->SetReachable(true);
  draining->SetSockConnected(true);
  draining->SetDraining(true);
  draining->SetLameduck(true);
  draining->SetQOS("AF41");
  auto ok = m.NewClientConnStatus("ok");
  ok->SetReachable(true);
  ok->SetSockConnected(true);

  ExpectInOrder(StatusPage(m, "/vonnerz/client"),
                {">10.0.0.2:2</a></td><td>Draining</td>",
                 "<td>Connected</td><td>10.0.0.1:1</td>",
                 "href=\"http://10.0.0.2:2/\">10.0.0.2:2</a>",
                 "href=\"http://10.0.0.2:2/vonnerz\">vonnerz</a>",
                 ">never</a></td><td>Unreachable</td>", "<td>Closed</td>",
                 ">ok</a></td><td>OK</td>"});
  // The detail page words the state differently from the list: the connection listed as "OK" reads
  // "Reachable" here.
  struct {
    std::shared_ptr<ClientConnStatus> s;
    std::vector<std::string> want;
  } rows[] = {
      {never,
       {"<h1>never: Channel Stats</h1>", "<li>Unreachable</li>",
        "<li>Closed</li>"}},
      {draining,
       {"<h1>10.0.0.2:2: Channel Stats</h1>", "Target Address: 10.0.0.2:2",
        "<li>Draining</li>", "<li>Connected</li>",
        "TCP type of service: AF41"}},
      {ok, {"<li>Reachable</li>", "<li>Connected</li>"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want[0]);
    ExpectInOrder(
        StatusPage(m, "/vonnerz/client?channel=" + ConnIDString(r.s->ID())),
        r.want);
  }
}

TEST(ServerPageTest, LimitsSortedAndEscapedOnceAndRows) {
  Manager::Options o;
  o.limits = [] {
    // In byte order the keys are "-", "<b>", "zed", which is not the order written here. The
    // middle key also checks that limit names are escaped.
    return std::make_shared<const userconnectionlimitconfig::LimitMap>(
        userconnectionlimitconfig::LimitMap{{"zed", 3}, {"<b>", 1}, {"-", 5}});
  };
  TestManager t(o);
  Manager& m = *t.m;
  auto s = m.NewServerConnStatus(std::make_shared<FixedCounter>(2), "l:1",
                                 "10.1.1.1:9");
  s->SetZQV("client<1>");
  s->SetQOS("BE");
  // The last requests come 5 s after creation and the page is drawn 3 s later, so the expected 3
  // is the time since the last request, not the 8 s age of the connection. The 120 is 100 + 20
  // bytes of the two type 0 requests; the type 4 request changes none of the expected cells.
  t.clock.Advance(absl::Seconds(5));
  s->RecordRequest(0, 100);
  s->RecordRequest(0, 20);
  s->RecordRequest(4, 1);  // counted, not shown
  t.clock.Advance(absl::Seconds(3));
  const std::string page = StatusPage(m, "/vonnerz/server");
  ExpectInOrder(page, {"<title>RPC server channel summary</title>",
                       "Channel limits:", "<b>-</b>: 5", "<b>&lt;b&gt;</b>: 1",
                       "<b>zed</b>: 3", "1 server channel:",
                       "href=\"/vonnerz/server?channel=" +
                           ConnIDString(s->ID()) + "\">client&lt;1&gt;</a>",
                       "<td>10.1.1.1:9</td><td>BE</td><td class=\"num\">2</td>"
                       "<td class=\"num\">2</td><td class=\"num\">120</td><td "
                       "class=\"num\">3</td>"
                       "<td class=\"num\">0</td>"});
  // Escaping twice would turn "&lt;" into "&amp;lt;".
  EXPECT_THAT(page, Not(HasSubstr("&amp;lt;")));

  const std::string detail =
      StatusPage(m, "/vonnerz/server?channel=" + ConnIDString(s->ID()));
  ExpectInOrder(detail,
                {"<h1>client&lt;1&gt;: Channel Stats</h1>",
                 "Target Address: 10.1.1.1:9", "TCP type of service: BE"});
  EXPECT_THAT(detail, Not(HasSubstr("Channel limits:")));
  EXPECT_THAT(detail, Not(HasSubstr("<li>Closed</li>")))
      << "no client states on a server";

  TestManager none;
  EXPECT_THAT(StatusPage(*none.m, "/vonnerz/server"),
              Not(HasSubstr("Channel limits:")));
}

// A connection whose counter also reads its socket's TCP statistics.
class CounterWithTCP final : public ActiveCounter, public TCPListener {
 public:
  int64_t ActiveCount() override { return 0; }
  std::optional<TCPInfo> Listen() override {
    TCPInfo t;
    // Ten prints as 0xa, which tells hexadecimal from decimal; fields left at zero print as a
    // plain 0.
    t.Ca_state = 10;
    t.Fackets = 7;
    t.Last_data_sent = 1500;
    t.Total_retrans = 4;
    t.Congestion = "cubic";
    return t;
  }
};

TEST(DetailViewTest, KernelTCPStatsWhenTheCounterOffersThem) {
  TestManager t;
  auto c = t.m->NewClientConnStatus("tcp");
  const std::string target = "/vonnerz/client?channel=" + ConnIDString(c->ID());
  // The connection has no counter yet, so the page must render without one and leave the section
  // out. Setting the counter is the only change before the second request.
  EXPECT_THAT(StatusPage(*t.m, target), Not(HasSubstr("Kernel TCP Stats:")));
  c->SetActiveCounter(std::make_shared<CounterWithTCP>());
  ExpectInOrder(
      StatusPage(*t.m, target),
      {"Kernel TCP Stats:", "state=0<br>", "ca_state=0xa<br>",
       "retransmits=0<br>", "packets=7<br>",
       "last_data_sent=1.500000 second(s) ago (", "total_retrans=4<br>",
       "tcp_congestion_control=&quot;cubic&quot;<br>"});
}

TEST(ServerConnDebugInfoTest, PendingEstablishedAndWithRequests) {
  TestManager t;
  Manager& m = *t.m;
  // The null counter is accepted, as the summary prints no active count. The clock advances by 1
  // s, 1 s and 1.5 s, giving ages of 3.5 s, 2.5 s and 1.5 s.
  auto pending = m.NewServerConnStatus(nullptr, "l", "p:1");
  pending->RecordRequest(1, 0);  // a health check alone does not establish
  t.clock.Advance(absl::Seconds(1));
  auto quiet = m.NewServerConnStatus(nullptr, "l", "q:1");
  quiet->SetZQV("quiet");
  // Type 3 makes a connection established but is not a request, and the health check after it
  // changes nothing. Only type 0, recorded on the busy connection, counts as having had requests,
  // so that one is among the 2 established and is also the 1 with requests.
  quiet->RecordRequest(3, 10);
  quiet->RecordRequest(1, 10);
  t.clock.Advance(absl::Seconds(1));
  auto busy = m.NewServerConnStatus(nullptr, "l", "b:1");
  busy->RecordRequest(3, 10);
  busy->RecordRequest(0, 10);
  t.clock.Advance(absl::Milliseconds(1500));
  EXPECT_EQ(
      m.ServerConnDebugInfo(),
      "1 pending and 2 established connections (of which 1 had requests).\n"
      "Most recent pending connections:\n"
      "<ServerConn " +
          ConnIDString(pending->ID()) +
          " from p:1; age 3.5s>\n"
          "Most recent established connections without requests:\n"
          "<ServerConn " +
          ConnIDString(quiet->ID()) +
          " from quiet with addr q:1; age 2.5s>\n"
          "Most recent connections with requests:\n"
          "<ServerConn " +
          ConnIDString(busy->ID()) + " from b:1; age 1.5s>\n");
}

}  // namespace
}  // namespace qcm::net::rpc::rpcstats
