/*
 * Drives a channel by hand and checks what it does to its connections, its balancer and its
 * counts. The fixture builds channels whose dialers do not run, so a test fetches a connection by
 * address, marks it up, then ducks, drains or closes it. Closing may start a redial on a
 * background task, which is why replacements are awaited by polling rather than read at once. The
 * round-robin double records the events it receives, and the fake clock moves only when a test
 * moves it. A test that makes a channel also closes it and checks that Close succeeds.
 */
#include "net/rpc/clientconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "google/protobuf/duration.pb.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/eventqueue.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testchannel/testchannel.h"

namespace qcm::net::rpc {
namespace {

using namespace std::chrono_literals;
using testchannel::RoundRobin;
using ::testing::ElementsAre;

// The text of a status without the "RPC::CODE: " prefix; empty for OK.
std::string msg(const Status& s) {
  // The search is for a colon followed by a space, so the double colon inside the prefix does not
  // match: "RPC::UNREACHABLE: reset" gives "reset".
  if (s.ok()) return "";
  std::string t = s.Text();
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

// Waits (without a time limit of its own) until `cond` holds.
template <typename F>
void eventually(F cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// Whether `nc` has closed (its read lock is given back when it is open).
bool closed(netAddrConn& nc) {
  // rLock returns a value when it refuses the lock and nothing when it grants it, so only the
  // granted case has a lock to give back.
  if (nc.rLock().has_value()) return true;
  nc.rUnlock();
  return false;
}

Status unreachable(std::string_view text) {
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                              std::string(text));
}

class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRpc(); }

  // A channel over `addrs` whose connections are never dialed; the test
  // brings them up by hand. Its clock is `now_`.
  std::shared_ptr<ClientConn> channel(std::vector<netAddr> addrs,
                                      bool ignoreLameduck = false) {
    ClientConnOptions o;
    o.target = "svc";
    o.balancer = rr_;
    o.ignoreLameduck = ignoreLameduck;
    o.startDialers = false;
    // The closure reads now_ at each call through the fixture, so storing a new time moves the
    // clock of a channel that already exists. The fixture has to outlive the channel for the same
    // reason.
    o.now = [this] {
      return std::chrono::steady_clock::time_point(now_.load());
    };
    return testchannel::NewStaticChannel(std::move(o), addrs);
  }

  std::shared_ptr<netAddrConn> connect(ClientConn& cc, const netAddr& a) {
    // The lookup makes the connection if the address has none. Calling up stands in for the dial
    // that would otherwise have succeeded.
    auto [nc, ok] = cc.netAddrConn(a);
    EXPECT_TRUE(ok);
    cc.up(nc.get());
    return nc;
  }

  // Waits for the redial task to put a new connection on `a`.
  std::shared_ptr<netAddrConn> redialed(ClientConn& cc, const netAddr& a,
                                        const netAddrConn* old) {
    // Comparing with the old pointer is what tells a replacement from the closed connection.
    // Between the two the record may hold no connection at all, so null keeps the wait going too.
    std::shared_ptr<netAddrConn> nc;
    eventually([&] {
      auto info = cc.Info(a);
      nc = info ? info->nc : nullptr;
      return nc != nullptr && nc.get() != old;
    });
    return nc;
  }

