#include "base/korvane/korvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qcm::base::korvane {
namespace {

using ::testing::ElementsAre;

std::mutex log_mu;
std::vector<std::string> events;

void Record(const std::string& e) {
  std::lock_guard lock(log_mu);
  events.push_back(e);
}

std::vector<std::string> TakeEvents() {
  std::lock_guard lock(log_mu);
  return std::exchange(events, {});
}

void RegisterA() {
  RegisterInit([] { Record("A"); });
}

TEST(InitTest, RunsStartupHooksOnceInRegistrationOrder) {
  EXPECT_FALSE(StartupBegun());
  RegisterA();
  RegisterInit([] {
    Record("B");
    // Registered while the hooks run: never run.
    RegisterInit([] { Record("late"); });
  });
  RegisterInit([] {
    Record("C");
    EXPECT_EQ(StartupState(), 1);
  });
  Init();
  EXPECT_TRUE(StartupBegun());
  EXPECT_THAT(TakeEvents(), ElementsAre("A", "B", "C"));
  EXPECT_EQ(StartupHookCallers().front(), "base/korvane.RegisterA");
}

TEST(FlushTest, RunsNewestFirstAndHooksAddedDuringARunWaitForTheNext) {
  Flush();  // nothing registered yet: returns at once
  EXPECT_TRUE(TakeEvents().empty());
  OnFlush([] { Record("A"); });
  OnFlush([] {
    Record("B");
    static std::once_flag once;
    std::call_once(once, [] { OnFlush([] { Record("D"); }); });
  });
  OnFlush([] { Record("C"); });
  Flush();
  EXPECT_THAT(TakeEvents(), ElementsAre("C", "B", "A"));
  Flush();
  EXPECT_THAT(TakeEvents(), ElementsAre("D", "C", "B", "A"));
}

TEST(FlushTest, ConcurrentRunsNeverInterleave) {
  // Hooks stay registered for good and may run after this test (the
  // start-up flusher, later tests), so their state lives on the heap, owned
  // by the hooks, and they only act while the test runs.
  struct State {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> runs{0};
    std::atomic<bool> active{true};
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 3; ++i) {
    OnFlush([st] {
      if (!st->active) return;
      if (st->inside.fetch_add(1) != 0) st->overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      st->runs.fetch_add(1);
      st->inside.fetch_sub(1);
    });
  }
  std::thread t1(Flush), t2(Flush), t3(Flush);
  t1.join();
  t2.join();
  t3.join();
  st->active = false;
  EXPECT_FALSE(st->overlapped);
  // Three runs of three hooks (the start-up flusher may add a whole run).
  EXPECT_GE(st->runs.load(), 9);
  EXPECT_EQ(st->runs.load() % 3, 0);
  TakeEvents();
}

}  // namespace
}  // namespace qcm::base::korvane
