/*
 * Drives the rings, the buffer pool and the message text form through their edges: sizes at class
 * borders, full and empty rings, shared storage, quarter-sized bleeds and exact log text. Ring
 * counts are compared exactly, so the tests work on the fixture's pool, on one made per table row,
 * or on a bare ring. Only the last test uses the process-wide Pool(), and it does so in a child
 * process because the bleeder it starts is never stopped. The two threaded tests join their
 * threads before they judge the final counts.
 */
#include "net/rpc/message.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "gtest/gtest.h"
#include "net/rpc/flags.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::base::logsink::Severity;

// gtest builds a new fixture object for each test, so `pool_` starts with empty rings every time,
// while the flag and log setup is process-wide and done once.
class BufferPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest calls this function again when the suite is repeated in one process; the flag keeps
    // the registration to a single run.
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"message_test"});
      ::qcm::base::log::RegisterLog();
    });
  }
  void SetUp() override { ::qcm::base::korvane::SetStartupStateForTest(1); }
  // Two tests raise `v` to capture log lines. The flag belongs to the process, so without this
  // reset later tests would run at that verbosity too.
  void TearDown() override { ASSERT_TRUE(::qcm::base::flag::Set("v", "0").ok()); }

  // Fills class `cls` of `pool` with `n` fresh buffers.
  static void Fill(BufferPool& pool, int cls, int n) {
    // Goes through buffree, so the ring is chosen from the capacity. Buffers beyond 300 would be
    // dropped silently, which is why callers check the ring size or stay within the limit.
    for (int i = 0; i < n; ++i) {
      Buffer b = Buffer::New(BufferClassCapacity(cls), 0);
      pool.buffree(b);
    }
  }

  BufferPool pool_;
};

// The rows sit on both sides of class borders. For 1025, bit_width(1024) is 11, less 10 gives
// class 1 and 2048 bytes; 1024 itself stays in class 0. One byte above 4 MiB there is no class, so
// the capacity equals the request and the freed buffer enters no ring.
TEST_F(BufferPoolTest, AllocationTakesTheFirstClassThatFitsAndPoolsOnlyClassCapacities) {
  struct Case {
    size_t n;
    size_t cap;
    int ring;  // the class ring a freed buffer returns to; -1 none
  } cases[] = {
      {0, 1024, 0},           {1, 1024, 0},           {1024, 1024, 0},
      {1025, 2048, 1},        {65536, 65536, 6},      {65537, 131072, 7},
      {4194304, 4194304, 12}, {4194305, 4194305, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Buffer b = pool_.bufalloc(c.n);
    EXPECT_EQ(b.len, c.n);
    EXPECT_EQ(b.cap, c.cap);
    ASSERT_FALSE(b.absent());
    pool_.buffree(b);
    EXPECT_TRUE(b.absent());
    uint64_t pooled = 0;
    // Summing over the rings also catches a buffer filed under the wrong class, which a look at
    // the expected ring alone would miss.
    for (int i = 0; i < kBufferClasses; ++i) pooled += pool_.buffers(i).size();
    EXPECT_EQ(pooled, c.ring < 0 ? 0u : 1u);
    if (c.ring >= 0) {
      EXPECT_EQ(pool_.buffers(c.ring).size(), 1u);
      Buffer again = pool_.bufalloc(c.n);  // empties the ring for the next row
      EXPECT_EQ(pool_.buffers(c.ring).size(), 0u);
    }
  }
}

TEST_F(BufferPoolTest, FreedKilobyteBufferServesASmallerRequest) {
  Buffer b = pool_.bufalloc(1024);
  const char* storage = b.data();
  std::memset(b.data(), 'x', b.len);
  pool_.buffree(b);
  Buffer c = pool_.bufalloc(700);
  // The same address proves reuse: 700 rounds up to class 0, whose ring holds the freed 1024-byte
  // buffer. Only the length changes, from 1024 to 700.
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c.len, 700u);
  EXPECT_EQ(c.cap, 1024u);
  EXPECT_EQ(pool_.buffers(0).size(), 0u);
}

