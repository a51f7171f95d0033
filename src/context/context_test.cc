#include "context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "context/contextkey/contextkey.h"
#include "context/detach/detach.h"
#include "util/sync/signal.h"
#include "util/time/timer/timer.h"

namespace qcm::context {
namespace {

constexpr contextkey::Key kTrace("trace");
constexpr contextkey::Key kOtherTrace("trace");  // same comment, other key

TEST(ContextTest, ValuesByKeyIdentity) {
  Context root = Background();
  Context a = Context::WithValue(root, &kTrace, std::string("span-1"));
  Context b = Context::WithValue(a, &kOtherTrace, 42);
  Context c = Context::WithValue(b, &kTrace, std::string("span-2"));
  EXPECT_EQ(root.Value(&kTrace), nullptr);
  EXPECT_EQ(*a.ValueAs<std::string>(&kTrace), "span-1");
  EXPECT_EQ(b.ValueAs<int>(&kTrace), nullptr);  // a string is stored there
  EXPECT_EQ(*b.ValueAs<int>(&kOtherTrace), 42);
  EXPECT_EQ(*c.ValueAs<std::string>(&kTrace), "span-2");  // nearest wins
  EXPECT_EQ(*b.ValueAs<std::string>(&kTrace), "span-1");  // parents unchanged
  EXPECT_EQ(kTrace.String(), "contextkey.Key{trace}");
  EXPECT_EQ(b.String(),
            "context.Background.WithValue(contextkey.Key{trace})"
            ".WithValue(contextkey.Key{trace})");
}

TEST(DetachTest, LaterRegistrationReplaces) {
  detach::RegisterPreserveFunc(&kTrace, [](const std::any& v) {
    return std::make_pair(std::any(1), std::function<void()>());
  });
  detach::RegisterPreserveFunc(&kTrace, [](const std::any& v) {
    return std::make_pair(std::any(2), std::function<void()>());
  });
  detach::PreserveFunc fn = detach::FindPreserveFunc(&kTrace);
  ASSERT_TRUE(fn);
  EXPECT_EQ(std::any_cast<int>(fn(std::any()).first), 2);
  EXPECT_FALSE(detach::FindPreserveFunc(&kOtherTrace));
}

constexpr contextkey::Key kKept("kept");
constexpr contextkey::Key kDropped("dropped");
constexpr contextkey::Key kUnregistered("unregistered");

// Both registrations and the detach happen in a child process: once a
// context was detached, this process may register no more functions.
TEST(DetachDeathTest, FromContextKeepsPreservedValuesOnly) {
  // Other tests of this binary leave the timer task running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int ended = 0;
        detach::RegisterPreserveFunc(&kKept, [&ended](const std::any& v) {
          return std::make_pair(v,
                                std::function<void()>([&ended] { ++ended; }));
        });
        detach::RegisterPreserveFunc(&kDropped, [](const std::any&) {
          return std::make_pair(std::any(), std::function<void()>());
        });
        Context c = Context::WithValue(Background(), &kKept, 7);
        c = Context::WithValue(c, &kDropped, 8);
        c = Context::WithValue(c, &kUnregistered, 9);
        detach::Detached d = detach::FromContext(c);
        bool ok = d.ctx.ValueAs<int>(&kKept) != nullptr &&
                  *d.ctx.ValueAs<int>(&kKept) == 7 &&
                  d.ctx.Value(&kDropped) == nullptr &&
                  d.ctx.Value(&kUnregistered) == nullptr && ended == 0;
        d.done();
        std::exit(ok && ended == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DetachDeathTest, RegisteringAfterDetachStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)detach::FromContext(Background());
        detach::RegisterPreserveFunc(&kKept, [](const std::any& v) {
          return std::make_pair(v, std::function<void()>());
        });
      },
      "detach.RegisterPreserveFunc called after detach.FromContext");
}

