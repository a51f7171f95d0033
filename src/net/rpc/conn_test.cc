/*
 * Sends requests from a client connection to a server connection over a Unix socketpair and checks
 * what arrives, so that packing and unpacking are tested against each other. The fixture's client
 * has neither reader nor writer: its packets reach the socket through the enqueue callback handed
 * to packRPC. The write tests make their own clients over fdWriter and go through writeRPC
 * instead. Both ends live in one process, so a packet larger than the socket's buffer has to be
 * written on a second thread while the test reads.
 */
#include "net/rpc/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/flag/flag.h"
#include "gtest/gtest.h"
#include "net/rpc/flags.h"
#include "net/rpc/hooks.h"
#include "net/rpc/testauth/testauth.h"

namespace qcm::net::rpc {
namespace {

using testauth::TestAuthInfo;

// Writes to a descriptor, or fails every write with `fail`.
class fdWriter final : public PacketWriter {
 public:
  explicit fdWriter(int fd, Status fail = OkStatus())
      : fd_(fd), fail_(std::move(fail)) {}
  Status Write(std::string_view b) override {
    if (!fail_.ok()) return fail_;
    // One write may take only part of the bytes, so the view is shortened until none is left and
    // OK means the whole packet is out. A return of 0 fails too, as it would make no progress.
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n <= 0) return Status::New("write failed");
      b.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }

 private:
  int fd_;
  Status fail_;
};

// A client connection and a server connection over one socketpair.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRpc();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Packs one request on the client and writes it to the socket.
  StatusOr<packOutput> send(message& m, ::RPC_Request& h,
                            std::string_view payload, int format,
                            const MethodDesc* method = nullptr) {
    packArgs a;
    a.msg = &m;
    a.header = &h;
    a.payloadBytes = payload;
    a.desiredFormat = format;
    a.method = method;
    // Runs before packRPC returns, and its status comes back as packOutput::queued. The two
    // unnamed views are for a shared payload and what follows it; `packed` is not set here, so the
    // first view is the whole packet.
    a.enqueue = [this](std::string_view packet, std::string_view,
                       std::string_view) {
      for (size_t off = 0; off < packet.size();) {
        ssize_t n = ::write(fds_[0], packet.data() + off, packet.size() - off);
        if (n <= 0) return Status::New("write failed");
        off += static_cast<size_t>(n);
      }
      return OkStatus();
    };
    return client_.packRPC(a);
  }

  // Index 0 is the client's end, 1 the server's.
  int fds_[2] = {-1, -1};
  conn client_{false, std::make_unique<TestAuthInfo>(), nullptr};
};

