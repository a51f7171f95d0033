// Address connections over loopback TCP and unix sockets against a peer
// that speaks the packet framing from the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/config.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testauth/testauth.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testpeer/testpeer.h"
#include "net/rpc/testpoints/testpoints.h"
#include "net/util/netmon/netmon.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc {
namespace {

using namespace std::chrono_literals;
using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string msg(const Status& s) {
  if (s.ok()) return "";
  std::string t = s.Text();
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

template <typename F>
void eventually(F cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

bool closed(netAddrConn& nc) {
  if (nc.rLock().has_value()) return true;
  nc.rUnlock();
  return false;
}

// The connection the channel dials to `addr` after `nc`, once it has one.
std::shared_ptr<netAddrConn> redialed(ClientConn& cc, const std::string& addr,
                                      const std::shared_ptr<netAddrConn>& nc) {
  std::shared_ptr<netAddrConn> next;
  eventually([&] {
    auto info = cc.Info(addr);
    next = info ? info->nc : nullptr;
    return next != nullptr && next != nc;
  });
  return next;
}

// One framed packet with a level-0 header and payload; `extra` is appended
// to the encoded header.
std::string packet(const ::RPC_Response& h, std::string_view payload = {},
                   std::string_view extra = {}) {
  return loopbacktest::rawPacket(h, payload, extra);
}

::RPC_Response header(int type, std::optional<uint64_t> id = 0) {
  ::RPC_Response h;
  h.set_type(type);
  if (id) h.set_id(*id);
  return h;
}

std::string options(std::function<void(::RPC_ServerChannelOptions&)> f) {
  ::RPC_ServerChannelOptions o;
  f(o);
  return packet(header(::RPC_Request::CHANNEL_OPTIONS), o.SerializeAsString());
}

// A listener on loopback TCP or a unix socket; accepts one connection at a
// time and writes and reads packets on it.
class Peer {
 public:
  explicit Peer(const std::string& network) : listener_(network) {}
  ~Peer() { hangUp(); }
  const std::string& addr() const { return listener_.addr(); }
  void accept() {
    hangUp();
    fd_ = ::accept(listener_.fd(), nullptr, nullptr);
    ASSERT_GE(fd_, 0);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The type of the next packet the client sends that is not a plain
  // health check (which the client sends on its own schedule).
  int nextType() {
    FdSource src(fd_);
    for (;;) {
      framedPacket pkt;
      Status s = readPacket(src, pkt);
      if (!s.ok()) return -1;
      ::RPC_Request req;
      if (!startUnpack(pkt, req).ok()) return -2;
      if (req.type() != ::RPC_Request::HEALTH_CHECK) return req.type();
    }
  }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  loopbacktest::Listener listener_;
  int fd_ = -1;
};

class AddrConnTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"addrconn_test"});
      ::qcm::base::log::RegisterLog();
      RegisterRpc();
    });
  }
  void TearDown() override {
    ASSERT_TRUE(::qcm::base::flag::Set("v", "0").ok());
  }

  // A channel on the peer's address; `secure` makes the handshake settle on
  // version 7 with a security protocol.
  std::shared_ptr<ClientConn> channel(Peer& peer, bool secure = false) {
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = "svc";
    o.balancer = std::make_shared<testchannel::RoundRobin>();
    o.handshake = [secure](netAddrConn&, conn& c) {
      c.setProtocol(secure ? 7 : 4);
      if (secure) c.setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
      return Status();
    };
    auto cc = testchannel::NewStaticChannel(std::move(o), {peer.addr()});
    return cc;
  }

  // Dials and waits until the connection is up.
  std::shared_ptr<netAddrConn> open(ClientConn& cc, Peer& peer) {
    auto nc = cc.netAddrConn(peer.addr()).first;
    peer.accept();
    eventually([&] { return cc.HealthWatcher().CurrentHealth().ok(); });
    return nc;
  }
};

