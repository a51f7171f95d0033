/*
 * Checks call statistics from the smallest part upwards: arithmetic on one record, buckets that
 * share a count of live cells, nodes that sum over shared children, and then the manager, which
 * files a call under a leaf key and answers snapshots for aggregates. Later tests cover connection
 * statuses, and the last two run recording beside reading, page rendering and reset. Window
 * results depend on the clock handed to the code, which the tests move with Advance.
 */
#include "net/rpc/rpcstats/manager.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/rpcstats/testclock_test.h"

namespace qcm::net::rpc::rpcstats {
namespace {

using ::testing::UnorderedElementsAre;

// The fifth field is fixed at "*", so keys built here differ only in type, service, peer and
// method.
Key K(std::string type, std::string service, std::string peer,
      std::string method) {
  return Key{std::move(type), std::move(service), std::move(peer),
             std::move(method), "*"};
}

// Each scope starts from a fresh record. Counts has ten slots: the first nine are indexed by
// status 0 to 8 and the last one holds the number of calls.
TEST(StatTest, OperationsKeepSumsExtremesAndSlots) {
  const absl::Duration d = absl::Milliseconds(7);
  {
    SCOPED_TRACE("single call added to a cleared record");
    Stat s = Stat::Cleared();
    s.Add(Stat::SingleCall(/*status=*/5, d, 10, 20));
    ASSERT_TRUE(s.Counts.has_value());
    EXPECT_EQ(*s.Counts, (Counts{0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(s.Elapsed, d);
    // One call sets both extremes, because a cleared record starts with a huge minimum and a zero
    // maximum.
    EXPECT_EQ(s.MinElapsed, d);
    EXPECT_EQ(s.MaxElapsed, d);
    EXPECT_EQ(s.RequestBytes, 10);
    EXPECT_EQ(s.ResponseBytes, 20);
  }
  {
    SCOPED_TRACE("single call takes another single call");
    Stat s = Stat::SingleCall(0, absl::Milliseconds(3));
    s.Add(Stat::SingleCall(6, absl::Milliseconds(9)));
    // Neither side had slots before the Add, so both statuses must be turned into slots: one call
    // in slot 0, one in slot 6, two in all.
    EXPECT_EQ(*s.Counts, (Counts{1, 0, 0, 0, 0, 0, 1, 0, 0, 2}));
    EXPECT_EQ(s.MinElapsed, absl::Milliseconds(3));
    EXPECT_EQ(s.MaxElapsed, absl::Milliseconds(9));
    EXPECT_EQ(s.Elapsed, absl::Milliseconds(12));
  }
  {
    SCOPED_TRACE("multiply truncates every field toward zero");
    Stat s = Stat::SingleCall(0, absl::Nanoseconds(9), 5, 3);
    s.Add(Stat::SingleCall(0, absl::Nanoseconds(9)));
    s.Multiply(0.5);
    // The two calls give 2 in slot 0 and 2 in the last slot, halved to 1 and 1. Elapsed is 18 ns
    // halved to 9, the minimum 4.5 ns is cut to 4, and the 5 and 3 bytes become 2 and 1.
    EXPECT_EQ(*s.Counts, (Counts{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.Elapsed, absl::Nanoseconds(9));
    EXPECT_EQ(s.MinElapsed, absl::Nanoseconds(4));
    EXPECT_EQ(s.RequestBytes, 2);
    EXPECT_EQ(s.ResponseBytes, 1);
  }
  {
    SCOPED_TRACE("copy of a single call drops the slots and takes the status");
    Stat s = Stat::Cleared();
    s.CopyFrom(Stat::SingleCall(4, d));
    // CopyFrom replaces the record instead of adding to it. The source carries a bare status and
    // no slots, so the error count has to come from Status: 4 is one error.
    EXPECT_FALSE(s.Counts.has_value());
    EXPECT_EQ(s.Status, 4);
    EXPECT_EQ(s.CountAllErrors(), 1);
  }
  {
    SCOPED_TRACE("a status outside 0-8 is counted as a call only");
    Stat s = Stat::Cleared();
    s.Add(Stat::SingleCall(99, d));
    s.Add(Stat::SingleCall(-1, d));
    EXPECT_EQ(*s.Counts, (Counts{0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  }
}

// Follows one shared counter through every way a bucket gains or loses its record. A bucket counts
// once while it holds a record, however many calls that record sums up.
TEST(BucketTest, LiveCountFollowsRecords) {
  std::atomic<int64_t> live{0};
  {
    Bucket a(&live);
    Bucket empty(&live);
    a.Add(empty);  // a record-less bucket adds nothing
    EXPECT_EQ(live, 0);
    a.Add(Stat::SingleCall(0, absl::Seconds(1)));
    EXPECT_EQ(live, 1);
    // New hands out a bucket tied to the same counter but without a record, so the count rises
    // only at the CopyFrom below.
    auto b = a.New();
    EXPECT_FALSE(b->live());
    b->CopyFrom(a);
    EXPECT_EQ(live, 2);
    b->CopyFrom(empty);  // copying an empty bucket clears
    EXPECT_EQ(live, 1);
    a.Clear();
    // The second Clear finds no record and must not subtract again, or the count would fall to -1.
    a.Clear();
    EXPECT_EQ(live, 0);
    // Gives b a record again so that its destructor has something to take off the count at the end
    // of the scope.
    b->Add(Stat::SingleCall(0, absl::Seconds(1)));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0) << "a live bucket leaves the count when destroyed";
}

// Builds a diamond: top has two children that share one leaf. Adding up the children's sums would
// count the leaf twice, giving 4 errors and 6 calls in place of 2 and 3.
TEST(StatsNodeTest, SharedChildCountedOnceAndParentsTakeNoRecords) {
  FakeSeriesClock clock;
  std::atomic<int64_t> live{0};
  auto top = std::make_shared<StatsNode>();
  auto left = std::make_shared<StatsNode>();
  auto right = std::make_shared<StatsNode>();
  auto leaf = std::make_shared<StatsNode>();
  top->AddChild(left);
  top->AddChild(right);
  left->AddChild(leaf);
  right->AddChild(leaf);  // two parents
  const absl::Time now = clock.Time();
  leaf->RecordAtTime(Stat::SingleCall(6, absl::Seconds(1)), now, &live, &clock);
  leaf->RecordAtTime(Stat::SingleCall(4, absl::Seconds(1)), now, &live, &clock);
  leaf->RecordAtTime(Stat::SingleCall(0, absl::Seconds(1)), now, &live, &clock);
  // top has children, so this record is dropped; otherwise there would be a fourth call and a
  // third error below.
  top->RecordAtTime(Stat::SingleCall(5, absl::Seconds(1)), now, &live, &clock);
  EXPECT_FALSE(top->HasTimeseries());
  EXPECT_EQ(top->Errors(), 2)
      << "application errors count, the shared leaf once";
  EXPECT_EQ(top->Total().CallCount(), 3);
  EXPECT_EQ(top->Minute().CallCount(), 3);
  // Clearing the series gives back the live cells and empties the windows, but the total is kept
  // apart from them.
  leaf->ClearSeries();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(top->Minute().CallCount(), 0);
  EXPECT_EQ(top->Total().CallCount(), 3)
      << "the total stays until the next record";
}

TEST(ManagerTest, SentCallCreatesKeyGraphAndOnlyLeafHoldsData) {
  TestManager t;
  Manager& m = *t.m;
  const absl::Time now = t.clock.Time();
  m.Add(SentKey("Echo", "Ping"), Stat::SingleCall(0, absl::Milliseconds(4)),
        now);
  // One sent call makes its leaf key plus the three aggregates with service, method or both
  // replaced by "*".
  EXPECT_THAT(m.Keys(), UnorderedElementsAre(K("S", "Echo", "*", "Ping"),
                                             K("S", "Echo", "*", "*"),
                                             K("S", "*", "*", "Ping"),
                                             K("S", "*", "*", "*")));
  // A second method adds only its own leaf and the "*"/Pong aggregate, since the other two
  // aggregates exist already. That makes the six keys expected at the end.
  m.Add(SentKey("Echo", "Pong"), Stat::SingleCall(6, absl::Milliseconds(10)),
        now);
  m.Add(SentKey("Echo", "Pong"), Stat::SingleCall(0, absl::Milliseconds(2)),
        now);

  const RpcStatsSnapshot ping = m.Snapshot(K("S", "Echo", "*", "Ping"));
  const RpcStatsSnapshot pong = m.Snapshot(K("S", "Echo", "*", "Pong"));
  const RpcStatsSnapshot service = m.Snapshot(K("S", "Echo", "*", "*"));
  EXPECT_EQ((*ping.minute.Counts)[kCallCountSlot], 1);
  EXPECT_EQ((*pong.minute.Counts)[kCallCountSlot], 2);
  for (const Stat* w : {&service.minute, &service.hour, &service.total}) {
    // Ping and Pong together have two calls with status 0 and one with status 6. The durations 4,
    // 10 and 2 ms sum to 16, with extremes 2 and 10.
    EXPECT_EQ(*w->Counts, (Counts{2, 0, 0, 0, 0, 0, 1, 0, 0, 3}));
    EXPECT_EQ(w->Elapsed, absl::Milliseconds(16));
    EXPECT_EQ(w->MinElapsed, absl::Milliseconds(2));
    EXPECT_EQ(w->MaxElapsed, absl::Milliseconds(10));
  }
  EXPECT_EQ(m.Snapshot(K("S", "*", "*", "*")).total.CallCount(), 3);
  EXPECT_EQ(Stat::SingleCall(6, absl::Nanoseconds(5)).String(),
            "6-5-5-5-5-0-0-[]");
  // Recording into an aggregate is dropped: the sums above stay.
  for (const Key& k :
       {SentKey("*", "Ping"), SentKey("Echo", "*"), SentKey("*", "*")}) {
    SCOPED_TRACE(k.String());
    m.Add(k, Stat::SingleCall(0, absl::Seconds(1)), now);
    EXPECT_EQ((*m.Snapshot(K("S", "*", "*", "*")).total.Counts)[kCallCountSlot],
              3);
    EXPECT_EQ(m.Keys().size(), 6u) << "no key was added";
  }
}

// A key that was never recorded still gives three full records with zeroed slots, so readers can
// use Counts without a special case.
TEST(ManagerTest, EmptyWindowIsClearedRecord) {
  TestManager t;
  const RpcStatsSnapshot s = t.m->Snapshot(K("R", "None", "*", "*"));
  for (const Stat* w : {&s.minute, &s.hour, &s.total}) {
    ASSERT_TRUE(w->Counts.has_value());
    EXPECT_EQ(*w->Counts, Counts{});
    EXPECT_EQ(w->MaxElapsed, absl::ZeroDuration());
    // The cleared minimum is close to the largest int64 nanosecond count, so an ordinary call is
    // shorter and replaces it.
    EXPECT_EQ(w->MinElapsed, absl::Nanoseconds(9'000'000'000'000'000'000));
  }
  EXPECT_EQ(t.m->LiveBuckets(), 0) << "reading leaves no live cell behind";
}

TEST(ManagerTest, LiveBucketLimitDropsLeastActiveSeries) {
  Manager::Options o;
  o.max_live_buckets = 40;  // drop target 30
  TestManager t(o);
  Manager& m = *t.m;
  const absl::Time now = t.clock.Time();
  // The clock stands still, so the five calls share one live cell. With the 38 single-call keys
  // that makes the 39 cells checked below.
  for (int i = 0; i < 5; ++i)
    m.Add(SentKey("Echo", "busy"), Stat::SingleCall(0, absl::Seconds(1)), now);
  // Each new key holds one live cell until read; the 40th reaches the limit.
  for (int i = 0; i < 38; ++i) {
    m.Add(SentKey("Echo", absl::StrCat("m", i / 10, i % 10)),
          Stat::SingleCall(0, absl::Seconds(1)), now);
  }
  EXPECT_EQ(m.LiveBuckets(), 39);
  // This is the fortieth cell. The drop happens within this Add, since the count is already under
  // 30 on return.
  m.Add(SentKey("Echo", "m38"), Stat::SingleCall(0, absl::Seconds(1)), now);
  EXPECT_LT(m.LiveBuckets(), 30);
  // With five calls against one for the others, this is the most active series and has to survive
  // the drop.
  EXPECT_EQ(
      (*m.Snapshot(K("S", "Echo", "*", "busy")).minute.Counts)[kCallCountSlot],
      5);

  const Key dropped = K("S", "Echo", "*", "m00");
  RpcStatsSnapshot s = m.Snapshot(dropped);
  EXPECT_EQ((*s.minute.Counts)[kCallCountSlot], 0);
  EXPECT_EQ((*s.hour.Counts)[kCallCountSlot], 0);
  EXPECT_EQ(m.Keys().size(), 82u) << "dropped keys keep their nodes";

  t.clock.Advance(absl::Seconds(2));
  m.Add(SentKey("Echo", "m00"), Stat::SingleCall(0, absl::Seconds(1)),
        t.clock.Time());
  s = m.Snapshot(dropped);
  EXPECT_EQ((*s.minute.Counts)[kCallCountSlot], 1);
  // This key has had two calls by now, but the first went with the dropped series.
  EXPECT_EQ((*s.total.Counts)[kCallCountSlot], 1)
      << "the next call restarts the total";

  m.Reset();
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_EQ(m.LiveBuckets(), 0) << "the discarded series leave the count";
}

TEST(ConnStatusTest, NamesAndRequestCounts) {
  TestManager t;
  Manager& m = *t.m;
  // With an empty name the remote address stands in as ZQV until SetZQV gives a real one. Later
  // address changes then leave the name alone.
  auto c = m.NewClientConnStatus("");
  c->SetAddrs("10.0.0.1:5", "10.0.0.2:80");
  EXPECT_EQ(c->Fields().ZQV, "10.0.0.2:80");
  c->SetZQV("/zqv/echo");
  c->SetAddrs("10.0.0.1:6", "10.0.0.3:80");
  EXPECT_EQ(c->Fields().ZQV, "/zqv/echo") << "a set name stays";

  auto s = m.NewServerConnStatus(nullptr, "l:1", "r:2");
  EXPECT_EQ(s->Fields().ZQV, "r:2");
  t.clock.Advance(absl::Seconds(10));
  s->RecordRequest(3, 40);
  t.clock.Advance(absl::Seconds(4));
  // These types fall outside the table. The last has only zeros in its low 32 bits, so narrowing
  // it before the range check would count it as type 0.
  struct {
    int64_t type;
  } ignored[] = {{5}, {-1}, {1LL << 40}};
  for (const auto& r : ignored) {
    SCOPED_TRACE(r.type);
    s->RecordRequest(r.type, 7);
  }
  const auto rs = s->RequestStats();
  for (int i = 0; i < kNumRequestTypes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs[i].Count, i == 3 ? 1u : 0u);
    EXPECT_EQ(rs[i].NumBytes, i == 3 ? 40u : 0u);
    // Last is the number of seconds since the latest request: 4, not 14, because the first 10
    // seconds passed before it. A type without requests reads 0.
    EXPECT_EQ(rs[i].Last, i == 3 ? 4 : 0);
  }
}

// Clients and servers are filed apart, which is why three new statuses give a client count of two.
TEST(ConnStatusTest, RegistryFilesAndRemovesByIdentity) {
  TestManager t;
  Manager& m = *t.m;
  auto a = m.NewClientConnStatus("a");
  auto b = m.NewClientConnStatus("b");
  auto s = m.NewServerConnStatus(nullptr, "l", "r");
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(m.ClientConnStatuses().size(), 2u);
  m.RemoveClientConnStatus(a);
  m.RemoveServerConnStatus(s);
  EXPECT_THAT(m.ClientConnStatuses(), UnorderedElementsAre(b));
  EXPECT_TRUE(m.ServerConnStatuses().empty());
  a->SetReachable(true);  // a removed status still lives with its holders
  EXPECT_TRUE(a->ClientFields().Reachable);
  EXPECT_EQ(ConnIDString(0x1f), "0x1f");
}

TEST(ManagerConcurrencyTest, ParallelAddsAreAllCounted) {
  TestManager t;
  Manager& m = *t.m;
  constexpr int kThreads = 8, kCalls = 500;
  {
    // A jthread joins in its destructor, so the closing brace of this scope waits for all the
    // recording before the sums are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&m, &t, i] {
        for (int j = 0; j < kCalls; ++j) {
          // Eight threads share five leaves, so they meet on the same nodes. j % 9 keeps the
          // status within the slots.
          m.Add(SentKey("Echo", absl::StrCat("m", (i + j) % 5)),
                Stat::SingleCall(j % 9, absl::Microseconds(j)), t.clock.Time());
        }
      });
    }
    // Reads the aggregate while it is being written. The values are discarded because a partial
    // sum is legitimate at that point.
    threads.emplace_back([&m] {
      for (int j = 0; j < 50; ++j) {
        (void)m.Snapshot(K("S", "*", "*", "*"));
        (void)m.Keys();
      }
    });
  }
  const RpcStatsSnapshot all = m.Snapshot(K("S", "*", "*", "*"));
  // All 8 * 500 = 4000 calls must be there. The minute window holds them too, as the clock is not
  // advanced.
  EXPECT_EQ((*all.total.Counts)[kCallCountSlot], kThreads * kCalls);
  EXPECT_EQ((*all.minute.Counts)[kCallCountSlot], kThreads * kCalls);
}

TEST(ManagerConcurrencyTest, PagesStatusesAndResetBesideRecording) {
  Manager::Options o;
  // Four threads with 40 methods each can reach 160 leaves, well over 50, so series are dropped
  // while others are being recorded.
  o.max_live_buckets = 50;
  TestManager t(o);
  Manager& m = *t.m;
  // Set by the page thread after its 20 rounds; the recording and connection threads loop until
  // they see it.
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!stop) {
          for (int j = 0; j < 40; ++j) {
            m.Add(SentKey(absl::StrCat("S", i), absl::StrCat("m", j)),
                  Stat::SingleCall(0, absl::Microseconds(j)), t.clock.Time());
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop) {
        auto c = m.NewClientConnStatus("");
        c->SetAddrs("l", "r");
        c->SetReachable(true);
        auto s = m.NewServerConnStatus(nullptr, "l", "r");
        s->RecordRequest(0, 1);
        m.RemoveClientConnStatus(c);
        m.RemoveServerConnStatus(s);
      }
    });
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        httpbase::ResponseWriter w;
        m.RenderStatsPage(w, true);
        auto r =
            httpbase::HttpRequest::Make("GET", "/vonnerz/server", {}, "", "");
        if (r.ok()) m.RenderStatusTable(w, *r, "server", true);
        auto c = httpbase::HttpRequest::Make(
            "GET", "/vonnerz/client?channel=0x1", {}, "", "");
        if (c.ok()) m.RenderStatusTable(w, *c, "client", true);
        (void)m.ServerConnDebugInfo();
        // Resets in rounds 0, 5, 10 and 15, so nodes and series are discarded while other threads
        // still use the manager.
        if (j % 5 == 0) m.Reset();
      }
      // Without this the other loops would not end, and the joins at the end of the scope would
      // wait forever.
      stop = true;
    });
  }
  // Recorders may have added calls after the last reset in the loop, so the count can only be
  // expected to be zero after one more reset with all threads joined.
  m.Reset();
  EXPECT_EQ(m.LiveBuckets(), 0);
}

}  // namespace
}  // namespace qcm::net::rpc::rpcstats