TEST_F(ConnTest, PooledPacketsRoundTripAtEveryLevel) {
  FdSource reader(fds_[1]);
  conn server(true, std::make_unique<TestAuthInfo>(), &reader);
  // The cap starts at kFormatSnappy, which would lower the higher formats below before they were
  // tried.
  client_.setMaxSupportedCompressionFormat(kFormatZstd);
  const std::string big((1 << 20) + 1, 'p');
  struct Case {
    bool is_signed, encrypted;
    int format;
    const std::string* payload;
    int level;
  };
  const std::string small = "small payload";
  std::vector<Case> cases;
  // Five formats, two payloads and three levels make 30 cases. The level follows from the flags:
  // none gives 0, signed alone 1, signed and encrypted 2.
  for (int format = 0; format <= 4; ++format) {
    for (const std::string* p : {&small, &big}) {
      cases.push_back({false, false, format, p, 0});
      cases.push_back({true, false, format, p, 1});
      cases.push_back({true, true, format, p, 2});
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message()
                 << "level " << c.level << " format " << c.format << " len "
                 << c.payload->size());
    ::RPC_Request h;
    h.set_id(i);
    h.set_method("/Echo.Echo");
    MessagePtr out = msgalloc(0);
    out->is_signed = c.is_signed;
    out->encrypted = c.encrypted;
    // The big payload, 1048577 bytes, may not fit in the socket's buffer when sent uncompressed;
    // the write then blocks until someone reads, so one thread doing both could hang.
    std::jthread writer([&] {
      StatusOr<packOutput> sent = send(*out, h, *c.payload, c.format);
      ASSERT_TRUE(sent.ok()) << sent.status().Text();
      EXPECT_TRUE(sent->queued.ok());
      EXPECT_EQ(out->wire_security_level, c.level);
      EXPECT_EQ(out->hd.WireLen, static_cast<int64_t>(sent->packet.size()));
    });
    StatusOr<MessagePtr> got = server.finishReadRPC(
        server.startReadRPC(std::make_unique<::RPC_Request>()));
    // The thread packs into `out` and reads a view of its buffer, so it must end before the
    // message is freed.
    writer.join();
    msgfree(out);
    ASSERT_TRUE(got.ok()) << got.status().Text();
    MessagePtr& m = *got;
    EXPECT_TRUE(m->pay == *c.payload);
    EXPECT_EQ(m->hd.Pay.size(), c.payload->size());
    EXPECT_EQ(m->wire_security_level, c.level);
    EXPECT_EQ(m->is_signed, c.level > 0);
    EXPECT_EQ(m->encrypted, c.level == 2);
    EXPECT_EQ(m->checksum, c.level == 0);
    // A decompressed payload lives in the message's zbuf.
    EXPECT_EQ(!m->zbuf.absent(), c.format != 0);
    msgfree(m);
  }
}

TEST_F(ConnTest, FormatIsCappedByTheConnectionAndHooksBoundTheCopy) {
  FdSource reader(fds_[1]);
  conn server(true, nullptr, &reader);
  std::vector<int32_t> kinds;
  // The size hook records each kind it is asked for and limits the copy to 4 bytes. It refers to
  // the local `kinds`, so the saved hooks must be back in place before that goes away.
  auto saved = internal::SwapHooksForTest(
      {}, {[&](const MethodDesc*, const StreamDesc*, int32_t kind) {
        kinds.push_back(kind);
        return SizeLimit{4, true};
      }});
  client_.setMaxSupportedCompressionFormat(kFormatSnappy);
  ::RPC_Request h;
  h.set_id(1);
  MessagePtr out = msgalloc(0);
  StatusOr<packOutput> sent = send(*out, h, "0123456789", kFormatZstd);
  ASSERT_TRUE(sent.ok());
  // The limit shortens only the hooks' copy: Pay keeps the first four bytes, while all ten are
  // sent and arrive below.
  EXPECT_EQ(out->hd.Pay, "0123");
  EXPECT_EQ(h.payload_format(), kFormatSnappy);
  readRPCReq req = server.startReadRPC(std::make_unique<::RPC_Request>());
  StatusOr<MessagePtr> got = server.finishReadRPC(std::move(req));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->pay, "0123456789");
  msgfree(*got);
  msgfree(out);
  internal::SwapHooksForTest(std::move(saved.first), std::move(saved.second));
  // One entry, kind 0 for the client's request: the server's read ran with the hook still
  // installed and did not ask it.
  EXPECT_EQ(kinds, std::vector<int32_t>{0});
}

TEST_F(ConnTest, ReadErrorsAreReturnedWithoutAMessage) {
  FdSource reader(fds_[1]);
  conn server(true, nullptr, &reader);
  // Twelve bytes are exactly one preamble, so the lengths can be rejected without waiting for more
  // input.
  const std::string bad(12, '\x01');
  ASSERT_EQ(::write(fds_[0], bad.data(), bad.size()), 12);
  readRPCReq req = server.startReadRPC(std::make_unique<::RPC_Request>());
  EXPECT_EQ(req.msg, nullptr);
  EXPECT_EQ(req.n, 12);
  StatusOr<MessagePtr> got = server.finishReadRPC(std::move(req));
  EXPECT_EQ(got.status().Text(), "RPC::UNREACHABLE: header lengths corrupted");
  ::shutdown(fds_[0], SHUT_WR);
  // Only the sending side was shut down, so the descriptor stays open for TearDown to close. The
  // first read consumed the twelve bad bytes, so this one meets the end between packets and gets
  // plain ErrEOF.
  req = server.startReadRPC(std::make_unique<::RPC_Request>());
  EXPECT_TRUE(req.err.SameAs(ErrEOF()));
}

