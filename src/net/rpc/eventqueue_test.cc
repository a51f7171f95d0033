/*
 * Exercises the client event queue through its public calls: events are pushed, popped and cleared
 * while the tests check their order, the reuse of storage and who frees an event's packet. The
 * packet tests count what a BufferPool lists after each step, so a freed packet shows up as one
 * more message there. Two tests split pushing and popping between threads, and the last covers a
 * queue of protobuf messages in which a null pointer is an ordinary element.
 */
#include "net/rpc/eventqueue.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "google/protobuf/wrappers.pb.h"
#include "gtest/gtest.h"
#include "net/rpc/message.h"

namespace qcm::net::rpc {
namespace {

// With a pool the event carries a packet from it; without one there is no packet for the queue to
// free.
std::unique_ptr<clientEvent> Event(clientEventKind kind, BufferPool* pool = nullptr) {
  auto ev = std::make_unique<clientEvent>();
  ev->kind = kind;
  if (pool != nullptr) ev->read_req.msg = pool->msgalloc(100);
  return ev;
}

// Pops `q` dry (it must hold `n` events) and gives their kinds.
std::vector<clientEventKind> PopKinds(eventQueue& q, int n) {
  std::vector<clientEventKind> out;
  for (int i = 0; i < n; ++i) out.push_back(q.pop()->kind);
  return out;
}

constexpr clientEventKind kResp = clientEventKind::kResponse;
constexpr clientEventKind kErr = clientEventKind::kConnError;
constexpr clientEventKind kResend = clientEventKind::kResend;
constexpr clientEventKind kCancel = clientEventKind::kCancel;

TEST(EventQueue, DrainedQueueKeepsOrderAndReusesItsStorage) {
  eventQueue q;
  for (clientEventKind k : {kResp, kErr, kResend, kCancel}) q.push(Event(k));
  // No later round holds more than two events, so an unchanged capacity at the end shows that
  // popped slots were reused.
  const size_t cap = q.storageCapacity();
  EXPECT_EQ(PopKinds(q, 4), (std::vector<clientEventKind>{kResp, kErr, kResend, kCancel}));
  EXPECT_EQ(q.readIndex(), 0u);
  for (int round = 0; round < 3; ++round) {
    q.push(Event(kCancel));
    q.push(Event(kResend));
    EXPECT_EQ(PopKinds(q, 2), (std::vector<clientEventKind>{kCancel, kResend}));
  }
  EXPECT_EQ(q.storageCapacity(), cap);
}

TEST(EventQueue, FullStorageGivesUpItsConsumedFrontBeforeGrowing) {
  eventQueue q;
  q.push(Event(kResp));
  // Mirrors what is queued so that its size can be compared with the capacity. If the capacity is
  // 6 after the fourth push, two more follow.
  std::vector<clientEventKind> pushed{kResp};
  // Fill a storage of a few entries exactly.
  while (pushed.size() < 4 || pushed.size() < q.storageCapacity()) {
    q.push(Event(kErr));
    pushed.push_back(kErr);
  }
  const size_t cap = q.storageCapacity();
  ASSERT_GE(cap, 2u);
  EXPECT_EQ(q.pop()->kind, kResp);  // the front is consumed, the storage full
  q.push(Event(kCancel));           // compacts into the same storage
  EXPECT_EQ(q.storageCapacity(), cap);
  EXPECT_EQ(q.readIndex(), 0u);
  q.push(Event(kResend));  // no consumed front left: grows
  EXPECT_GT(q.storageCapacity(), cap);
  // Skips the kResp popped above; with four events pushed, three kErr remain ahead of the two late
  // ones.
  std::vector<clientEventKind> want(pushed.begin() + 1, pushed.end());
  want.push_back(kCancel);
  want.push_back(kResend);
  EXPECT_EQ(PopKinds(q, static_cast<int>(want.size())), want);
}

TEST(EventQueue, PopWaitsForAnotherThreadsPush) {
  eventQueue q;
  std::atomic<bool> popped{false};
  clientEventKind got{};
  std::jthread popper([&] {
    got = q.pop()->kind;
    popped.store(true);
  });
  // Holds whether the thread has not started yet or already waits in pop, since no push has
  // happened.
  EXPECT_FALSE(popped.load());  // nothing to pop yet
  q.push(Event(kCancel));
  // got is a plain variable; the join orders the thread's write before the read below.
  popper.join();
  EXPECT_TRUE(popped.load());
  EXPECT_EQ(got, kCancel);
}

TEST(EventQueue, ManyPushersOnePopperSeeEveryEvent) {
  eventQueue q;
  constexpr int kPushers = 4, kEach = 500;
  // Declared after q, so these threads are joined before the queue is destroyed.
  std::vector<std::jthread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&q] {
      for (int i = 0; i < kEach; ++i) q.push(Event(kResend));
    });
  }
  int n = 0;
  for (; n < kPushers * kEach; ++n) ASSERT_EQ(q.pop()->kind, kResend);
  EXPECT_EQ(n, kPushers * kEach);
}

TEST(EventQueue, ClearFreesUnreadPacketsAndLaterPushesFreeTheirs) {
  BufferPool pool;
  {
    eventQueue q(pool);
    q.push(Event(kResp, &pool));
    q.push(Event(kResp, &pool));
    q.push(Event(kErr));  // no packet
    std::unique_ptr<clientEvent> popped = q.pop();  // the popper owns this one now
    std::unique_ptr<clientEvent> late = Event(kResp, &pool);
    q.clear();
    // Of three packets, one is held by popped and one by late, so clear can free just the one
    // still queued.
    EXPECT_EQ(pool.messages().size(), 1u);
    q.push(std::move(late));
    // A push after clear frees the event's packet at once, which makes two.
    EXPECT_EQ(pool.messages().size(), 2u);
    EXPECT_EQ(pool.buffers(0).size(), 2u);
    EXPECT_NE(popped->read_req.msg, nullptr);
    q.push(nullptr);  // harmless
  }
  clearEventQueue(nullptr);
}

TEST(EventQueue, UnreadPacketsAreFreedWithTheQueue) {
  BufferPool pool;
  {
    eventQueue q(pool);
    q.push(Event(kResp, &pool));
  }
  EXPECT_EQ(pool.messages().size(), 1u);
}

TEST(EventQueue, LegacyStreamQueuePopsTheEndMarkerInOrder) {
  protoMessageQueue q;
  auto value = [](int v) {
    auto m = std::make_unique<google::protobuf::Int32Value>();
    m->set_value(v);
    return m;
  };
  q.push(value(1));
  // The null is queued between two values, so the null pop below is an element and not a sign of
  // an empty queue.
  q.push(nullptr);
  q.push(value(2));
  auto first = q.pop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<google::protobuf::Int32Value&>(*first).value(), 1);
  EXPECT_EQ(q.pop(), nullptr);
  auto third = q.pop();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(static_cast<google::protobuf::Int32Value&>(*third).value(), 2);
}

}  // namespace
}  // namespace qcm::net::rpc