TEST_P(AddrConnTest, ReaderAnswersHealthChecksAndSkipsUnknownResponses) {
  // Installed before any connection task runs: the recorder swaps the
  // process's sink lists, which no other task may be logging through then.
  LogRecorder rec;
  ::qcm::net::util::netmon::internal::SetEnabledForTest(true);
  Peer peer(GetParam());
  auto cc = channel(peer);
  auto nc = open(*cc, peer);
  auto c = nc->currentConn();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->monitored(), GetParam() == "tcp")
      << "unix sockets are never monitored";

  ASSERT_TRUE(::qcm::base::flag::Set("v", "3").ok());
  ::RPC_Response unknown = header(::RPC_Request::REQUEST, 99);
  peer.send(packet(unknown, "SECRET-PAYLOAD"));
  peer.send(packet(header(::RPC_Request::REQUEST, std::nullopt)));  // no id
  // A privacy context (field 27) that carries a secret in an unknown field.
  const std::string privacy =
      std::string("\xda\x01\x0c\xc2\x3e\x09", 6) + "SECRET-PC";
  peer.send(packet(header(::RPC_Request::HEALTH_CHECK), {}, privacy));
  peer.send(packet(header(::RPC_Request::HEALTH_CHECK_REQUEST)));
  EXPECT_EQ(peer.nextType(), ::RPC_Request::HEALTH_CHECK_RESPONSE);
  EXPECT_FALSE(closed(*nc));
  ASSERT_TRUE(::qcm::base::flag::Set("v", "0").ok());
  EXPECT_THAT(rec.Lines(),
              ::testing::Contains(HasSubstr("received HEALTH_CHECK")));
  bool sawRead = false;
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
    sawRead = sawRead || line.find(": Read = ") != std::string::npos;
  }
  EXPECT_TRUE(sawRead);
  EXPECT_THAT(rec.Texts(::qcm::base::logsink::Severity::kError),
              ::testing::Contains("RPC Client payload has no id field"));

  // Lame duck from the server's options reaches the channel.
  peer.send(options(
      [](auto& o) { o.mutable_lameduck_mode()->set_in_lameduck(true); }));
  eventually([&] { return !cc->HealthWatcher().CurrentHealth().ok(); });
  EXPECT_EQ(msg(cc->HealthWatcher().CurrentHealth()),
            "server is in lame-duck mode");

  // A peer that goes away closes the connection at once, and it redials.
  peer.hangUp();
  eventually([&] { return closed(*nc); });
  EXPECT_TRUE(rpcstatus::IsCode(nc->finalStatus(), rpcstatus::kUnreachable));
  EXPECT_TRUE(nc->mayRedial());
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(AddrConnTest, UnsignedOptionsOnASecureConnectionAreDropped) {
  LogRecorder rec;  // before any connection task logs
  Peer peer(GetParam());
  auto cc = channel(peer, /*secure=*/true);
  auto nc = open(*cc, peer);
  peer.send(options(
      [](auto& o) { o.mutable_lameduck_mode()->set_in_lameduck(true); }));
  peer.send(packet(header(::RPC_Request::HEALTH_CHECK_REQUEST)));
  EXPECT_EQ(peer.nextType(), ::RPC_Request::HEALTH_CHECK_RESPONSE);
  EXPECT_FALSE(closed(*nc));
  EXPECT_TRUE(cc->HealthWatcher().CurrentHealth().ok());
  EXPECT_THAT(
      rec.Texts(::qcm::base::logsink::Severity::kError),
      ::testing::Contains("secure channel options from server unprotected"));
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(AddrConnTest, ConnectionFailureStatusClosesWithItsReasonAndBacksOff) {
  Peer peer(GetParam());
  auto cc = channel(peer);
  auto nc = open(*cc, peer);
  ::RPC_ConnectionFailureStatus cfs;
  cfs.mutable_reason()->set_message("too many connections");
  cfs.mutable_backoff()->set_seconds(30);
  cfs.mutable_backoff()->set_nanos(900'000'000);
  peer.send(packet(header(::RPC_Request::CONNECTION_FAILURE_STATUS),
                   cfs.SerializeAsString()));
  eventually([&] { return closed(*nc); });
  EXPECT_EQ(msg(nc->finalStatus()), "too many connections");
  EXPECT_TRUE(rpcstatus::IsCode(nc->finalStatus(), rpcstatus::kUnreachable));
  EXPECT_EQ(redialed(*cc, peer.addr(), nc)->delay(), 30s);
  ASSERT_TRUE(cc->Close().ok());
}

// A dialer, or a connection's reader, that the system refuses ends its
// address connection with the refusal, as a failed dial would: nothing
// waits for a task that never comes, and the channel dials again.
TEST_P(AddrConnTest, RefusedDialerOrReaderClosesAndTheChannelRedials) {
  struct row {
    const char* name;
    int after;  // task starts that succeed first
  };
  for (const row& r : {row{"dialer", 0}, row{"reader", 1}}) {
    SCOPED_TRACE(r.name);
    Peer peer(GetParam());
    auto cc = channel(peer);
    testpoints::TaskStart().FailNext(1, r.after);
    auto nc = cc->netAddrConn(peer.addr()).first;
    eventually([&] { return closed(*nc); });
    testpoints::TaskStart().FailNext(0);
    EXPECT_EQ(msg(nc->finalStatus()),
              "rpc: cannot start a task: Resource temporarily unavailable");
    EXPECT_TRUE(rpcstatus::IsCode(nc->finalStatus(), rpcstatus::kUnreachable));
    redialed(*cc, peer.addr(), nc);
    ASSERT_TRUE(cc->Close().ok());
  }
}

TEST_P(AddrConnTest, SilentPeerIsDeclaredDeadByTheHealthChecker) {
  Peer peer(GetParam());
  auto cc = channel(peer);
  auto nc = open(*cc, peer);
  peer.send(options(
      [](auto& o) { o.mutable_failure_detection_delay()->set_fdd(2); }));
  // The peer now reads nothing and says nothing.
  eventually([&] { return closed(*nc); });
  EXPECT_THAT(msg(nc->finalStatus()),
              StartsWith("RPC connection timed out: FDD 2s, last read "))
      << "the verdict replaces the read error";
  EXPECT_TRUE(nc->mayRedial());
  ASSERT_TRUE(cc->Close().ok());
}

// The dial test point's time-out replaces the handshake time-out; a peer
// that never answers the switch then fails the dial by the deadline.
TEST_P(AddrConnTest, HandshakeTimeoutFromTheDialTestPoint) {
  Peer peer(GetParam());
  testpoints::DialTestPoint& tp = testpoints::ClientDial();
  tp.SetTimeout(300ms);
  ClientConnOptions o;
  o.protocol = GetParam();
  o.target = "svc";
  auto cc = testchannel::NewStaticChannel(std::move(o), {peer.addr()});
  auto nc = cc->netAddrConn(peer.addr()).first;
  peer.accept();  // and says nothing
  eventually([&] { return closed(*nc); });
  tp.SetTimeout(0ns);
  EXPECT_THAT(msg(nc->finalStatus()), HasSubstr("timeout"));
  EXPECT_TRUE(nc->mayRedial());
  ASSERT_FALSE(tp.SeenTimeouts().empty());
  EXPECT_GE(tp.SeenTimeouts().back(), 180s);
  EXPECT_LE(tp.SeenTimeouts().back(), 234s);
  ASSERT_TRUE(cc->Close().ok());
}

// A channel closed while a dial waits in its handshake on a peer that never
// answers stops the dial (its socket is shut down, which ends the wait) and
// returns only once the dial has ended: no dial outlives the channel's Close.
TEST_P(AddrConnTest, CloseStopsTheDialAndWaitsForIt) {
  Peer peer(GetParam());
  struct handshakeState {
    std::promise<void> waiting;
    std::atomic<bool> ended{false};
  };
  auto state = std::make_shared<handshakeState>();
  ClientConnOptions o;
  o.protocol = GetParam();
  o.target = "svc";
  o.handshake = [state](netAddrConn&, conn& c) {
    state->waiting.set_value();
    uint8_t b;
    StatusOr<size_t> n = c.watcher()->Read(std::span(&b, 1));
    state->ended = true;
    return Status::New(n.ok() && *n == 1 ? "the peer spoke" : "no answer");
  };
  auto cc = testchannel::NewStaticChannel(std::move(o), {peer.addr()});
  cc->netAddrConn(peer.addr());
  peer.accept();
  state->waiting.get_future().wait();
  ASSERT_TRUE(cc->Close().ok());
  EXPECT_TRUE(state->ended) << "the dial still waits on the peer";
}

// Fills the accept queue of the listener on `lfd` (listening with backlog
// 0) and answers the client sockets: a further TCP connect has its SYN
// dropped (the last socket's connect is such a one), a further unix one is
// refused for now.
std::vector<int> fillAcceptQueue(int lfd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    const int fd =
        ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      fds.push_back(fd);
      continue;
    }
    if (errno == EAGAIN) {  // unix: the queue is full
      ::close(fd);
      return fds;
    }
    fds.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) return fds;  // TCP: its SYN was dropped
  }
  ADD_FAILURE() << "the accept queue never filled";
  return fds;
}