TEST_F(ConnTest, WriteRPCReachesTheReaderInEveryWriteMode) {
  FdSource reader(fds_[1]);
  fdWriter w(fds_[0]);
  conn client(false, std::make_unique<TestAuthInfo>(), nullptr, &w);
  conn server(true, std::make_unique<TestAuthInfo>(), &reader);
  struct Case {
    const char* name;
    bool in_order;
    writeMode mode;
  } cases[] = {
      {"in order", true, {}},
      {"in order, copy", true, {true, false}},
      {"direct", false, {}},
      {"detached", true, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        base::flag::Set("rpc_in_order_sender", c.in_order ? "true" : "false")
            .ok());
    ::RPC_Request h;
    h.set_id(7);
    MessagePtr out = msgalloc(0);
    out->is_signed = true;
    packArgs a;
    a.msg = out.get();
    a.header = &h;
    a.payloadBytes = "payload bytes";
    // The packet is small enough for the socket's buffer, so the write can finish before anything
    // reads and one thread serves both ends.
    writeRPCResp r =
        writeRPC(&client, context::Background(), a, c.mode, nullptr);
    EXPECT_TRUE(r.st.ok()) << r.st.Text();
    EXPECT_GT(r.n, 0);
    EXPECT_EQ(r.payCopy.has_value(), c.mode.copy);
    msgfree(out);
    StatusOr<MessagePtr> got = server.finishReadRPC(
        server.startReadRPC(std::make_unique<::RPC_Request>()));
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ((*got)->pay, "payload bytes");
    EXPECT_EQ((*got)->hd.WireLen, r.n);
    msgfree(*got);
  }
  ASSERT_TRUE(base::flag::Set("rpc_in_order_sender", "true").ok());
}

TEST_F(ConnTest, WriteRPCFailures) {
  fdWriter broken(fds_[0], Status::New("connection reset"));
  // Without an AuthInfo a signed message cannot be built, which fails before the writer is used;
  // an unsigned one is built and then meets the writer's error.
  conn insecure(false, nullptr, nullptr, &broken);
  conn server_side(true, nullptr, nullptr, &broken);
  struct Case {
    const char* name;
    conn* c;
    bool is_signed;
    std::string st;
    bool encode_failure;
  } cases[] = {
      {"no connection", nullptr, false, "RPC::UNREACHABLE: not connected",
       false},
      {"signed without security, client", &insecure, true,
       "RPC::CLIENT_ERROR: rpc: security level 1 needs a connection with "
       "security",
       true},
      {"signed without security, server", &server_side, true,
       "RPC::SERVER_ERROR: rpc: security level 1 needs a connection with "
       "security",
       true},
      {"socket write fails", &insecure, false,
       "RPC::UNREACHABLE: connection reset", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::RPC_Request h;
    MessagePtr out = msgalloc(0);
    out->is_signed = c.is_signed;
    packArgs a;
    a.msg = out.get();
    a.header = &h;
    a.payloadBytes = "x";
    writeRPCResp r = writeRPC(c.c, context::Background(), a, {}, nullptr);
    EXPECT_EQ(r.st.Text(), c.st);
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.encodeFailure, c.encode_failure);
    EXPECT_FALSE(r.timeout);
    // The buffer is dropped only when a write was attempted; a packet that could not be built was
    // never handed to the writer.
    if (c.c != nullptr && !c.encode_failure) {
      EXPECT_TRUE(out->buf.absent());  // dropped, not pooled
    }
    msgfree(out);
  }
}

TEST(SideTest, Names) {
  EXPECT_EQ(sideString(true), "server");
  EXPECT_EQ(sideString(false), "client");
}

}  // namespace
}  // namespace qcm::net::rpc
