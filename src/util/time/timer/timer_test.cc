#include "util/time/timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/sync/signal.h"

namespace qcm::util::time::timer {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(TimerTest, StopAndResetReportWhetherPending) {
  std::atomic<int> fires{0};
  auto fired = std::make_shared<Signal>();
  std::unique_ptr<Timer> t = Timer::AfterFunc(hours(1), [&, fired] {
    ++fires;
    fired->Close();
  });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());                  // already stopped
  EXPECT_FALSE(t->Reset(milliseconds(1)));  // re-armed from stopped
  fired->Wait();
  EXPECT_FALSE(t->Stop());  // fired
  EXPECT_EQ(fires.load(), 1);
  EXPECT_FALSE(t->Reset(hours(1)));  // fired: not pending, armed again
  EXPECT_TRUE(t->Reset(hours(2)));   // pending
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(fires.load(), 1);
}

// While the timer task is held by one function, later timers fall due; once
// released it runs them by due time, not by creation order.
TEST(TimerTest, DueTimersRunInDueOrder) {
  // The timers' functions may still be returning when the test ends (a
  // dropped Timer does not wait for its function): what they use is shared
  // with them, not left on this function's stack.
  struct State {
    Signal release, blocking, all;
    std::mutex mu;
    std::vector<int> order;
  };
  auto st = std::make_shared<State>();
  std::unique_ptr<Timer> hold = Timer::AfterFunc(Duration::zero(), [st] {
    st->blocking.Close();
    st->release.Wait();
  });
  st->blocking.Wait();
  std::vector<std::unique_ptr<Timer>> timers;
  const int delays_ms[] = {3, 1, 2, 0};
  for (int d : delays_ms) {
    timers.push_back(Timer::AfterFunc(milliseconds(d), [st, d] {
      std::lock_guard lock(st->mu);
      st->order.push_back(d);
      if (st->order.size() == 4) st->all.Close();
    }));
  }
  std::this_thread::sleep_for(milliseconds(5));  // all of them due
  st->release.Close();
  st->all.Wait();
  std::lock_guard lock(st->mu);
  EXPECT_EQ(st->order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerTest, ExtremeDelays) {
  std::unique_ptr<Timer> far =
      Timer::AfterFunc(Duration::max(), [] { ADD_FAILURE() << "fired"; });
  std::shared_ptr<Signal> now = After(Duration::min());
  now->Wait();
  EXPECT_TRUE(far->Stop());
}

TEST(TimerTest, AfterClosesSignal) {
  std::shared_ptr<Signal> s = After(milliseconds(1));
  s->Wait();
  EXPECT_TRUE(s->Closed());
}

TEST(TimerTest, RacingStopsOfPendingTimerOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<Timer> t = Timer::AfterFunc(hours(1), [] {});
    std::atomic<int> wins{0};
    std::vector<std::thread> ths;
    for (int i = 0; i < 8; ++i) {
      ths.emplace_back([&] { wins += t->Stop() ? 1 : 0; });
    }
    for (auto& th : ths) th.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

// Stop and Reset from several tasks against the firing task: every fire is
// accounted for by a Reset that re-armed, and a final Stop leaves it quiet.
TEST(TimerTest, StopResetAndFireRace) {
  std::atomic<int> fires{0};
  std::unique_ptr<Timer> t =
      Timer::AfterFunc(Duration::zero(), [&] { ++fires; });
  std::atomic<int> arms{1};
  std::vector<std::thread> ths;
  for (int i = 0; i < 4; ++i) {
    ths.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        if ((k + i) % 2 == 0) {
          if (!t->Reset(Duration((k % 3) * 1000))) ++arms;
        } else {
          t->Stop();
        }
      }
    });
  }
  for (auto& th : ths) th.join();
  t->Stop();
  // The timer task runs one function at a time: once a later timer has
  // fired, no fire of `t` is still in progress.
  After(Duration::zero())->Wait();
  EXPECT_LE(fires.load(), arms.load());
  const int settled = fires.load();
  After(milliseconds(1))->Wait();
  EXPECT_EQ(fires.load(), settled);
}

}  // namespace
}  // namespace qcm::util::time::timer