// A channel closed while its dial is still connecting, to a listener whose
// accept queue is full, returns at once: the stop reaches the connect
// instead of waiting for the kernel to give up on it.
TEST_P(AddrConnTest, CloseEndsADialStillConnecting) {
  auto listener = std::make_unique<loopbacktest::Listener>(GetParam());
  ASSERT_EQ(::listen(listener->fd(), 0), 0);
  std::vector<int> fillers = fillAcceptQueue(listener->fd());
  ClientConnOptions o;
  o.protocol = GetParam();
  o.target = "svc";
  o.handshake = [](netAddrConn&, conn& c) {
    c.setProtocol(4);
    return Status();
  };
  auto cc = testchannel::NewStaticChannel(std::move(o), {listener->addr()});
  auto nc = cc->netAddrConn(listener->addr()).first;
  std::this_thread::sleep_for(100ms);  // the dial waits in its connect
  auto closing = std::async(std::launch::async, [&] { return cc->Close(); });
  const bool inTime = closing.wait_for(1s) == std::future_status::ready;
  // Either way a connect still waiting fails once the listener is gone, so
  // that the test ends.
  listener.reset();
  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(inTime) << "Close waited for the connect";
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(nc->dialerEnded());
  EXPECT_FALSE(nc->isDialed());
}