  std::shared_ptr<RoundRobin> rr_ = std::make_shared<RoundRobin>();
  std::atomic<std::chrono::steady_clock::duration> now_{
      std::chrono::hours(1000)};
};

// Delays and timeouts are drawn at random, so each is sampled 50 times against a range. One retry
// gives 100 ms to 130 ms, and 21 and 40 retries share the range 12 s to 20 s, which shows the cap.
// The server's figure counts whole seconds: 30 s plus 900,000,000 ns is 30 s, a negative value
// becomes zero and a huge one becomes one hour.
TEST_F(ChannelTest, BackoffTables) {
  struct Case {
    int retries;
    std::chrono::nanoseconds lo, hi;
  } delays[] = {
      {0, 0s, 0s},    {1, 100ms, 130ms}, {10, 827ms, 1379ms},
      {21, 12s, 20s}, {40, 12s, 20s},
  };
  for (const Case& c : delays) {
    SCOPED_TRACE(c.retries);
    for (int i = 0; i < 50; ++i) {
      const auto d = redialDelay(c.retries);
      EXPECT_GE(d, c.lo);
      EXPECT_LE(d, c.hi);
    }
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_GE(handshakeTimeout(1), 180s);
    EXPECT_LE(handshakeTimeout(1), 234s);
    EXPECT_LE(handshakeTimeout(50), 300s);
  }
  struct Server {
    std::optional<int64_t> seconds;
    int32_t nanos;
    std::optional<std::chrono::nanoseconds> want;
  } server[] = {
      {30, 900'000'000, 30s},
      {-5, 0, 0s},
      {int64_t{1} << 62, 0, std::chrono::hours(1)},
      {std::nullopt, 0, std::nullopt},
  };
  for (const Server& s : server) {
    ::RPC_ConnectionFailureStatus st;
    // Without seconds the backoff submessage is never created, and the expected result is then no
    // value, which differs from a back-off of zero.
    if (s.seconds) {
      st.mutable_backoff()->set_seconds(*s.seconds);
      st.mutable_backoff()->set_nanos(s.nanos);
    }
    EXPECT_EQ(connectionFailureBackoff(st), s.want);
  }
}

TEST_F(ChannelTest, FirstDialHasNoDelayAndRedialsBackOff) {
  auto cc = channel({"a"});
  auto [nc, ok] = cc->netAddrConn("a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(nc->delay(), 0s);
  EXPECT_GE(nc->timeout(), 180s);
  EXPECT_LE(nc->timeout(), 234s);
  // A second lookup must hand back the same object, or two callers would hold different
  // connections to one address.
  EXPECT_EQ(cc->netAddrConn("a").first, nc) << "one connection per address";
  nc->close(unreachable("refused"));
  EXPECT_TRUE(nc->mayRedial());
  auto next = redialed(*cc, "a", nc.get());
  EXPECT_GE(next->delay(), 100ms);
  EXPECT_LE(next->delay(), 130ms);
  EXPECT_THAT(cc->TraceLines().back(),
              ::testing::HasSubstr("(attempt number 2)"));
  ASSERT_TRUE(cc->Close().ok());
}

// A connection that keeps going down is redialed each time on a task of its
// own; ended tasks are joined as later ones start instead of piling up.
TEST_F(ChannelTest, EndedRedialTasksAreNotKept) {
  auto cc = channel({"a"});
  auto nc = connect(*cc, "a");
  for (int i = 0; i < 30; ++i) {
    nc->close(unreachable("gone"));
    nc = redialed(*cc, "a", nc.get());
    cc->up(nc.get());
  }
  // After 30 rounds a channel that kept its ended tasks would hold about 30. Two leaves room for a
  // task that has done its work but has not been joined yet.
  EXPECT_LE(cc->BackgroundTasks(), 2u);
  ASSERT_TRUE(cc->Close().ok());
}

// The delay of the next connection shows which rule was applied. A server back-off is taken
// without jitter, hence equal bounds. A long-lived connection clears the retry count, so its
// successor waits 0 s like a first dial, while after 100 s the count stands at one and gives 100
// ms to 130 ms.
TEST_F(ChannelTest, ServerBackoffAndRetryReset) {
  struct Case {
    const char* name;
    std::chrono::seconds aliveFor;
    bool serverBackoff;
    std::chrono::nanoseconds lo, hi;
  } cases[] = {
      {"server back-off of 30.9 s waits exactly 30 s", 0s, true, 30s, 30s},
      {"dead 400 s after the dial was due: count reset", 400s, false, 0s, 0s},
      {"dead after 100 s: count goes on", 100s, false, 100ms, 130ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = channel({"a"});
    auto nc = connect(*cc, "a");
    if (c.serverBackoff) {
      ::RPC_ConnectionFailureStatus st;
      st.mutable_backoff()->set_seconds(30);
      st.mutable_backoff()->set_nanos(900'000'000);
      cc->setConnectionFailureStatus("a", true, st);
    }
    // The clock is never set back between cases. This does no harm because each case has its own
    // channel and only the time elapsed since its dial counts.
    now_.store(now_.load() + c.aliveFor);
    nc->close(unreachable("gone"));
    auto next = redialed(*cc, "a", nc.get());
    EXPECT_GE(next->delay(), c.lo);
    EXPECT_LE(next->delay(), c.hi);
    EXPECT_FALSE(cc->Info("a")->isConnectionFailureStatus) << "used once";
    ASSERT_TRUE(cc->Close().ok());
  }
}

TEST_F(ChannelTest, RedialPermission) {
  struct Case {
    const char* name;
    bool drain;
    Status st;
    bool want;
  } cases[] = {
      {"unreachable redials", false, unreachable("x"), true},
      {"non-localized status does not", false,
       rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kClientError,
                            "bad"),
       false},
      {"OK counts as none", false, Status(), false},
      {"draining never redials", true, unreachable("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = channel({"a"});
    auto nc = connect(*cc, "a");
    auto call = std::make_shared<Call>();
    call->id = 7;
    // Without an active call drain would close the connection itself, with its own status, and the
    // close below would no longer decide the outcome.
    nc->active.add(7, call);  // keeps a draining connection open
    if (c.drain) nc->drain();
    nc->close(c.st);
    EXPECT_EQ(nc->mayRedial(), c.want);
    EXPECT_EQ(cc->Info("a")->mayRedial, c.want);
    // A refused redial must also leave the retry count at zero, so that a later dial starts
    // afresh.
    if (!c.want) {
      EXPECT_EQ(cc->Info("a")->retries, 0);
    }
    ASSERT_TRUE(cc->Close().ok());
  }
}

TEST_F(ChannelTest, DrainClosesAfterTheLastCall) {
  auto cc = channel({"a"});
  // Idle: closes at once.
  auto idle = connect(*cc, "a");
  idle->drain();
  // The connection reads as closed a moment before the channel lets go of
  // it: wait for both, or the next lookup may still hand out the old one.
  eventually([&] {
    auto info = cc->Info("a");
    return closed(*idle) && (!info || info->nc != idle);
  });
  EXPECT_EQ(msg(idle->finalStatus()), "RPC Client is closing");
  EXPECT_FALSE(idle->mayRedial());
  // Busy: open until its last call is removed.
  auto busy = cc->netAddrConn("a").first;
  ASSERT_NE(busy, idle);
  auto c1 = std::make_shared<Call>(), c2 = std::make_shared<Call>();
  c1->id = 1;
  c2->id = 2;
  busy->active.add(1, c1);
  busy->active.add(2, c2);
  busy->drain();
  // The stranger shares id 1 with c1 but is another object. Removal must compare the call itself,
  // or a stale call could take out a newer one that has the same id.
  Call stranger;
  stranger.id = 1;
  EXPECT_FALSE(busy->removeCall(&stranger)) << "only that very call";
  EXPECT_TRUE(busy->removeCall(c1.get()));
  EXPECT_FALSE(closed(*busy));
  EXPECT_TRUE(busy->removeCall(c2.get()));
  eventually([&] { return closed(*busy); });
  EXPECT_EQ(msg(busy->finalStatus()), "RPC Client is closing");
  ASSERT_TRUE(cc->Close().ok());
}

TEST_F(ChannelTest, CloseSendsConnectionErrorsToActiveCalls) {
  auto cc = channel({"a"});
  auto nc = connect(*cc, "a");
  auto call = std::make_shared<Call>();
  call->id = 3;
  // The queue must be in place before close, which delivers the connection error through it.
  call->event_queue = std::make_unique<eventQueue>();
  nc->active.add(3, call);
  nc->close(unreachable("reset"));
  std::unique_ptr<clientEvent> ev = call->event_queue->pop();
  EXPECT_EQ(ev->kind, clientEventKind::kConnError);
  EXPECT_EQ(msg(ev->status), "reset");
  EXPECT_EQ(ev->nc, nc);
  EXPECT_EQ(nc->ActiveCount(), 0);
  ASSERT_TRUE(cc->Close().ok());
}

TEST_F(ChannelTest, LameDuck) {
  struct Case {
    const char* name;
    bool ignore;
    std::vector<std::string> wantEvents;
    std::string wantHealth;
  } cases[] = {
      {"lame duck is taken out with EnterLameduck",
       false,
       {"Up a", "EnterLameduck a", "ExitLameduck a", "EnterLameduck a",
        "ExitLameduck a"},
       "server is in lame-duck mode"},
      {"ignoreLameduck keeps it offered", true, {"Up a", "Down a", "Up a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh balancer per case keeps the event lists apart. It must be made before the channel,
    // which takes its balancer from rr_.
    rr_ = std::make_shared<RoundRobin>();
    auto cc = channel({"a"}, c.ignore);
    auto nc = connect(*cc, "a");
    // Ducking takes two steps: the connection records its own state and reports whether that
    // changed, then the channel updates the address record and the balancer.
    EXPECT_TRUE(nc->duck(true));
    cc->duck(nc.get(), true);
    EXPECT_EQ(msg(cc->HealthWatcher().CurrentHealth()), c.wantHealth);
    if (!c.ignore) {
      Call failFast;
      failFast.fail_fast = true;
      EXPECT_EQ(msg(cc->get(&failFast).status()), "no connections available");
      // A waiting call stays waiting until the address recovers.
      Call waiter;
      std::atomic<bool> done{false};
      std::jthread t([&] {
        EXPECT_EQ(*cc->get(&waiter), "a");
        done = true;
      });
      // This holds whether or not the thread has reached get yet, so the check does not depend on
      // timing.
      EXPECT_FALSE(done.load());
      cc->duck(nc.get(), false);  // the server left lame duck
      t.join();
      // The waiter's get must be matched by a put, because Close waits for outstanding ones.
      cc->put("a", &waiter);
      // Down while lame duck: the reconnect gets ExitLameduck too.
      cc->duck(nc.get(), true);
      nc->close(unreachable("gone"));
      auto next = redialed(*cc, "a", nc.get());
      cc->up(next.get());
    } else {
      // Going down and coming back is Down and Up.
      nc->close(unreachable("gone"));
      cc->up(redialed(*cc, "a", nc.get()).get());
    }
    EXPECT_EQ(rr_->Events(), c.wantEvents);
    EXPECT_TRUE(cc->HealthWatcher().CurrentHealth().ok());
    ASSERT_TRUE(cc->Close().ok());
  }
}

TEST_F(ChannelTest, CloseIsOnceAndWaitsForEveryPut) {
  auto cc = channel({"a"});
  connect(*cc, "a");
  Call call;
  ASSERT_EQ(*cc->get(&call), "a");
  std::atomic<bool> put{false};
  std::jthread closer([&] {
    EXPECT_TRUE(cc->Close().ok());
    EXPECT_TRUE(put.load()) << "Close returned before the put";
  });
  // A refused lookup is the sign that Close has begun in the other thread. It cannot have
  // finished, since the call taken above is still out.
  eventually([&] { return !cc->netAddrConn("a").second; });
  EXPECT_EQ(msg(cc->get(nullptr).status()), "RPC Client is closing");
  // The flag must be set before the put. Close may return the moment the put arrives, and the
  // closer thread reads the flag right after.
  put = true;
  cc->put("a", &call);
  closer.join();
  EXPECT_TRUE(cc->Close().ok()) << "a second Close answers at once";
  EXPECT_EQ(cc->netAddrConn("a").second, false);
  EXPECT_EQ(rr_->Events().back(), "Close");
  EXPECT_EQ(cc->Counts().nup, 0);
}

// Runs 300 random steps and compares the channel's running totals with a fresh sum over the
// address records after each one. The seeds are fixed, so a failing step number can be reproduced.
TEST_F(ChannelTest, CountsMatchTheRecordsThroughARandomSequence) {
  const std::vector<netAddr> addrs = {"a", "b", "c"};
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    rr_ = std::make_shared<RoundRobin>();
    auto cc = channel(addrs, ignore);
    std::mt19937 rng(ignore ? 7 : 11);
    for (int step = 0; step < 300; ++step) {
      const netAddr& a = addrs[rng() % addrs.size()];
      // The connection is looked up anew in each step because an earlier close may have replaced
      // it.
      auto nc = cc->netAddrConn(a).first;
      switch (rng() % 4) {
        case 0:
          cc->up(nc.get());
          break;
        case 1:
        case 2: {
          const bool ld = rng() % 2 == 0;
          // The channel is told only of real changes, as the connection's return value reports
          // them.
          if (nc->duck(ld)) cc->duck(nc.get(), ld);
          break;
        }
        // Both kinds of close occur: an unreachable status allows a redial, a client error does
        // not.
        case 3:
          nc->close(rng() % 2
                        ? unreachable("x")
                        : rpcstatus::NewStatus(rpcstatus::RPCSpace(),
                                               rpcstatus::kClientError, "y"));
          break;
      }
      int64_t up = 0, offered = 0;
      for (const netAddr& x : addrs) {
        auto info = cc->Info(x);
        up += info->addrUp;
        offered += info->balancerUp;
        // The rule under test: an address is offered to the balancer exactly when it is up and
        // either not in lame duck or lame duck is ignored.
        EXPECT_EQ(info->balancerUp,
                  info->addrUp && (!info->lameduck || ignore));
      }
      const auto n = cc->Counts();
      ASSERT_EQ(n.nup, up) << "step " << step;
      ASSERT_EQ(n.balancerUp, offered) << "step " << step;
      ASSERT_EQ(rr_->Offered().size(), static_cast<size_t>(offered))
          << "step " << step;
    }
    ASSERT_TRUE(cc->Close().ok());
  }
}

}  // namespace
}  // namespace qcm::net::rpc