TEST_F(BufferPoolTest, FreeIntoAFullRingDropsTheBuffer) {
  Fill(pool_, 0, 300);
  ASSERT_EQ(pool_.buffers(0).size(), 300u);
  Buffer extra = Buffer::New(1024, 10);
  // A weak_ptr does not add to use_count, so buffree still sees a sole holder and really tries the
  // ring. A second shared_ptr here would make it skip the push and the full ring would go
  // untested.
  std::weak_ptr<char[]> watch = extra.storage;
  pool_.buffree(extra);
  EXPECT_TRUE(extra.absent());
  EXPECT_EQ(pool_.buffers(0).size(), 300u);
  EXPECT_TRUE(watch.expired()) << "the 301st buffer was kept somewhere";
}

TEST_F(BufferPoolTest, BufferStillHeldByAWriterIsNotReused) {
  Buffer b = pool_.bufalloc(1000);
  std::memcpy(b.data(), "packet", 6);
  // Raises use_count to 2. That keeps buffree from pooling the storage and keeps `bytes` readable
  // after `b` has let go.
  std::shared_ptr<const void> writer_hold = b.storage;  // a write in progress
  const char* bytes = b.data();
  pool_.buffree(b);
  EXPECT_TRUE(b.absent());
  EXPECT_EQ(pool_.buffers(0).size(), 0u);
  Buffer next = pool_.bufalloc(1000);
  // The old storage is still alive, so new storage cannot share its address. Zeroing the new
  // buffer then shows that the held packet is not overwritten.
  EXPECT_NE(next.data(), bytes);
  std::memset(next.data(), 0, next.len);
  EXPECT_EQ(std::string(bytes, 6), "packet");
}

// The quarter is rounded down: 225 / 4 = 56 leaves 169, and 169 / 4 = 42 leaves 127. With 3
// entries the quarter is 0, so bleeding alone never empties a ring.
TEST_F(BufferPoolTest, BleedDropsAQuarterOfEveryRing) {
  struct Case {
    int held;
    int after;
  } cases[] = {{300, 225}, {225, 169}, {169, 127}, {127, 96}, {4, 3}, {3, 3}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    BufferPool pool;
    Fill(pool, 0, c.held);
    // At 300 held this requests 300 x 4 MiB = 1200 MiB. Buffer::New leaves the contents unset, and
    // the test never writes to them.
    Fill(pool, 12, c.held);
    for (int i = 0; i < c.held; ++i) {
      // Made directly rather than with msgalloc, which would take back the record just freed and
      // keep the ring at one entry. The record's buffers are absent, so freeing it adds nothing to
      // the buffer rings.
      MessagePtr m = std::make_unique<message>();
      pool.msgfree(m);
    }
    pool.bleed();
    EXPECT_EQ(pool.buffers(0).size(), static_cast<uint64_t>(c.after));
    EXPECT_EQ(pool.buffers(12).size(), static_cast<uint64_t>(c.after));
    EXPECT_EQ(pool.messages().size(), static_cast<uint64_t>(c.after));
  }
}

TEST_F(BufferPoolTest, BleedThenRefillKeepsTheOldestOutFirst) {
  Ring<int> r;
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(r.push(i));
  r.bleed();  // drops 1 and 2
  // Six entries remain after the bleed, and 9 to 302 adds 294, which makes exactly 300. The write
  // counter passes the slot count on the way: 301 and 302 land in slots 0 and 1, which the bleed
  // vacated.
  for (int i = 9; i <= 300 + 2; ++i) {
    int v = i;
    ASSERT_TRUE(r.push(v)) << i;
  }
  int refused = 999;
  EXPECT_FALSE(r.push(refused));
  EXPECT_EQ(refused, 999);  // left with the caller
  int out = 0;
  ASSERT_TRUE(r.pop(out));
  EXPECT_EQ(out, 3);
}

