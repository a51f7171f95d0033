#include "base/korvane/korvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  auto hook = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    runs.fetch_add(1);
    inside.fetch_sub(1);
  };
  // Hooks stay registered for good; these only act while the test runs.
  std::atomic<bool> active{true};
  for (int i = 0; i < 3; ++i) {
    OnFlush([&, hook] {
      if (active) hook();
    });
  }
  std::thread t1(Flush), t2(Flush), t3(Flush);
  t1.join();
  t2.join();
  t3.join();
  active = false;
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(runs.load(), 9);
  TakeEvents();
}

}  // namespace
}  // namespace qcm::base::korvane