// Through the whole dial (switch, noAuth handshake, options) against the
// test peer: the channel's health and the connection's end.
TEST_P(AddrConnTest, HealthAgainstTheTestPeer) {
  auto peerOpts = [](std::function<void(testpeer::PeerOptions&)> f) {
    testpeer::PeerOptions o;
    f(o);
    return o;
  };
  struct Case {
    const char* name;
    testpeer::PeerOptions o;
    bool listening;
    std::string wantHealth;
    std::string wantClose;  // prefix of the final status; empty: stays open
  } cases[] = {
      {"healthy", {}, true, "", ""},
      {"lame duck", peerOpts([](auto& o) { o.lameduck = true; }), true,
       "server is in lame-duck mode", ""},
      {"unreachable", {}, false, "no connections available", "dial "},
      // (it redials at once, so its health depends on the moment)
      {"mute with fdd 2", peerOpts([](auto& o) {
         o.fdd = 2;
         o.mute = true;
       }),
       true, "*", "RPC connection timed out: FDD 2s, last read "},
      {"connection-failure status", peerOpts([](auto& o) { o.cfsBackoff = 5; }),
       true, "no connections available", "connection limit reached"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listen =
        GetParam() == "tcp" ? std::string("tcp:127.0.0.1:0")
                            : "unix:" + ::qcm::util::testutil::UnixSocketPath(
                                            "p" + std::to_string(n++));
    auto peer = testpeer::TestPeer::Listen(listen, c.o);
    ASSERT_TRUE(peer.ok()) << peer.status().Text();
    std::string addr = (*peer)->Addr().substr(GetParam() == "tcp" ? 4 : 5);
    if (!c.listening) peer->reset();
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = "svc";
    auto cc = testchannel::NewStaticChannel(std::move(o), {addr});
    auto nc = cc->netAddrConn(addr).first;
    eventually([&] { return nc->isDialed() || closed(*nc); });
    if (!c.wantClose.empty()) {
      eventually([&] { return closed(*nc); });
      EXPECT_THAT(msg(nc->finalStatus()), StartsWith(c.wantClose));
    } else {
      eventually([&] { return cc->Counts().nup == 1; });
      EXPECT_FALSE(closed(*nc));
    }
    if (c.wantHealth != "*") {
      // The channel hears of a close just after the connection is marked
      // closed: give it a few seconds at most.
      for (int i = 0; i < 5000 && msg(cc->HealthWatcher().CurrentHealth()) !=
                                      c.wantHealth;
           ++i) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(msg(cc->HealthWatcher().CurrentHealth()), c.wantHealth);
    }
    ASSERT_TRUE(cc->Close().ok());
    if (GetParam() == "unix") ::unlink(addr.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, AddrConnTest,
                         ::testing::Values("tcp", "unix"));

#if defined(PROBE_PATH) && defined(TESTPEER_PATH)
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

// The probe's hold and health commands against the peer program.
TEST(ProbeTest, HoldAndHealthAgainstTheTestPeerProgram) {
  struct Case {
    const char* peerArgs;
    const char* probe;
    const char* wantPrefix;
  } cases[] = {
      {"", "health %s --wait=2", "health: ok\n"},
      {"--lameduck", "health %s --wait=2",
       "health: RPC::UNREACHABLE: server is in lame-duck mode\n"},
      {"", "hold %s --for=0.3", "open after 0."},
      // Read times are kept in whole seconds, so the 2 s failure delay ends
      // the connection between 1 and 3 s after its last read.
      {"--fdd=2 --mute", "hold %s --for=20", "closed after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerArgs);
    FILE* peer =
        ::popen((std::string(TESTPEER_PATH) + " --listen=tcp:127.0.0.1:0 " +
                 c.peerArgs + " & echo pid $!")
                    .c_str(),
                "r");
    ASSERT_NE(peer, nullptr);
    char line[512];
    std::string pid, addr;
    for (int i = 0; i < 2 && std::fgets(line, sizeof line, peer) != nullptr;
         ++i) {
      std::string l(line);
      if (l.starts_with("pid ")) pid = l.substr(4, l.size() - 5);
      if (l.starts_with("listening ")) addr = l.substr(10, l.size() - 11);
    }
    ASSERT_FALSE(addr.empty());
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.probe, addr.c_str());
    const std::string out = run(std::string(PROBE_PATH) + " " + cmd);
    EXPECT_THAT(out, StartsWith(c.wantPrefix));
    if (std::string_view(c.wantPrefix) == "closed after ") {
      const double after = std::atof(out.c_str() + 13);
      EXPECT_GE(after, 1.0) << out;
      EXPECT_LT(after, 3.5) << out;
      EXPECT_THAT(out, HasSubstr("RPC connection timed out: FDD 2s")) << out;
    }
    ::kill(std::stoi(pid), SIGTERM);
    ::pclose(peer);
  }
  EXPECT_EQ(run(std::string(PROBE_PATH) + " health tcp:127.0.0.1:1 --wait=0.3"),
            "health: RPC::UNREACHABLE: no connections available\n");
}
#endif

TEST(NetDialTest, Errors) {
  static const std::string longPath(200, 'x');
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"udp", "127.0.0.1:1", "unknown network"},
      {"tcp", "127.0.0.1", "missing port"},
      {"tcp", "127.0.0.1:http", "bad port"},
      {"unix", "", "empty or too long"},
      {"unix", longPath.c_str(), "empty or too long"},
      {"unix", "/nonexistent/socket", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StatusOr<int> fd = netDial(c.network, c.address, {});
    ASSERT_FALSE(fd.ok());
    EXPECT_THAT(msg(fd.status()), HasSubstr(c.want));
    EXPECT_TRUE(rpcstatus::IsCode(fd.status(), rpcstatus::kUnreachable));
  }
}

}  // namespace
}  // namespace qcm::net::rpc