TEST_F(BufferPoolTest, MsgfreeClearsTheRecordAndIgnoresAFreedReference) {
  MessagePtr m = pool_.msgalloc(100);
  message* record = m.get();
  // 3000 bytes belong to class 2 (4096) and the 100-byte `buf` to class 0, so the two freed
  // buffers can be told apart by ring.
  m->zbuf = pool_.bufalloc(3000);
  m->hdr = std::string_view(m->buf.data(), 10);
  m->pay = std::string_view(m->buf.data() + 10, 20);
  m->delegation_token = m->pay;
  m->checksum = m->is_signed = m->encrypted = m->privacy_boosted = true;
  m->wire_security_level = ::security_pelra_l2::INTEGRITY_AND_PRIVACY;
  m->hd.PayLen = 5;
  m->hd.KeepCopy("abc");
  pool_.msgfree(m);
  EXPECT_EQ(m, nullptr);
  pool_.msgfree(m);  // harmless
  EXPECT_EQ(pool_.messages().size(), 1u);
  EXPECT_EQ(pool_.buffers(0).size(), 1u);  // buf
  EXPECT_EQ(pool_.buffers(2).size(), 1u);  // zbuf

  MessagePtr again = pool_.msgalloc(50);
  // The same address shows that this is the recycled record, so the checks below test the clearing
  // in msgfree and not the defaults of a new object.
  ASSERT_EQ(again.get(), record);
  EXPECT_EQ(again->buf.len, 50u);
  EXPECT_TRUE(again->zbuf.absent());
  // Checks the pointer, not just emptiness: an empty view could still point into a buffer that has
  // gone back to the pool.
  EXPECT_EQ(again->hdr.data(), nullptr);
  EXPECT_EQ(again->pay.data(), nullptr);
  EXPECT_EQ(again->delegation_token.data(), nullptr);
  EXPECT_FALSE(again->checksum || again->is_signed || again->encrypted ||
               again->privacy_boosted);
  EXPECT_EQ(again->wire_security_level, ::security_pelra_l2::SECURITY_NONE);
  EXPECT_EQ(again->hd.PayLen, 0);
  EXPECT_EQ(again->hd.owned, nullptr);
}

TEST_F(BufferPoolTest, BufreallocKeepsTheBytesInUse) {
  struct Case {
    size_t len;
    size_t n;
    size_t cap;
  } cases[] = {
      {600, 3000, 4096},  // grows
      {600, 700, 1024},   // already fits: a buffer of the same class
      {1500, 100, 2048},  // asking for less than is in use keeps it all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    BufferPool pool;
    MessagePtr m = pool.msgalloc(c.len);
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a copy that
    // is shifted or cut short shows up.
    for (size_t i = 0; i < c.len; ++i) m->buf.data()[i] = static_cast<char>(i * 7);
    pool.bufrealloc(*m, c.n);
    EXPECT_EQ(m->buf.len, c.len);
    EXPECT_EQ(m->buf.cap, c.cap);
    for (size_t i = 0; i < c.len; ++i) {
      ASSERT_EQ(m->buf.data()[i], static_cast<char>(i * 7)) << i;
    }
    // bufrealloc takes the new buffer before it frees the old one. Even when both are of one
    // class, as with 600 and 700, the old buffer cannot serve the request and ends up in the ring.
    EXPECT_EQ(pool.buffers(BufferClassFor(c.len)).size(), 1u);  // the old buffer went back
  }
}

