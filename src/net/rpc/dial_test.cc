#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/serve_testutil.h"
#include "net/rpc/testpeer/testpeer.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc {
namespace {

using ::testing::HasSubstr;
using testpeer::PeerOptions;
using testpeer::TestPeer;

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::qcm::base::log::RegisterLog();
    RegisterRpc();
    dir_ = ::qcm::util::testutil::TestTempDir();
  }
  std::vector<std::string> listenAddrs(const std::string& name) {
    return {"tcp:127.0.0.1:0",
            "unix:" + ::qcm::util::testutil::UnixSocketPath(name)};
  }
  std::string dir_;
};

TEST_F(DialTest, AgainstTestPeer) {
  struct Case {
    PeerOptions peer;
    int wire;
    int maxFormat;
  } cases[] = {
      {PeerOptions(), 9, 1},
      {[] {
         PeerOptions o;
         o.version = 4;
         return o;
       }(),
       4, 1},
      {[] {
         PeerOptions o;
         o.version = 7;
         o.maxFormat = 4;
         o.lameduck = true;
         o.fdd = 3;
         o.label = "/zqv/peer";
         return o;
       }(),
       7, 1},
  };
  for (const Case& k : cases) {
    for (const std::string& listen : listenAddrs("peer.sock")) {
      SCOPED_TRACE(listen + " 1." + std::to_string(k.peer.version));
      ::unlink((dir_ + "/peer.sock").c_str());
      auto peer = TestPeer::Listen(listen, k.peer);
      ASSERT_TRUE(peer.ok()) << peer.status().Text();
      auto d = dialAddress((*peer)->Addr(), {});
      ASSERT_TRUE(d.ok()) << d.status().Text();
      EXPECT_EQ((*d)->versions.wireVersion, k.wire);
      EXPECT_EQ((*d)->c->maxSupportedCompressionFormat(), k.maxFormat);
      {
        conn& c = *(*d)->c;
        ::qcm::MutexLock l(&c.mu());
        EXPECT_EQ(c.opts().serverLameduck.mode, k.peer.lameduck && k.wire > 4);
        EXPECT_EQ(c.opts().recvSeq, k.wire > 4 ? 0 : -1);
        EXPECT_EQ(c.opts().failureDelay,
                  k.wire > 4 ? k.peer.fdd : std::nullopt);
        EXPECT_EQ(c.opts().zqv, k.wire > 4 ? k.peer.label : "");
      }
      d->reset();  // the peer has read the options once the stream ends
      peer->reset();
    }
  }
}

TEST_F(DialTest, PeerCountsClientOptions) {
  auto peer = TestPeer::Listen("tcp:127.0.0.1:0", {});
  ASSERT_TRUE(peer.ok());
  dialOptions o;
  o.failureDetectionDelay = 4;
  auto d = dialAddress((*peer)->Addr(), o);
  ASSERT_TRUE(d.ok()) << d.status().Text();
  // The peer answered the client's options, so it has them by now.
  std::vector<::RPC_ClientChannelOptions> got = (*peer)->ClientOptions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].failure_detection_delay().fdd(), 4);
  EXPECT_EQ(got[0].sequence_number(), 0);
}

