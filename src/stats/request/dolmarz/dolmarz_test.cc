/*
 * Drives traces from New to Finish on a fake clock and checks what then lies in the family's
 * rings, latency series, span-id index and record pool. Time stands still unless a test advances
 * it, and the random source is pinned, so sampling decisions and latencies come out exact. The
 * registry behind these calls is process-wide and outlives each test. Tests therefore work on
 * families named after the test and run, and the fixture waits for creation tasks at the end. The
 * stress test uses four fixed names, which its threads share.
 */
#include "stats/request/dolmarz/dolmarz.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stats/request/dolmarz/histogram.h"

namespace qcm::stats::request::dolmarz {
namespace {

using ::testing::HasSubstr;

// Fake time in Unix nanoseconds. It is atomic because the stress writers advance it while other
// threads read it through the clock hook.
std::atomic<int64_t> g_now{absl::ToUnixNanos(absl::FromUnixSeconds(1'700'000'000))};

// The increment is one atomic step, so concurrent calls add up and none is lost.
void Advance(absl::Duration d) { g_now.fetch_add(absl::ToInt64Nanoseconds(d)); }

class Payload : public Stringer {
 public:
  explicit Payload(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

// Counts what a recycler receives, by text.
struct Recycled {
  // Guards n; the recycler takes it for each update, and the tests take it before they read the
  // counts.
  std::mutex mu;
  std::map<std::string, int> n;
  Recycler Fn() {
    return [this](std::shared_ptr<const Stringer> s) {
      std::lock_guard l(mu);
      ++n[s->String()];
    };
  }
};

class DolmarzTest : public ::testing::Test {
 protected:
  // The clock and random hooks are process-wide, so setting them once for the suite is enough.
  static void SetUpTestSuite() {
    RegisterDolmarz();
    SetClockForTesting([] { return absl::FromUnixNanos(g_now.load()); });
    SetRandomForTesting([] { return uint64_t{0}; });  // 50 ms delay
  }
  void SetUp() override {
    Advance(absl::Seconds(10));
    run_ = ++runs_;
  }
  // Family-creation tasks are owned by the registry, which lives until exit;
  // join them so that no test leaves a task behind.
  void TearDown() override { WaitForFamilyTasks(); }

  // A family name of its own for every test run (--gtest_repeat included):
  // the registry is process-wide.
  std::string Fam() {
    return absl::StrCat(::testing::UnitTest::GetInstance()->current_test_info()->name(), "#",
                        run_);
  }
  // gtest builds a new fixture object for each test, so the running number has to be static to
  // keep growing. run_ is this object's copy, which Fam() appends.
  static inline int runs_ = 0;
  int run_ = 0;

  // Fill levels in ring order. In the tests below, index 8 is the error ring and the lower ones
  // are latency thresholds; `traced` picks the second group of rings.
  std::vector<int64_t> Lengths(Family* f, bool traced) {
    std::vector<int64_t> out;
    for (auto& b : traced ? f->TracedBuckets : f->Buckets) out.push_back(b->Length());
    return out;
  }
};

TEST_F(DolmarzTest, LatencyAndErrorRings) {
  Trace* ok = New(Fam() + ".ok", "m");
  Advance(absl::Milliseconds(120));
  ok->Finish();
  // A trace enters each latency ring whose threshold it reaches, not just the highest one. 120 ms
  // reaches rings 0 to 2, so one trace fills three places.
  EXPECT_THAT(Lengths(GetFamily(Fam() + ".ok", false), false),
              ::testing::ElementsAre(1, 1, 1, 0, 0, 0, 0, 0, 0));

  Trace* bad = New(Fam() + ".err", "m");
  bad->SetError();
  Advance(absl::Milliseconds(120));
  bad->Finish();
  Family* f = GetFamily(Fam() + ".err", false);
  // An error adds ring 8 and leaves the latency rings as they were for the same 120 ms.
  EXPECT_THAT(Lengths(f, false), ::testing::ElementsAre(1, 1, 1, 0, 0, 0, 0, 0, 1));
  EXPECT_EQ(f->Buckets[8]->cond.String(), "errors");
  EXPECT_EQ(f->Buckets[1]->cond.String(), "≥0.05s");
  EXPECT_EQ(f->Buckets[5]->cond.String(), "≥1s");
  // Total() hands out a reference into the series, so the lock must be held for as long as `total`
  // is in use.
  MutexLock l(&f->LatencyMu);
  const auto& total = static_cast<const Histogram&>(f->Latency().Total());
  // 120 ms is stored as 120'000 microseconds, which lies between 2^16 = 65'536 and 2^17 = 131'072,
  // so it counts in bucket 16.
  EXPECT_EQ(total.Count(GetBucket(120'000)), 1);
  EXPECT_EQ(total.sum(), 120'000);
}

TEST_F(DolmarzTest, OneAdmissionPerRingForCloseFinishes) {
  Trace* a = New(Fam(), "a");
  Trace* b = New(Fam(), "b");
  a->Finish();
  // b finishes 10 ms after a was admitted, inside the 50 ms delay, so ring 0 refuses it and its
  // length stays 1.
  Advance(absl::Milliseconds(10));
  b->Finish();
  EXPECT_EQ(GetFamily(Fam(), false)->Buckets[0]->Length(), 1);
  // Now 60 ms have passed since a's admission, so c is let in and the length becomes 2.
  Advance(absl::Milliseconds(50));
  Trace* c = New(Fam(), "c");
  c->Finish();
  EXPECT_EQ(GetFamily(Fam(), false)->Buckets[0]->Length(), 2);
}

TEST_F(DolmarzTest, EleventhAdmissionEvictsAndRecyclesOnce) {
  Recycled rec;
  for (int i = 1; i <= 11; ++i) {
    Trace* t = New(Fam(), "m");
    t->SetRecycler(rec.Fn());
    t->LazyLog(std::make_shared<Payload>("p" + std::to_string(i)), false);
    t->Finish();
    // 200 ms is beyond the 50 ms delay, so ring 0 admits all eleven traces and the last one has to
    // push out the first.
    Advance(absl::Milliseconds(200));
  }
  auto held = GetFamily(Fam(), false)->Buckets[0]->Copy();
  ASSERT_EQ(held.size(), 10u);
  EXPECT_EQ(held.front()->Method(), "m");
  std::lock_guard l(rec.mu);
  // p1 went with the evicted trace and came back exactly once. p2 to p11 are still held by the
  // ring, so they must not appear.
  EXPECT_EQ(rec.n, (std::map<std::string, int>{{"p1", 1}}));
}

TEST_F(DolmarzTest, DiscardMarkerKeepsHeadAndTail) {
  Recycled rec;
  Trace* t = New(Fam(), "m");
  t->SetRecycler(rec.Fn());
  for (int i = 1; i <= 11; ++i) t->LazyLog(std::make_shared<Payload>(std::to_string(i)), false);
  auto texts = [&] {
    std::vector<std::string> out;
    for (const Event& e : t->Events()) out.push_back(e.What->String());
    return out;
  };
  // The limit of 10 entries includes the marker. Eleven events therefore lose two, 5 and 6: four
  // head events, the marker and five tail events make 10.
  EXPECT_THAT(texts(), ::testing::ElementsAre("1", "2", "3", "4", "(2 events discarded)",
                                              "7", "8", "9", "10", "11"));
  // From here each further event costs one old one: the oldest of the tail, 7, goes and the marker
  // counts 3.
  t->LazyLog(std::make_shared<Payload>("12"), false);
  EXPECT_THAT(texts(), ::testing::ElementsAre("1", "2", "3", "4", "(3 events discarded)",
                                              "8", "9", "10", "11", "12"));
  {
    std::lock_guard l(rec.mu);
    // Discarded payloads reach the recycler at once, while the trace is still running.
    EXPECT_EQ(rec.n, (std::map<std::string, int>{{"5", 1}, {"6", 1}, {"7", 1}}));
  }
  New(Fam(), "first")->Finish();  // takes the ring: t is refused and released
  t->Finish();
  std::lock_guard l(rec.mu);
  // operator[] gives 0 for a text that was not recycled, so a missing payload fails here as well
  // as one recycled twice. 5, 6 and 7 must not be handed over again when the trace is released.
  for (const char* k : {"1", "2", "3", "4", "5", "6", "7", "8", "12"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rec.n[k], 1);
  }
}

TEST_F(DolmarzTest, SetMaxEventsOnlyBeforeFirstEvent) {
  struct Row {
    const char* name;
    int n;
    bool after_event;
    // Counts the entries that Events() returns, so a discard marker is one of them.
    size_t want_kept;  // of 12 events added
  } rows[] = {{"three is too small", 3, false, 10},
              {"late is ignored", 5, true, 10},
              {"five before any event", 5, false, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Trace* t = New(Fam(), "m");
    int added = 0;
    if (r.after_event) {
      t->Printf("%d", ++added);
    }
    // In the late row one event has been logged by now, so the call has no effect and the limit
    // stays at 10.
    t->SetMaxEvents(r.n);
    while (added < 12) t->Printf("%d", ++added);
    EXPECT_EQ(t->Events().size(), r.want_kept);
    t->Finish();
  }
}

TEST_F(DolmarzTest, SpanIDWithoutTraceIDIsFoundButNotTraced) {
  Trace* t = New(Fam(), "m");
  t->SetQuendaInfo(0, 4242);
  {
    // The inner scope drops the looked-up reference before the trace finishes.
    TraceRef found = FindBySpanID(4242);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.get(), t);
  }
  t->Finish();
  Family* f = GetFamily(Fam(), false);
  EXPECT_EQ(f->Buckets[0]->Length(), 1);
  // With trace id 0 the traced group stays empty, although the span id was set and could be found.
  EXPECT_THAT(Lengths(f, true), ::testing::Each(0));
  // Traced: both groups.
  Advance(absl::Seconds(1));
  Trace* q = New(Fam(), "q");
  q->SetQuendaInfo(7, 4343);
  q->Finish();
  EXPECT_EQ(f->TracedBuckets[0]->Length(), 1);
}

TEST_F(DolmarzTest, SpanIDChangeDropsTheOldEntry) {
  Trace* t = New(Fam(), "m");
  t->SetQuendaInfo(0, 6161);
  t->SetQuendaInfo(0, 6262);
  // Left behind, the old entry would name the record after its release.
  EXPECT_FALSE(FindBySpanID(6161));
  EXPECT_EQ(FindBySpanID(6262).get(), t);
  t->Finish();
}

TEST_F(DolmarzTest, SpanEntryLeavesWithRelease) {
  Trace* t = New(Fam(), "m");
  t->SetQuendaInfo(0, 5151);
  t->SetError();
  Advance(absl::Milliseconds(1));
  t->Finish();  // held by ring 0 and the error ring
  // Finish does not remove the span entry; the record stays findable as long as a ring refers to
  // it.
  EXPECT_TRUE(FindBySpanID(5151));
  Family* f = GetFamily(Fam(), false);
  // t and nine later traces fill both rings; the tenth pushes t out of ring 0 and of the error
  // ring. The span entry may go only when the last of these references is dropped.
  for (int i = 0; i < 11; ++i) {
    Advance(absl::Milliseconds(200));
    Trace* u = New(Fam(), "u");
    u->SetError();
    u->Finish();
  }
  EXPECT_EQ(f->Buckets[8]->Length(), 10);
  EXPECT_FALSE(FindBySpanID(5151));
}

TEST_F(DolmarzTest, FirstFinishFindsNewFamily) {
  Trace* t = New(Fam(), "m");
  t->Finish();  // whether or not the creation task ran
  Family* f = GetFamily(Fam(), false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Buckets[0]->Length(), 1);
  WaitForFamilyTasks();
  // A creation task that runs late must keep the family the first finish already used; replacing
  // it would lose the admitted trace.
  EXPECT_EQ(GetFamily(Fam(), false), f);
}

TEST_F(DolmarzTest, DoubleFinishIsHarmless) {
  WaitForFamilyTasks();
  Trace* t = New(Fam(), "m");
  Advance(absl::Seconds(1));
  const size_t before = PoolSizeForTesting();
  t->Finish();
  t->Finish();
  // One second reaches the thresholds of rings 0 to 5. A second Finish that dropped another
  // reference would leave 5 here, and the record could be released while a ring still points to
  // it.
  EXPECT_EQ(t->Refs(), 6);  // rings 0 to 5 (up to 1 s), not the caller
  EXPECT_EQ(PoolSizeForTesting(), before);
  Trace* a = New(Fam() + ".x", "a");
  Trace* b = New(Fam() + ".x", "b");
  // A record pooled twice would be handed to two callers, and a and b would be the same object.
  EXPECT_NE(a, b);
  a->Finish();
  b->Finish();
  // Ring 0 admitted a at the same instant and refused b, so b was already released by its first
  // Finish. This call must not pool it again, which c and d check.
  b->Finish();
  Trace* c = New(Fam() + ".y", "c");
  Trace* d = New(Fam() + ".y", "d");
  EXPECT_NE(c, d);
  c->Finish();
  d->Finish();
}

TEST_F(DolmarzTest, DebuggingLogsBothStacksAndNeverReuses) {
  SetDebugForTesting(true);
  std::vector<Trace*> seen;
  for (int i = 0; i < 3; ++i) {
    // A family of its own for each trace means that ring 0 admits it and the record stays held
    // after Finish.
    Trace* t = New(Fam() + std::to_string(i), "m");
    seen.push_back(t);
    t->Finish();
  }
  ::testing::internal::CaptureStderr();
  // Using a finished trace is the mistake under test: debug mode reports it on stderr with the
  // stacks of both the finish and the use.
  seen[0]->Printf("%s", "late");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("dolmarz: trace used after finish:\nFinished at:\n"));
  EXPECT_THAT(err, HasSubstr("\nUsed at:\n"));
  EXPECT_EQ(seen[0]->Events().size(), 1u);  // recorded all the same
  // All but the first are refused by the ring and released at once; none of
  // their records may come back.
  const size_t pooled = PoolSizeForTesting();
  std::set<Trace*> handed_out;
  for (int i = 0; i < 5; ++i) {
    Trace* t = New(Fam() + ".again", "m");
    handed_out.insert(t);
    Advance(absl::Milliseconds(1));
    t->Finish();
  }
  EXPECT_EQ(handed_out.size(), 5u);
  // The pool neither shrank nor grew, so New took no record from it and release put none back.
  EXPECT_EQ(PoolSizeForTesting(), pooled);
  // The flag is process-wide. The checks above are EXPECTs, which do not leave the test early, so
  // a failed one cannot keep debug mode on for later tests.
  SetDebugForTesting(false);
}

TEST_F(DolmarzTest, LatencyOfEachSecondReachesTheSeries) {
  struct Step {
    absl::Duration wait;  // before the request starts
    absl::Duration took;
  } steps[] = {{absl::ZeroDuration(), absl::Milliseconds(1)},
               {absl::ZeroDuration(), absl::Milliseconds(3)},
               {absl::Milliseconds(1500), absl::Milliseconds(5)},
               {absl::Seconds(70), absl::Milliseconds(7)}};
  for (const Step& s : steps) {
    Advance(s.wait);
    Trace* t = New(Fam(), "m");
    Advance(s.took);
    t->Finish();
  }
  Family* f = GetFamily(Fam(), false);
  MutexLock l(&f->LatencyMu);
  const auto& total = static_cast<const Histogram&>(f->Latency().Total());
  // 1 + 3 + 5 + 7 ms make 16'000 microseconds.
  EXPECT_EQ(total.sum(), 16'000);
  EXPECT_EQ(total.min(), 1'000);
  EXPECT_EQ(total.max(), 7'000);
  auto minute = f->Latency().Minute();
  // The last request began 70 s after the one before it ended, so the first three have left the
  // one-minute window and just its 7 ms remain.
  EXPECT_EQ(static_cast<const Histogram&>(*minute).sum(), 7'000);
}

TEST(OtherDayTest, ComparesDaysOfTheMonthInTheLocalZone) {
  const absl::TimeZone tz = absl::LocalTimeZone();
  // The times are built in the local zone because the comparison uses local days; UTC times would
  // make the rows depend on where the test runs.
  auto at = [&](int mon, int day, int h, int m, int s) {
    return absl::FromCivil(absl::CivilSecond(2026, mon, day, h, m, s), tz);
  };
  struct Row {
    const char* name;
    absl::Time prev, now;
    bool want;
  } rows[] = {
      {"same day", at(3, 4, 0, 0, 0), at(3, 4, 23, 59, 59), false},
      {"across midnight", at(3, 4, 23, 59, 59), at(3, 5, 0, 0, 1), true},
      {"earlier day, later hour", at(3, 3, 1, 0, 0), at(3, 4, 0, 30, 0), true},
      {"same day number a month on", at(3, 4, 12, 0, 0), at(4, 4, 12, 0, 0), false},
      {"back into the previous day", at(3, 5, 0, 0, 1), at(3, 4, 23, 0, 0), true},
      {"back to the first event's day", at(3, 4, 23, 0, 0), at(3, 4, 1, 0, 0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(OtherDay(r.prev, r.now), r.want);
  }
}

TEST(RandomSampleDelayTest, Within50To150ms) {
  // All bits set is the largest value the random source can give, so this tests the upper end of
  // the delay.
  SetRandomForTesting([] { return ~uint64_t{0}; });
  const int64_t d = RandomSampleDelayNanos();
  EXPECT_GE(d, 50'000'000);
  EXPECT_LT(d, 150'000'000);
  // Zero gives the lower end and is also the value the fixture sets, so the hook is left as those
  // tests expect it.
  SetRandomForTesting([] { return uint64_t{0}; });
  EXPECT_EQ(RandomSampleDelayNanos(), 50'000'000);
}

// A dot in first place does not end the name: ".hidden" stays whole and ".a.b" is cut at its
// second dot.
TEST(ShortHostTest, CutsAtFirstDotAfterFirstChar) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{"abc.example.com", "abc"}, {".hidden", ".hidden"}, {"plain", "plain"},
              {".a.b", ".a"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ShortHost(r.in), r.want);
  }
}

TEST_F(DolmarzTest, OneCreationTaskPerMissingFamily) {
  WaitForFamilyTasks();
  // Holds each creation task until the checks are done. The bound only keeps
  // a broken registry (one that joins a held task inside New) from hanging.
  std::atomic<bool> release{false};
  // The limit uses real time; the fake clock does not move in this test, so a limit on it would
  // not expire.
  const absl::Time give_up = absl::Now() + absl::Seconds(20);
  // The hook captures locals by reference, so it is cleared and its task joined before the test
  // returns.
  SetFamilyTaskHookForTesting([&] {
    while (!release.load() && absl::Now() < give_up) std::this_thread::yield();
  });
  std::vector<Trace*> running;
  for (int i = 0; i < 20; ++i) running.push_back(New(Fam(), "m"));
  // The one task is still held in the hook, so all 20 calls to New saw the family as missing, yet
  // they started a single task.
  EXPECT_EQ(FamilyTasksForTesting(), 1u);
  release.store(true);
  SetFamilyTaskHookForTesting(nullptr);
  for (Trace* t : running) t->Finish();
  WaitForFamilyTasks();
  EXPECT_EQ(FamilyTasksForTesting(), 0u);
}

// Many tasks start, log and finish traces while others copy rings, list the
// running traces and look up span ids (the same ids the writers use, so
// lookups meet traces being released). A fixed amount of work on every task.
// Run it under ThreadSanitizer (the tsan CI stage, -DQCM_TSAN=ON).
TEST_F(DolmarzTest, StressConcurrentUse) {
  constexpr int kWriters = 8, kReaders = 4, kPerWriter = 400, kReaderRounds = 150;
  std::vector<std::thread> tasks;
  for (int r = 0; r < kReaders; ++r) {
    tasks.emplace_back([r] {
      for (int round = 0; round < kReaderRounds; ++round) {
        for (int fam = 0; fam < 4; ++fam) {
          const std::string name = "stress" + std::to_string(fam);
          if (Family* f = GetFamily(name, false)) {
            // The sum of reader and round takes the readers through all rings. Copy returns
            // references, so the events stay readable even if a writer evicts the trace meanwhile.
            for (auto& ref : f->Buckets[(r + round) % kNumRings]->Copy()) (void)ref->Events();
            MutexLock l(&f->LatencyMu);
            (void)f->Latency().Total();
          }
          for (auto& ref : ActiveTraces(name)) (void)ref->Method();
        }
        // The writers use ids w * 8 + i % 8, which run from 0 to 63, so these lookups cover each
        // nonzero id.
        for (uint64_t s = 1; s < 64; ++s) {
          if (TraceRef t = FindBySpanID(s)) (void)t->Events();
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    tasks.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Trace* t = New("stress" + std::to_string(i % 4), "m");
        t->SetRecycler([](std::shared_ptr<const Stringer>) {});
        // i % 3 leaves every third trace without a trace id, so both ring groups are used. Writer
        // 3 takes span ids 24 to 31 and comes back to each after eight traces, so old entries are
        // replaced under load.
        t->SetQuendaInfo(i % 3, static_cast<uint64_t>(w * 8 + i % 8));
        t->Printf("event %d", i);
        t->LazyLog(std::make_shared<Payload>("x"), true);
        if (i % 5 == 0) t->SetError();
        Advance(absl::Milliseconds(7));
        t->Finish();
      }
    });
  }
  for (auto& t : tasks) t.join();
  WaitForFamilyTasks();
  for (int fam = 0; fam < 4; ++fam) {
    // Each writer finished what it started, so nothing may be left in the active lists once the
    // writers are joined.
    EXPECT_TRUE(ActiveTraces("stress" + std::to_string(fam)).empty());
  }
}

}  // namespace
}  // namespace qcm::stats::request::dolmarz