TEST_F(BufferPoolTest, ReadBufferIsWholeOnlyWhenThePoolHoldsOne) {
  constexpr size_t kFirst = 64 * 1024;
  constexpr size_t kPacket = 1 << 20;
  struct Case {
    const char* name;
    size_t pooled;  // capacity of a free buffer put in the pool first (0: none)
    size_t n;
    size_t cap;
    size_t left;  // buffers left in the packet's class ring
  } cases[] = {
      // Nothing free: only the first read's size is allocated on the
      // peer's word.
      {"empty pool", 0, kPacket, kFirst, 0},
      {"free buffer of the class", kPacket, kPacket, kPacket, 0},
      {"free buffer of the class, packet in between", kPacket, kPacket - 100, kPacket, 0},
      {"small packet", 0, 3000, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    if (c.pooled > 0) {
      Buffer b = Buffer::New(c.pooled, 7);
      // Pushed straight into the ring with length 7, so the zero length expected below must come
      // from msgallocForRead resetting it.
      ASSERT_TRUE(pool.buffers(BufferClassOf(c.pooled)).push(b));
    }
    MessagePtr m = pool.msgallocForRead(c.n, kFirst);
    EXPECT_EQ(m->buf.len, 0u);
    EXPECT_EQ(m->buf.cap, c.cap);
    EXPECT_EQ(pool.buffers(BufferClassFor(c.n)).size(), c.left);
    pool.msgfree(m);
  }
}

TEST_F(BufferPoolTest, ForeignCapacityInARingIsDroppedAndLogged) {
  // Level 1 lets the BUG line through but not the level 3 allocation traces, so the exact list
  // below holds one entry.
  ASSERT_TRUE(::qcm::base::flag::Set("v", "1").ok());
  ::qcm::testing::logrecorder::LogRecorder rec;
  Buffer small = Buffer::New(1024, 0);
  // Bypasses buffree, which would file this buffer in ring 0 by its capacity. A request for 2000
  // bytes looks in ring 1, finds 1024 where 2048 is needed, drops it and makes new storage.
  ASSERT_TRUE(pool_.buffers(1).push(small));
  Buffer b = pool_.bufalloc(2000);
  EXPECT_EQ(b.cap, 2048u);
  EXPECT_EQ(pool_.buffers(1).size(), 0u);
  EXPECT_EQ(rec.Texts(Severity::kInfo),
            std::vector<std::string>{"BUG: found buf size 1024 in buffer cache for size 2048"});
}

TEST_F(BufferPoolTest, VerbosityThreeTracesAllocationAndFree) {
  ASSERT_TRUE(::qcm::base::flag::Set("v", "3").ok());
  ::qcm::testing::logrecorder::LogRecorder rec;
  MessagePtr m = pool_.msgalloc(10);
  // The text contains addresses, so it is taken while the record is live. msgfree logs before it
  // clears anything and therefore prints the same text.
  const std::string text = m->String();
  pool_.msgfree(m);
  Buffer b = pool_.bufalloc(5);
  EXPECT_EQ(rec.Texts(Severity::kInfo),
            (std::vector<std::string>{"bufalloc(10): new 1024", "msgalloc(10) = " + text,
                                      "msgfree(" + text + ")", "bufalloc(5): reuse 1024"}));
}

TEST_F(BufferPoolTest, TextFormShowsBuffersViewsAndFlags) {
  message m;
  EXPECT_EQ(m.String(),
            fmt::Sprintf("message(%#x){buf(nil),zbuf(nil),hdr(nil),pay(nil),tok(nil),"
                         "checksum=false,signed=false,encrypted=false,"
                         "wireSecurityLevel=SECURITY_NONE,boosted=false,"
                         "hd={Pay:(0 bytes) PayLen:0 WirePayLen:0 WireLen:0}}",
                         reinterpret_cast<uintptr_t>(&m)));
  m.buf = Buffer::New(1024, 30);
  // Zero capacity still has storage, so it prints as (0,0,0), unlike an absent buffer's (nil).
  m.zbuf = Buffer::New(0, 0);
  // A view into `buf` shows the capacity left from its start: 1024 - 12 = 1012. `pay` below points
  // outside both buffers, so its own size, 2, stands in as the capacity.
  m.hdr = std::string_view(m.buf.data() + 12, 8);
  m.pay = std::string_view("xy");
  m.is_signed = true;
  m.wire_security_level = static_cast<::security_pelra_l2::SecurityLevel>(7);
  m.hd.Pay = std::string_view("pw", 2);  // never shown
  m.hd.PayLen = 2;
  const uintptr_t buf = reinterpret_cast<uintptr_t>(m.buf.data());
  EXPECT_EQ(m.String(),
            fmt::Sprintf("message(%#x){buf(%#x,30,1024),zbuf(0,0,0),hdr(%#x,8,1012),"
                         "pay(%#x,2,2),tok(nil),checksum=false,signed=true,encrypted=false,"
                         "wireSecurityLevel=7,boosted=false,"
                         "hd={Pay:(2 bytes) PayLen:2 WirePayLen:0 WireLen:0}}",
                         reinterpret_cast<uintptr_t>(&m), buf, buf + 12,
                         reinterpret_cast<uintptr_t>(m.pay.data())));
}

// Pushers and poppers on one ring: every value taken once, none lost.
TEST_F(BufferPoolTest, ConcurrentPushAndPopLoseAndRepeatNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  Ring<int> ring;
  std::atomic<int> refused{0};
  std::atomic<bool> pushing_done{false};
  std::mutex seen_mu;
  std::vector<int> seen;
  std::vector<std::jthread> pushers, poppers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Values run from 1 to 20000 without repeats across the threads, so a duplicate in `seen`
        // can only come from a double pop.
        int v = t * kPerThread + i + 1;
        if (!ring.push(v)) refused.fetch_add(1);
      }
    });
    poppers.emplace_back([&] {
      std::vector<int> mine;
      int v = 0;
      // The flag is tested before the size. Once it is set no push can follow, so an empty ring
      // seen after it is final.
      while (!pushing_done.load() || ring.size() > 0) {
        if (ring.pop(v)) mine.push_back(v);
      }
      std::lock_guard<std::mutex> l(seen_mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  std::jthread bleeder([&] {
    while (!pushing_done.load()) ring.bleed();
  });
  // Clearing joins the threads, and the order matters: the flag may be set only after the last
  // push, and the poppers would never end if they were joined before it is set.
  pushers.clear();
  pushing_done.store(true);
  poppers.clear();
  bleeder.join();
  std::set<int> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a value was popped twice";
  // An upper bound and not an equality, because values dropped by the bleeder are counted neither
  // as seen nor as refused.
  EXPECT_LE(seen.size() + static_cast<size_t>(refused.load()),
            static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(ring.size(), 0u);
}

TEST_F(BufferPoolTest, ConcurrentAllocAndFreeOfSharedPools) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        MessagePtr m = pool_.msgalloc(static_cast<size_t>((i * 37 + t) % 9000));
        // The length is 0 at i = 0, t = 0, where `len - 1` would wrap around to a huge index.
        if (m->buf.len > 0) m->buf.data()[m->buf.len - 1] = static_cast<char>(t);
        // Adding 1000 sometimes stays in the class (0 to 1000) and sometimes moves up (888 to
        // 1888, from 1024 to 2048), so both kinds of replacement run under contention.
        if (i % 3 == 0) pool_.bufrealloc(*m, m->buf.len + 1000);
        pool_.msgfree(m);
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 200; ++i) pool_.bleed();
  });
  threads.clear();
  for (int i = 0; i < kBufferClasses; ++i) EXPECT_LE(pool_.buffers(i).size(), kRingSlots);
}

