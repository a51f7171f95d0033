/*
 * Exercises profile counting, lookup by name, concurrent use and the fatal misuse cases. Profiles
 * outlast the test that made them, so each test picks its own name.
 */
#include "util/profile/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>
#include "testing/stderrlog/stderrlog.h"

namespace qcm::util::profile {
namespace {

TEST(ProfileTest, TracksLiveObjectsAndIsFoundByName) {
  Profile* p = NewProfile("test.objects");
  EXPECT_EQ(Lookup("test.objects"), p);
  EXPECT_EQ(Lookup("test.other"), nullptr);
  int a = 0, b = 0;
  p->Add(&a);
  p->Add(&b);
  p->Remove(&a);
  p->Remove(&a);  // absent: nothing
  EXPECT_EQ(p->Count(), 1u);
  EXPECT_THAT(Names(), ::testing::Contains("test.objects"));
}

TEST(ProfileTest, ConcurrentAddsAndRemovesBalance) {
  Profile* p = NewProfile("test.concurrent");
  // Each of the four tasks owns 100 separate elements, so no address is added twice.
  std::vector<int> objs(400);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = t * 100; i < (t + 1) * 100; ++i) p->Add(&objs[i]);
      for (int i = t * 100; i < (t + 1) * 100; i += 2) p->Remove(&objs[i]);
    });
  }
  // Destroying the jthreads joins them, so the count is final: 400 added less 200 removed leaves
  // 200.
  tasks.clear();
  EXPECT_EQ(p->Count(), 200u);
}

TEST(ProfileDeathTest, MisuseIsFatal) {
  ::qcm::testing::stderrlog::LogToStderr();
  // The statement runs in a child process, so its profile does not stay registered here.
  EXPECT_DEATH(
      {
        NewProfile("test.twice");
        NewProfile("test.twice");
      },
      "profile: NewProfile name already in use: test.twice");
  EXPECT_DEATH(
      {
        int a = 0;
        Profile* p = NewProfile("test.add");
        p->Add(&a);
        p->Add(&a);
      },
      "profile: Add of object already in profile test.add");
}

}  // namespace
}  // namespace qcm::util::profile
