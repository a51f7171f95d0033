#include "util/time/clock/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/sync/queue.h"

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

TEST(RealClockTest, TimerFiresAndTickerDeliversIntoAQueue) {
  Queue<int> events(4);
  auto timer = RealClock().AfterFunc(std::chrono::milliseconds(1),
                                     [&] { events.Send(1); });
  EXPECT_EQ(*events.Receive(), 1);
  EXPECT_FALSE(timer->Stop());
  auto ticker = RealClock().NewTicker(std::chrono::milliseconds(1),
                                      [&](Time) { events.TrySend(2); });
  EXPECT_EQ(*events.Receive(), 2);
  ticker->Stop();
  // A timer stopped long before its time never fires.
  auto never =
      RealClock().AfterFunc(std::chrono::hours(1), [&] { events.Send(3); });
  EXPECT_TRUE(never->Stop());
}

}  // namespace
}  // namespace qcm::util::time::clock
