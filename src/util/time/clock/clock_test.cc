#include "util/time/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/sync/queue.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/task_limit.h"
#include "util/time/timer/timer.h"

namespace qcm::util::time::clock {
namespace {

using std::chrono::seconds;

TEST(FakeClockTest, TicksAndTimersFireInTimeOrder) {
  FakeClock clock;
  const Time t0 = clock.Now();
  std::vector<std::string> fired;
  auto at = [&](const char* what) {
    return [&, what](Time t) {
      fired.push_back(
          std::string(what) + "@" +
          std::to_string(std::chrono::duration_cast<seconds>(t - t0).count()));
      EXPECT_EQ(clock.Now(), t);  // each sees its own due time
    };
  };
  auto three = clock.NewTicker(seconds(3), at("t3"));
  auto two = clock.NewTicker(seconds(2), at("t2"));
  auto timer = clock.AfterFunc(seconds(5), [&] { fired.push_back("once@5"); });
  auto late = clock.AfterFunc(seconds(60), [&] { fired.push_back("never"); });
  clock.Advance(seconds(6));
  EXPECT_EQ(fired, (std::vector<std::string>{"t2@2", "t3@3", "t2@4", "once@5",
                                             "t3@6", "t2@6"}));
  EXPECT_EQ(clock.Now() - t0, seconds(6));
  EXPECT_FALSE(timer->Stop());  // already fired
  EXPECT_TRUE(late->Stop());
  two->Stop();
  fired.clear();
  clock.Advance(seconds(3));
  EXPECT_EQ(fired, (std::vector<std::string>{"t3@9"}));
}

TEST(FakeClockTest, ALaggingReaderLosesTicksInsteadOfQueueingThem) {
  FakeClock clock;
  Queue<Time> ticks(1);
  int dropped = 0;
  auto ticker = clock.NewTicker(seconds(1), [&](Time t) {
    if (!ticks.TrySend(t)) ++dropped;
  });
  clock.Advance(seconds(5));  // nobody reads meanwhile
  EXPECT_EQ(ticks.size(), 1u);
  EXPECT_EQ(dropped, 4);
  EXPECT_EQ(*ticks.Receive() - Time{}, seconds(1));  // the first tick stayed
  clock.Advance(seconds(1));
  EXPECT_EQ(*ticks.Receive() - Time{}, seconds(6));
}

TEST(FakeClockTest, AFiringFunctionMayStopItsTicker) {
  FakeClock clock;
  std::unique_ptr<Ticker> ticker;
  int n = 0;
  ticker = clock.NewTicker(seconds(1), [&](Time) {
    if (++n == 2) ticker->Stop();
  });
  clock.Advance(seconds(10));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(clock.Pending(), 0u);
}

// Runs a real timer and ticker through their contract, delivering into a
// queue. The ticker's last check relies on the timer task running due
// functions in time order: a tick re-armed despite Stop would be due, and
// delivered, before the later timer.
void RunRealTimerAndTicker() {
  Queue<int> events(4);
  auto timer = RealClock().AfterFunc(std::chrono::milliseconds(1),
                                     [&] { events.Send(1); });
  EXPECT_EQ(*events.Receive(), 1);
  EXPECT_FALSE(timer->Stop());
  std::atomic<int> ticks = 0;
  auto ticker = RealClock().NewTicker(std::chrono::milliseconds(1), [&](Time) {
    ++ticks;
    events.TrySend(2);
  });
  EXPECT_EQ(*events.Receive(), 2);
  EXPECT_EQ(*events.Receive(), 2);  // it ticks again
  ticker->Stop();
  const int stopped_at = ticks.load();
  auto later = RealClock().AfterFunc(std::chrono::milliseconds(10),
                                     [&] { events.Send(3); });
  while (std::optional<int> e = events.Receive()) {
    if (*e == 3) break;
  }
  EXPECT_EQ(ticks.load(), stopped_at) << "a stopped ticker ticked";
  // A timer stopped long before its time never fires.
  auto never =
      RealClock().AfterFunc(std::chrono::hours(1), [&] { events.Send(4); });
  EXPECT_TRUE(never->Stop());
}

TEST(RealClockTest, TimerFiresAndTickerDeliversIntoAQueue) {
  RunRealTimerAndTicker();
}

// A serving process starts the timer task before it serves; a ticker or
// timer made later must not need a task the system may refuse.
TEST(RealClockTest, TimersAndTickersRunWhenNoTaskCanStart) {
  const testutil::RunResult child = testutil::RunChild([] {
    if (Status s = timer::Start(); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.Text().c_str());
      std::_Exit(1);
    }
    if (!testutil::RefuseEveryLaterTask()) std::_Exit(testutil::kCannotLimit);
    RunRealTimerAndTicker();
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  if (child.status == testutil::kCannotLimit) {
    GTEST_SKIP() << "cannot put a child under a process limit here";
  }
  EXPECT_EQ(child.signal, 0) << child.out << child.err;
  EXPECT_EQ(child.status, 0) << child.out << child.err;
}

// The timer task's own Stop does not wait for a function it is running;
// the clock's must, or a caller frees what the function still uses.
TEST(RealClockTest, StopWaitsForTheCallInProgress) {
  struct Row {
    const char* name;
    // Makes a ticker or timer calling `fn` at once, and answers its Stop.
    std::function<std::function<void()>(std::function<void()> fn)> make;
  };
  const Row rows[] = {
      {"timer",
       [](std::function<void()> fn) -> std::function<void()> {
         std::shared_ptr<Timer> t = RealClock().AfterFunc(Duration(0), fn);
         return [t] { EXPECT_FALSE(t->Stop()) << "it had fired"; };
       }},
      {"ticker",
       [](std::function<void()> fn) -> std::function<void()> {
         std::shared_ptr<Ticker> t = RealClock().NewTicker(
             std::chrono::milliseconds(1), [fn](Time) { fn(); });
         return [t] { t->Stop(); };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Signal entered, release, stop_waits, stop_returned;
    std::atomic<bool> call_ended = false;
    internal::SetStopWaitsForTest([&] { stop_waits.Close(); });
    std::function<void()> stop = row.make([&] {
      if (!entered.Close()) return;  // a ticker's later ticks
      release.Wait();
      call_ended = true;
    });
    entered.Wait();
    bool ended_before_return = false;
    std::jthread stopper([&] {
      stop();
      ended_before_return = call_ended.load();
      stop_returned.Close();
    });
    const size_t first = Signal::WaitAny({&stop_waits, &stop_returned});
    EXPECT_EQ(first, 0u) << "Stop returned while the call was in progress";
    release.Close();
    stopper.join();
    EXPECT_TRUE(ended_before_return);
    internal::SetStopWaitsForTest(nullptr);
  }
}

}  // namespace
}  // namespace qcm::util::time::clock
