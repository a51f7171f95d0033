/*
 * Runs Apply against a real loopback socket, bare and wrapped once or twice, and against
 * connections that lead to no descriptor. The fixture builds a listener and a client; comparing
 * local ports shows that the function received the client's descriptor.
 */
#include "net/util/connfd/connfd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace qcm::net::util::connfd {
namespace {

// A wrapper record holding the connection it decorates.
class Wrapper final : public Conn, public ConnWrapper {
 public:
  // inner is not owned and may be null; it must outlive the wrapper's use of it.
  explicit Wrapper(Conn* inner) : inner_(inner) {}
  Conn* WrappedConn() const override { return inner_; }

 private:
  Conn* inner_;
};

// A connection with no descriptor anywhere.
class PipeConn final : public Conn {};

// The local port of a socket, or -1.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A loopback TCP connection: a listener and a connected client socket.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    // The zeroed port makes bind choose a free one, and getsockname below reads it back into a for
    // connect to use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The backlog lets connect complete in the kernel, so no accept is needed and one thread is
    // enough.
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len),
              0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    client_port_ = LocalPort(client);
    // From here conn_ owns the client descriptor, so TearDown closes only the listener.
    conn_ = std::make_unique<SocketConn>(client);
  }
  void TearDown() override { ::close(listener_); }

  int listener_ = -1;
  int client_port_ = -1;
  std::unique_ptr<SocketConn> conn_;
};

TEST_F(LoopbackTest, ReachesDescriptorDirectlyAndThroughWrappers) {
  // The chain runs from two to one to conn_, so Apply has to recurse twice for the last case.
  Wrapper one(conn_.get());
  Wrapper two(&one);
  for (Conn* c : {static_cast<Conn*>(conn_.get()), static_cast<Conn*>(&one),
                  static_cast<Conn*>(&two)}) {
    int port = -1;
    Status s = Apply(*c, [&](int fd) {
      port = LocalPort(fd);
      return OkStatus();
    });
    EXPECT_TRUE(s.ok()) << s.Text();
    EXPECT_EQ(port, client_port_);
  }
}

TEST_F(LoopbackTest, FunctionErrorIsReturned) {
  // Control itself succeeds here, so the text has to come from the function's own status.
  Status s =
      Apply(*conn_, [](int) { return Status::New("setsockopt failed"); });
  EXPECT_EQ(s.Text(), "setsockopt failed");
}

TEST_F(LoopbackTest, ClosedConnectionReportsAccessErrorWithoutRunning) {
  conn_->Close();
  bool ran = false;
  Status s = Apply(*conn_, [&](int) {
    ran = true;
    return OkStatus();
  });
  EXPECT_EQ(s.Text(), "use of closed network connection");
  EXPECT_FALSE(ran);
}

TEST(ApplyTest, NoDescriptorNamesTheType) {
  PipeConn pipe;
  Wrapper empty(nullptr);
  Wrapper over_pipe(&pipe);
  struct Case {
    Conn* conn;
    const char* want;
  };
  // A wrapper that holds nothing is named itself, whereas over_pipe hands the search on and the
  // error names the inner PipeConn.
  const Case cases[] = {
      {&pipe,
       "cannot obtain fd from net.Conn of type "
       "qcm::net::util::connfd::(anonymous namespace)::PipeConn"},
      {&empty,
       "cannot obtain fd from net.Conn of type "
       "qcm::net::util::connfd::(anonymous namespace)::Wrapper"},
      {&over_pipe,
       "cannot obtain fd from net.Conn of type "
       "qcm::net::util::connfd::(anonymous namespace)::PipeConn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Apply(*c.conn, [](int) { return OkStatus(); }).Text(), c.want);
  }
}

}  // namespace
}  // namespace qcm::net::util::connfd