// A kind of context other than ours, done when the test closes its signal.
class ManualCtx : public ContextImpl {
 public:
  std::optional<Time> Deadline() const override { return std::nullopt; }
  std::shared_ptr<Signal> Done() const override { return done; }
  Status Err() const override { return done->Closed() ? err : OkStatus(); }
  const std::any* Value(const contextkey::Key*) const override {
    return nullptr;
  }
  std::string String() const override { return "manual"; }

  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  Status err = Status::New("call finished");
};

TEST(ContextCancelTest, CancelReachesDescendantsOnly) {
  auto [a, cancel_a] = WithCancel(Background());
  Context av = Context::WithValue(a, &kTrace, 1);
  auto [b, cancel_b] = WithCancel(av);  // through a value child
  auto [c, cancel_c] = WithCancel(b);
  auto [d, cancel_d] = WithCancel(a);
  EXPECT_EQ(b.String(),
            "context.Background.WithCancel.WithValue(contextkey.Key{trace})"
            ".WithCancel");
  EXPECT_EQ(*c.ValueAs<int>(&kTrace), 1);

  cancel_b();
  EXPECT_TRUE(b.IsDone() && c.IsDone());
  EXPECT_FALSE(a.IsDone() || d.IsDone() || av.IsDone());
  EXPECT_TRUE(c.Err().Is(Canceled()));

  cancel_a();
  EXPECT_TRUE(a.IsDone() && av.IsDone() && d.IsDone());
  EXPECT_EQ(a.Err().Text(), "context canceled");
  EXPECT_TRUE(d.Err().Is(Canceled()));
  EXPECT_TRUE(Background().Err().ok());
  EXPECT_EQ(Background().Done(), nullptr);
  cancel_c();
  cancel_d();
}

// Children of a foreign kind of context end with its error, and a child that
// ends first (or is made after the end) leaves nothing registered on it.
TEST(ContextCancelTest, ForeignParentAndUnregistering) {
  auto m = std::make_shared<ManualCtx>();
  Context parent(m);
  auto [early, cancel_early] = WithCancel(parent);
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(m->done->Registered(), 2u);
  cancel_early();
  EXPECT_EQ(m->done->Registered(), 1u);
  m->done->Close();
  EXPECT_TRUE(late.IsDone());
  EXPECT_TRUE(late.Err().Is(m->err));
  EXPECT_TRUE(early.Err().Is(Canceled()));
  auto [after, cancel_after] = WithCancel(parent);
  EXPECT_TRUE(after.IsDone());
  EXPECT_TRUE(after.Err().Is(m->err));
  cancel_late();
  cancel_after();
}