// A raw peer that answers the first connection with `script` and then
// waits for the client to close.
class rawPeer {
 public:
  rawPeer(const std::string& addr, std::string script)
      : script_(std::move(script)) {
    sockAddr bound;
    auto fd = listenSocket(*parseSockAddr(addr), &bound);
    EXPECT_TRUE(fd.ok());
    lfd_ = fd.ok() ? *fd : -1;
    addr_ = bound.String();
    task_ = std::jthread([this] {
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      char req[512];
      ssize_t n = ::recv(fd, req, sizeof req, 0);  // the switch request
      (void)n;
      FdWriter(fd).Write(script_).IgnoreError();
      while (::recv(fd, req, sizeof req, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~rawPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    task_ = std::jthread();
    ::close(lfd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  std::string script_;
  int lfd_ = -1;
  std::string addr_;
  std::jthread task_;
};

TEST_F(DialTest, AgainstScriptedPeer) {
  std::string longHead = "HTTP/1.0 200 OK\r\n";
  while (longHead.size() < 70000)
    longHead += "X-Filler: " + std::string(200, 'f') + "\r\n";
  struct Case {
    std::string script;
    std::string err;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n",
       "invalid server response: not Pellin, or ancient Pellin"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "server rejected connection: 403 Forbidden"},
      {"HTTP/1.0 200 OK\r\nX-Korvane-RpcProtocolVersion: 1.10\r\n\r\n",
       "bad X-Korvane-Rpcprotocolversion: \"1.10\" interpreted as 1.10 larger "
       "than sent version 1.9"},
      // The peer never closes: the cap alone ends the read.
      {longHead, "reading server HTTP response: head longer than 65536 bytes"},
      // Switched, but the server answers the options with a health check.
      {"HTTP/1.0 200 OK\r\nX-Korvane-RpcProtocolVersion: 1.9\r\n\r\n" +
           [] {
             ::RPC_Response h;
             h.set_type(::RPC_Request::HEALTH_CHECK);
             packRequest r;
             r.header = &h;
             std::string buf;
             return std::string(packPacket(r, buf)->packet);
           }(),
       "received HEALTH_CHECK while awaiting server options"},
  };
  for (const Case& k : cases) {
    for (const std::string& listen : listenAddrs("raw.sock")) {
      SCOPED_TRACE(listen + ": " + k.err);
      ::unlink((dir_ + "/raw.sock").c_str());
      rawPeer peer(listen, k.script);
      auto d = dialAddress(peer.addr(), dialOptions());
      ASSERT_FALSE(d.ok());
      EXPECT_THAT(d.status().Text(), HasSubstr(k.err));
    }
  }
}

// A peer that sends its head one byte at a time, and never finishes it,
// cannot hold the dial beyond its deadline.
TEST_F(DialTest, TricklingPeerMeetsTheDeadline) {
  sockAddr bound;
  auto lfd = listenSocket(*parseSockAddr("tcp:127.0.0.1:0"), &bound);
  ASSERT_TRUE(lfd.ok());
  std::jthread peer([fd0 = *lfd] {
    const int fd = ::accept(fd0, nullptr, nullptr);
    if (fd < 0) return;
    const std::string head = "HTTP/1.0 200 OK\r\nX-Slow: ";
    for (size_t i = 0;; ++i) {
      const char c = i < head.size() ? head[i] : 's';
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });
  dialOptions o;
  o.timeoutSeconds = 1;
  auto d = dialAddress(bound.String(), o);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(
      d.status().Text(),
      "RPC::UNREACHABLE: reading server HTTP response: read: i/o timeout");
  peer.join();  // the failed dial closed its socket, which ends the peer
  ::close(*lfd);
}

// A channel security name that stands for a protocol nobody registered
// falls back to no security, which fails the dial.
TEST_F(DialTest, UnregisteredSecurityFailsTheDial) {
  static const bool registered = [] {
    RegisterSecurityAlias("aliased", "unregistered");
    return true;
  }();
  (void)registered;
  EXPECT_EQ(securityProtocolFor("aliased"), "unregistered");
  EXPECT_EQ(securityProtocolFor("plain"), "plain");
  auto peer = TestPeer::Listen("tcp:127.0.0.1:0", {});
  ASSERT_TRUE(peer.ok());
  dialOptions o;
  o.security = "aliased";
  auto d = dialAddress((*peer)->Addr(), o);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().Text(),
            "RPC::UNREACHABLE: " + std::string(kNeedSecureDialMessage));
}

// Connections that end, whatever state they reached, give their socket
// back; a client that never finishes the switch request is dropped after
// the peer's head time-out. The peer answers throughout.
TEST_F(DialTest, PeerGivesBackWhatEndedConnectionsUsed) {
  PeerOptions o;
  o.headTimeout = std::chrono::milliseconds(50);
  auto peer = TestPeer::Listen("tcp:127.0.0.1:0", o);
  ASSERT_TRUE(peer.ok()) << peer.status().Text();
  auto addr = parseSockAddr((*peer)->Addr());
  ASSERT_TRUE(addr.ok());
  const std::string partial = "GET /___rPc_sWiTcH___ HTTP/1.0\n";
  for (int i = 0; i < 300; ++i) {
    StatusOr<int> fd = connectSocket(*addr);
    ASSERT_TRUE(fd.ok()) << fd.status().Text();
    if (i % 3 == 1) FdWriter(*fd).Write(partial).IgnoreError();
    if (i % 3 == 2) {
      auto d = dialAddress((*peer)->Addr(), {});
      ASSERT_TRUE(d.ok()) << d.status().Text();
    }
    ::close(*fd);
  }
  // Half-open: the head never comes, the peer ends the connection.
  StatusOr<int> silent = connectSocket(*addr);
  ASSERT_TRUE(silent.ok());
  FdWriter(*silent).Write(partial).IgnoreError();
  char c;
  EXPECT_EQ(::recv(*silent, &c, 1, 0), 0) << "the peer closed it";
  ::close(*silent);
  for (int i = 0; i < 30000 && (*peer)->OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ((*peer)->OpenConnections(), 0u);
  auto d = dialAddress((*peer)->Addr(), {});
  EXPECT_TRUE(d.ok()) << d.status().Text();
}

TEST_F(DialTest, NothingListening) {
  auto d = dialAddress("unix:" + dir_ + "/none.sock", {});
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.status().Text(), HasSubstr("RPC::UNREACHABLE: dial unix:"));
}

#if defined(PROBE_PATH) && defined(TESTPEER_PATH)
// Runs `cmd` and answers its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

// The peer program, run by a shell after `shell` (limits), until the
// object is destroyed.
class peerProgram : public loopbacktest::PeerProgram {
 public:
  explicit peerProgram(const std::string& args, const std::string& shell = "")
      : PeerProgram(TESTPEER_PATH, args, shell) {}
};

TEST_F(DialTest, ProbeAgainstTestPeerProgram) {
  for (const std::string& listen : listenAddrs("peer.sock")) {
    SCOPED_TRACE(listen);
    ::unlink((dir_ + "/peer.sock").c_str());
    peerProgram peer("--listen=" + listen +
                     " --version=1.8 --max-format=3 --label=/zqv/p");
    EXPECT_EQ(run(std::string(PROBE_PATH) + " dial " + peer.addr()),
              "connected wire=1.8 max_format=1\n");
    EXPECT_EQ(
        run(std::string(PROBE_PATH) + " dial unix:" + dir_ + "/none.sock"),
        "dial failed: RPC::UNREACHABLE: dial unix:" + dir_ +
            "/none.sock: No such file or directory\n");
  }
}

// Both programs start through the foundation: the process flags reach the
// package (here the wire version the probe offers, and the log), their own
// options keep working, and nothing is logged before start-up.
TEST_F(DialTest, ProgramsTakeTheProcessFlags) {
  peerProgram v7("--listen=tcp:127.0.0.1:0 --version=1.7 -v=1");
  peerProgram v9("--listen=tcp:127.0.0.1:0 -rpc_binarylog=false");
  const std::string probe = std::string(PROBE_PATH) + " ";
  const std::string optOut =
      " -rpc_opt_in_client_connection_failure_status=false";
  EXPECT_EQ(run(probe + "dial " + v7.addr() + optOut),
            "connected wire=1.7 max_format=1\n");
  EXPECT_THAT(
      run(probe + "dial " + v9.addr() + optOut),
      HasSubstr("\"1.9\" interpreted as 1.9 larger than sent version 1.7"));
  EXPECT_EQ(run(probe + "dial " + v9.addr()),
            "connected wire=1.9 max_format=1\n");
  const std::string logged =
      run(probe + "call " + v9.addr() + " --count=2 -v=3 -logtostderr 2>&1");
  EXPECT_THAT(logged, HasSubstr("ok 2/2"));
  EXPECT_THAT(logged, HasSubstr("writeRPC("));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("before korvane.Init")));
  EXPECT_THAT(run(probe + "dial " + v9.addr() + " -no_such_flag 2>&1"),
              HasSubstr("flags provided but not defined: -no_such_flag"));
}

// The program registers the package: its answers carry this process's
// server id.
TEST_F(DialTest, PeerProgramAnswersCarryItsServerID) {
  peerProgram peer("--listen=tcp:127.0.0.1:0");
  auto d = dialAddress(peer.addr(), {});
  ASSERT_TRUE(d.ok()) << d.status().Text();
  ::RPC_Request h;
  h.set_id(7);
  h.set_method("/Echo.Echo");
  servetest::writePacket(*(*d)->c, h, nullptr, "", false);
  servetest::answer a = servetest::readAnswer(*(*d)->c);
  EXPECT_EQ(a.hdr.id(), 7u);
  EXPECT_NE(a.hdr.server_id(), 0u);
}

// Out of descriptors, the peer backs off and keeps accepting: once the
// clients that used them up are gone, it answers again.
TEST_F(DialTest, PeerProgramOutOfDescriptorsAnswersOnceClientsGo) {
  peerProgram peer("--listen=tcp:127.0.0.1:0", "ulimit -n 64; ");
  auto addr = parseSockAddr(peer.addr());
  ASSERT_TRUE(addr.ok());
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    StatusOr<int> fd = connectSocket(*addr);
    ASSERT_TRUE(fd.ok()) << fd.status().Text();
    held.push_back(*fd);
  }
  for (int fd : held) ::close(fd);
  dialOptions o;
  o.timeoutSeconds = 30;
  auto d = dialAddress(peer.addr(), o);
  ASSERT_TRUE(d.ok()) << d.status().Text();
  EXPECT_THAT(run(std::string(PROBE_PATH) + " call " + peer.addr()),
              HasSubstr("ok 1/1"));
}
#endif

}  // namespace
}  // namespace qcm::net::rpc
