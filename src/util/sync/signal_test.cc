#include "util/sync/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qcm {
namespace {

TEST(SignalTest, ClosesOnceAndRunsEachFunctionOnce) {
  Signal s;
  int runs = 0;
  std::optional<uint64_t> kept = s.Register([&] { ++runs; });
  std::optional<uint64_t> dropped = s.Register([&] { runs += 100; });
  ASSERT_TRUE(kept && dropped);
  EXPECT_TRUE(s.Unregister(*dropped));
  EXPECT_EQ(s.Registered(), 1u);
  EXPECT_FALSE(s.Closed());
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());  // only the first call closes
  s.Wait();                 // returns at once once closed
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(s.Unregister(*kept));  // already taken by Close
  EXPECT_EQ(s.Registered(), 0u);
  // Nothing is kept on a closed signal: the caller runs the work itself.
  EXPECT_FALSE(s.Register([&] { ++runs; }).has_value());
  EXPECT_EQ(runs, 1);
}

TEST(SignalTest, WaitAnyAnswersAClosedPositionAndSkipsNulls) {
  Signal a, b, c;
  b.Close();
  EXPECT_EQ(Signal::WaitAny({nullptr, &a, &b, &c}), 2u);
  c.Close();
  size_t got = Signal::WaitAny({&b, &c});
  EXPECT_TRUE(got == 0 || got == 1);
}

// The waiter registers on each signal and removes what it registered, so a
// long-lived signal does not collect functions of finished waits.
TEST(SignalTest, WaitAnyWakesOnLaterCloseAndUnregisters) {
  Signal never, later;
  std::thread closer([&] { later.Close(); });
  EXPECT_EQ(Signal::WaitAny({&never, nullptr, &later}), 2u);
  closer.join();
  EXPECT_EQ(never.Registered(), 0u);
}

TEST(SignalTest, ManyWaitersOnManyClosers) {
  constexpr int kSignals = 8;
  std::vector<std::unique_ptr<Signal>> sigs;
  for (int i = 0; i < kSignals; ++i) sigs.push_back(std::make_unique<Signal>());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      Signal* x = sigs[i % kSignals].get();
      Signal* y = sigs[(i + 3) % kSignals].get();
      size_t got = Signal::WaitAny({x, y});
      EXPECT_TRUE((got == 0 ? x : y)->Closed());
      ++woken;
    });
  }
  std::vector<std::thread> closers;
  for (int i = 0; i < kSignals; ++i) {
    closers.emplace_back([&, i] { sigs[i]->Close(); });
  }
  for (auto& t : closers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 16);
}

}  // namespace
}  // namespace qcm