TEST(ContextDeadlineTest, DeadlineEndsWithDeadlineExceeded) {
  struct Row {
    const char* name;
    Duration parent_left;  // zero: the parent has no deadline
    Duration child_left;
    bool done_at_once;
  };
  const Row rows[] = {
      {"own deadline", Duration::zero(), std::chrono::milliseconds(1), false},
      {"already past", Duration::zero(), -std::chrono::seconds(1), true},
      {"earlier parent deadline wins", std::chrono::milliseconds(1),
       std::chrono::hours(1), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Context parent;
    CancelFunc cancel_parent = [] {};
    if (r.parent_left != Duration::zero()) {
      std::tie(parent, cancel_parent) =
          WithTimeout(Background(), r.parent_left);
    }
    auto [c, cancel] = WithTimeout(parent, r.child_left);
    ASSERT_TRUE(c.Deadline().has_value());
    if (r.parent_left != Duration::zero()) {
      EXPECT_EQ(c.Deadline(), parent.Deadline());
    }
    if (r.done_at_once) {
      EXPECT_TRUE(c.IsDone());
    }
    c.Done()->Wait();
    EXPECT_TRUE(c.Err().Is(DeadlineExceeded()));
    EXPECT_EQ(c.Err().Text(), "context deadline exceeded");
    cancel();  // after the end: changes nothing
    EXPECT_TRUE(c.Err().Is(DeadlineExceeded()));
    cancel_parent();
  }
}

// Deadlines at the ends of the clock's range neither overflow nor fire
// wrongly.
TEST(ContextDeadlineTest, ExtremeDeadlines) {
  auto [past, cancel_past] = WithDeadline(Background(), Time::min());
  EXPECT_TRUE(past.IsDone());
  EXPECT_TRUE(past.Err().Is(DeadlineExceeded()));
  auto [far, cancel_far] = WithDeadline(Background(), Time::max());
  auto [longest, cancel_longest] = WithTimeout(Background(), Duration::max());
  for (const Context& c : {far, longest}) {
    EXPECT_FALSE(c.IsDone());
    ASSERT_TRUE(c.Deadline().has_value());
    EXPECT_GT(*c.Deadline(), std::chrono::system_clock::now());
  }
  cancel_past();
  cancel_far();
  cancel_longest();
}

TEST(ContextDeadlineTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [c, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // On a loaded machine the deadline may come before the cancel: then the
  // first reason, DeadlineExceeded, is the one that must stay.
  const bool deadline_first = c.IsDone();
  cancel();
  // Let the deadline pass: a stopped timer must not change the reason.
  util::time::timer::After(std::chrono::milliseconds(80))->Wait();
  EXPECT_TRUE(c.Err().Is(deadline_first ? DeadlineExceeded() : Canceled()));
}

TEST(ContextAfterFuncTest, RunsOnceAndStopReportsIt) {
  struct Row {
    const char* name;
    bool done_before;  // register on an already-done context
    bool stop_first;   // stop before the context ends
  };
  const Row rows[] = {
      {"done later", false, false},
      {"already done", true, false},
      {"stopped first", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [c, cancel] = WithCancel(Background());
    if (r.done_before) cancel();
    std::atomic<int> runs{0};
    auto ran = std::make_shared<Signal>();
    StopFunc stop = AfterFunc(c, [&runs, ran] {
      ++runs;
      ran->Close();
    });
    if (r.stop_first) {
      EXPECT_TRUE(stop());
    }
    cancel();
    cancel();
    if (r.stop_first) {
      EXPECT_EQ(runs.load(), 0);
      EXPECT_EQ(c.Done()->Registered(), 0u);
      continue;
    }
    ran->Wait();
    EXPECT_FALSE(stop());  // already run
    EXPECT_EQ(runs.load(), 1);
  }
  // A context that is never done: stop keeps it from ever running.
  StopFunc never = AfterFunc(Background(), [] { ADD_FAILURE(); });
  EXPECT_TRUE(never());
  EXPECT_FALSE(never());
}

// Cancels of a parent and its children, after-functions and their stops,
// all from different tasks at once: each function runs at most once, and
// exactly when its stop lost.
TEST(ContextRaceTest, CancelAndStopRace) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::vector<std::pair<Context, CancelFunc>> kids;
    for (int i = 0; i < 4; ++i) kids.push_back(WithCancel(parent));
    std::atomic<int> runs[4] = {0, 0, 0, 0};
    std::vector<StopFunc> stops;
    for (int i = 0; i < 4; ++i) {
      stops.push_back(AfterFunc(kids[i].first, [&runs, i] { ++runs[i]; }));
    }
    std::atomic<bool> stopped[4] = {false, false, false, false};
    std::vector<std::thread> ths;
    ths.emplace_back([&] { cancel_parent(); });
    for (int i = 0; i < 4; ++i) {
      ths.emplace_back([&, i] {
        if (i % 2) kids[i].second();
        stopped[i] = stops[i]();
      });
    }
    for (auto& t : ths) t.join();
    for (int i = 0; i < 4; ++i) {
      // Every cancel ran its functions on its own task, now joined.
      EXPECT_TRUE(kids[i].first.IsDone());
      EXPECT_EQ(runs[i].load(), stopped[i] ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace qcm::context
