#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "util/sync/channel.h"
#include "util/sync/per_thread.h"
#include "util/sync/spinlock.h"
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

// A stop request ends a blocked Send (its value withdrawn, never received)
// and a blocked Receive; a request made before the call ends it at once.
TEST(ChannelTest, StopEndsBlockedSendAndReceive) {
  struct Case {
    const char* name;
    bool send;
    bool stop_first;
  };
  for (const Case& c : {Case{"send", true, false}, Case{"receive", false, false},
                        Case{"send, stopped before", true, true},
                        Case{"receive, stopped before", false, true}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch;
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    std::atomic<bool> done{false};
    std::thread t([&] {
      if (c.send) {
        EXPECT_FALSE(ch.Send(7, stop.get_token()));
      } else {
        EXPECT_FALSE(ch.Receive(stop.get_token()).has_value());
      }
      done = true;
    });
    if (!c.stop_first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(done.load());
      stop.request_stop();
    }
    t.join();
    // Nothing is left in the channel: a later hand-off is the next one.
    std::thread sender([&] { EXPECT_TRUE(ch.Send(8)); });
    EXPECT_EQ(ch.Receive(), 8);
    sender.join();
  }
}

// Several senders and receivers: every value is received exactly once, and
// each Send returns true only for a value that was taken.
TEST(ChannelTest, ManySendersAndReceiversLoseNothing) {
  Channel<int> ch;
  constexpr int kSenders = 4, kPerSender = 500, kReceivers = 3;
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Receive()) ++seen[static_cast<size_t>(*v)];
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i)
        EXPECT_TRUE(ch.Send(s * kPerSender + i));
    });
  }
  for (std::thread& t : senders) t.join();
  ch.Close();
  for (std::thread& t : receivers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

// A batch goes over with one wait: the sender returns once the last value
// was taken, the receiver gets the values in order, one at a time or all at
// once; a batch closed half-taken loses only what was not taken.
TEST(ChannelTest, SendAllHandsABatchInOrder) {
  Channel<int> ch;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    std::deque<int> batch = {1, 2, 3, 4};
    EXPECT_TRUE(ch.SendAll(batch));
    EXPECT_TRUE(batch.empty());
    returned = true;
    std::deque<int> second = {5, 6};
    EXPECT_TRUE(ch.SendAll(second));
    std::deque<int> third = {7, 8, 9};
    EXPECT_FALSE(ch.SendAll(third));  // closed after one was taken
  });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // the batch's last value is not taken yet
  EXPECT_EQ(ch.Receive(), 4);
  std::deque<int> got;
  ASSERT_TRUE(ch.ReceiveAll(got));  // a batch goes in whole
  EXPECT_EQ(got, (std::deque<int>{5, 6}));
  EXPECT_EQ(ch.Receive(), 7);
  ch.Close();
  sender.join();
  EXPECT_FALSE(ch.Receive().has_value());  // 8 and 9 were withdrawn
}

// Put leaves a batch without waiting: the next Put waits only for the one
// before to be taken, AwaitTaken for the last; what was put before Close is
// still received.
TEST(ChannelTest, PutLeavesABatchAndWaitsOnlyForTheOneBefore) {
  Channel<int> ch;
  std::deque<int> first = {1, 2};
  ASSERT_TRUE(ch.Put(first));  // no receiver yet: it does not wait
  EXPECT_TRUE(first.empty());
  std::atomic<int> stage{0};
  std::thread sender([&] {
    std::deque<int> second = {3};
    EXPECT_TRUE(ch.Put(second));  // waits for 1 and 2 to be taken
    stage = 1;
    EXPECT_TRUE(ch.AwaitTaken());
    stage = 2;
    std::deque<int> third = {4, 5};
    EXPECT_TRUE(ch.Put(third));
    ch.Close();
  });
  EXPECT_EQ(ch.Receive(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 0);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  sender.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(ch.Receive(), 4);  // put before Close
  EXPECT_EQ(ch.Receive(), 5);
  EXPECT_FALSE(ch.Receive().has_value());
  std::deque<int> late = {6};
  EXPECT_FALSE(ch.Put(late));
  EXPECT_TRUE(late.empty());
}

// Each thread has its own value for an object; another object, or a new
// one in the place of a destroyed one, starts fresh.
TEST(PerThreadTest, ValuesBelongToThreadAndObject) {
  auto a = std::make_unique<PerThread<int>>();
  PerThread<int> b;
  a->Get() = 1;
  std::thread([&] {
    EXPECT_EQ(a->Get(), 0);
    a->Get() = 2;
  }).join();
  EXPECT_EQ(a->Get(), 1);
  EXPECT_EQ(b.Get(), 0);  // the thread turned to b: a's value is gone
  b.Get() = 3;
  EXPECT_EQ(a->Get(), 0);
  a.reset();
  auto c = std::make_unique<PerThread<int>>();
  EXPECT_EQ(c->Get(), 0);
}

// Plain (non-atomic) updates under the lock from several threads: a lost
// update shows in the total, and ThreadSanitizer reports a lock that does
// not order them.
TEST(SpinLockTest, SerialisesPlainUpdates) {
  SpinLock mu;
  int64_t total = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          SpinLockHolder l(&mu);
          total += 1;
        }
      });
    }
  }
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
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
