#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "util/sync/channel.h"
#include "util/sync/task_group.h"

namespace qcm {
namespace {

TEST(ChannelTest, SendWaitsForReceiverAndKeepsOrder) {
  Channel<int> ch;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(ch.Send(i));
      sent = i + 1;
    }
    ch.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 0);  // unbuffered: nothing taken yet
  int expect = 0;
  while (auto v = ch.Receive()) EXPECT_EQ(*v, expect++);
  EXPECT_EQ(expect, 100);
  producer.join();
}

TEST(ChannelTest, CloseWakesBlockedSender) {
  Channel<int> ch;
  std::thread producer([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  producer.join();
  EXPECT_FALSE(ch.Receive().has_value());
}

// An offer succeeds only while a receiver waits, and never blocks.
TEST(ChannelTest, TrySendReachesOnlyWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits: dropped
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(TaskGroupTest, WaitReturnsFirstErrorAndStopsOthers) {
  TaskGroup g;
  g.Go([](std::stop_token) { return Status::New("first"); });
  g.Go([](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return OkStatus();
  });
  EXPECT_EQ(g.Wait().Text(), "first");
}

}  // namespace
}  // namespace qcm