// In a child process: the package's registration makes the process-wide
// pools and starts the drainer, which takes a quarter of a ring each second.
void RegisterAndWatchTheDrainer() {
  RegisterRpc();
  // A bleed drops a rounded-down quarter, so fewer than 4 entries would never shrink. Eight leave
  // room for a tick during the fill: 6 entries still lose one at the next tick.
  for (int i = 0; i < 8; ++i) {
    Buffer b = Buffer::New(1024, 0);
    Pool().buffree(b);
  }
  const uint64_t filled = Pool().buffers(0).size();  // a tick may fall within
  // Bounded only so that a missing drainer fails rather than hangs.
  for (int i = 0; i < 3000 && Pool().buffers(0).size() == filled; ++i) {
    // 3000 waits of 10 ms allow at least 30 seconds for a tick that is due every second.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool drained = Pool().buffers(0).size() < filled;
  std::fprintf(stderr, "drained=%d\n", drained);
  // Ends the child without running static destructors or exit handlers while the bleeder thread is
  // still alive. stderr is unbuffered, so the line above has already been written for the parent
  // to match.
  std::_Exit(drained ? 0 : 1);
}

TEST(BufferPoolStart, RegistrationStartsTheDrainer) {
  // The exit path starts tasks; a forked copy of a threaded process may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterAndWatchTheDrainer(), ::testing::ExitedWithCode(0), "drained=1");
}

}  // namespace
}  // namespace qcm::net::rpc
