/*
 * Exercises Queue with capacities of 1 to 3, so a few values fill it and senders can block. The
 * tests that start jthreads let them capture the queue by reference, so it is declared before them
 * and outlives their joins.
 */
#include "util/sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qcm {
namespace {

TEST(QueueTest, TrySendOnAFullQueueFailsAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full: dropped, not queued
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.Receive(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(*q.Receive(), 2);
  EXPECT_EQ(*q.Receive(), 4);
}

TEST(QueueTest, CloseWakesBlockedSendersAndReceivers) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Queue<int> empty(1);
  std::atomic<int> sent_result{-1};
  std::atomic<int> received{-1};
  // The outcome does not depend on timing: `full` already holds its one value, so this Send fails
  // whether Close comes before or during its wait.
  std::jthread sender([&] { sent_result = full.Send(2) ? 1 : 0; });
  std::jthread receiver(
      [&] { received = empty.Receive().has_value() ? 1 : 0; });
  // Neither can finish until its queue closes; closing must wake both.
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(sent_result, 0);
  EXPECT_EQ(received, 0);
  // What was queued before Close is still delivered, then nothing.
  EXPECT_EQ(*full.Receive(), 1);
  EXPECT_FALSE(full.Receive().has_value());
  EXPECT_FALSE(full.TrySend(3));
}

TEST(QueueTest, SendBlocksUntilThereIsRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::jthread sender([&] { EXPECT_TRUE(q.Send(2)); });
  EXPECT_EQ(*q.Receive(), 1);
  EXPECT_EQ(*q.Receive(), 2);  // waits for the blocked sender's value
}

TEST(QueueTest, DeadlineAndStopEndAWaitOnAnEmptyQueue) {
  Queue<int> q(1);
  EXPECT_FALSE(q.ReceiveUntil(std::chrono::steady_clock::now()).has_value());
  ASSERT_TRUE(q.TrySend(7));
  EXPECT_EQ(*q.ReceiveUntil(std::chrono::steady_clock::now()),
            7);  // a value beats the deadline
  std::stop_source stop;
  std::jthread receiver(
      [&] { EXPECT_FALSE(q.Receive(stop.get_token()).has_value()); });
  stop.request_stop();
  // Joined before the next TrySend, or the receiver could still find the 1 and return it.
  receiver.join();
  std::jthread sender_stopped([&] {
    ASSERT_TRUE(q.TrySend(1));
    EXPECT_FALSE(q.Send(2, stop.get_token()));  // full and stopped
  });
}

TEST(QueueTest, ManySendersOneReceiverLoseNothing) {
  Queue<int> q(3);
  constexpr int kPerSender = 200;
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(q.Send(1));
      });
    }
    int sum = 0;
    // 4 * 200 = 800 receives match the sends. Stopping more than 3 short, the queue's capacity,
    // would leave a sender blocked and the join at the end of the scope would hang.
    for (int i = 0; i < 4 * kPerSender; ++i) sum += *q.Receive();
    EXPECT_EQ(sum, 4 * kPerSender);
  }
}

}  // namespace
}  // namespace qcm
