#include "net/rpc/activemap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace qcm::net::rpc {
namespace {

// The map only stores and compares call pointers, so a test stands any
// object in for a call.
std::shared_ptr<Call> FakeCall() {
  // The aliasing constructor shares ownership of the int while exposing its address as a Call
  // pointer. Each fake thus has a unique address and is freed as an int; it must not be
  // dereferenced as a Call.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<Call>(owner, reinterpret_cast<Call*>(owner.get()));
}

TEST(ActiveMap, SameIdCountsOnceAndRemoveNeedsThatCall) {
  ActiveMap m;
  auto first = FakeCall(), second = FakeCall();
  m.add(7, first);
  m.add(7, second);
  EXPECT_EQ(m.count(), 1);
  EXPECT_EQ(m.lookup(7), second);  // the newer call
  // The first call was replaced, so its removal is refused and the count stays at 1.
  EXPECT_FALSE(m.remove(7, first.get()));
  EXPECT_FALSE(m.remove(8, second.get()));
  EXPECT_EQ(m.count(), 1);
  EXPECT_TRUE(m.remove(7, second.get()));
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.lookup(7), nullptr);
  EXPECT_FALSE(m.remove(7, second.get()));
}

// 5 and 106 fall in shard 5 and come out together between shard 0's 101
// and shard 6's 6.
TEST(ActiveMap, MoveOutGoesShardByShard) {
  ActiveMap m;
  const uint64_t ids[] = {106, 6, 5, 101};
  // Maps each pointer back to its id, because moveOut returns the calls without their ids. The
  // keep vector holds the fakes so that their addresses stay distinct.
  std::map<const Call*, uint64_t> by_call;
  std::vector<std::shared_ptr<Call>> keep;
  for (uint64_t id : ids) {
    keep.push_back(FakeCall());
    by_call[keep.back().get()] = id;
    m.add(id, keep.back());
  }
  std::vector<std::shared_ptr<Call>> out = m.moveOut();
  ASSERT_EQ(out.size(), 4u);
  std::vector<uint64_t> got;
  for (auto& c : out) got.push_back(by_call[c.get()]);
  EXPECT_EQ(got[0], 101u);
  // The order within a shard is that of an unordered_map, so both orders are accepted.
  EXPECT_TRUE((got[1] == 5 && got[2] == 106) || (got[1] == 106 && got[2] == 5));
  EXPECT_EQ(got[3], 6u);
  EXPECT_EQ(m.count(), 0);
  EXPECT_TRUE(m.moveOut().empty());
}

TEST(ActiveMap, ConcurrentAddRemoveLookupKeepCount) {
  ActiveMap m;
  constexpr int kThreads = 8, kPer = 500;
  std::vector<std::thread> ths;
  for (int t = 0; t < kThreads; ++t) {
    ths.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // Each thread has its own range of ids, for example 500 to 999 for thread 1, so no thread
        // replaces or removes another's call.
        const uint64_t id = static_cast<uint64_t>(t * kPer + i);
        auto c = FakeCall();
        m.add(id, c);
        EXPECT_EQ(m.lookup(id), c);
        if (i % 2 == 0) {
          EXPECT_TRUE(m.remove(id, c.get()));
        }
      }
    });
  }
  for (auto& th : ths) th.join();
  // 8 threads add 500 calls each and remove the even-numbered half: 4000 minus 2000 leaves 2000.
  // The joins come first, so every count update has been made.
  EXPECT_EQ(m.count(), kThreads * kPer / 2);
  EXPECT_EQ(m.moveOut().size(), static_cast<size_t>(kThreads * kPer / 2));
  EXPECT_EQ(m.count(), 0);
}

}  // namespace
}  // namespace qcm::net::rpc
