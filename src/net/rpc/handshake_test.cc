/*
 * Checks the handshake against exact bytes, error texts and log lines, using in-memory sources and
 * local socket pairs. The flags and the security registry are shared by the whole process, so
 * HandshakeTest fills the registry in SetUp and puts the flags back in TearDown. AuthPacketTest
 * adds a socket pair with one reading and one writing conn. Packets are mostly written first and
 * read afterwards on the same thread, so they have to fit into the socket's buffer.
 */
#include "net/rpc/handshake.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testauth/testauth.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/subprocess.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::HasSubstr;

// Drops the code in front of a status text, so "RPC::CLIENT_ERROR: m" gives "m". The search is for
// a colon followed by a space, which passes over the double colon after RPC.
std::string text(const Status& s) {
  if (s.ok()) return "";
  std::string t = s.Text();
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

// Bytes served in chunks of at most `chunk`, as a socket might.
class stringSource final : public ByteSource {
 public:
  // The default of 7 is shorter than the header lines in these tests, so bufReader has to put a
  // line together from several reads.
  explicit stringSource(std::string s, size_t chunk = 7)
      : s_(std::move(s)), chunk_(chunk) {}
  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    // pos_ never passes the end of s_, so the subtraction cannot wrap. At the end n is 0, which
    // readers take as the end of the stream.
    const size_t n = std::min({buf.size(), s_.size() - pos_, chunk_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The fake security packages of these tests: "pelra" versions 1 and 2 and
// "infosec" versions 1 and 2 with info texts.
void registerFakeSecurity() {
  // The static initialiser runs the registrations once per process, however many tests call this.
  // Version 1 comes before version 2, and the tests rely on that order for the offer and for the
  // default version.
  static const bool done = [] {
    auto make = [](std::string info) {
      SecurityFuncs f;
      f.InitSecurity = [](AuthIO&) -> StatusOr<std::unique_ptr<AuthInfo>> {
        return std::unique_ptr<AuthInfo>(
            std::make_unique<testauth::TestAuthInfo>());
      };
      f.SecurityInfo = [info] { return info; };
      f.Enabled = [] { return true; };
      return f;
    };
    RegisterSecurity("pelra", 1, make(""));
    RegisterSecurity("pelra", 2, make(""));
    RegisterSecurity("infosec", 1, make("a"));
    RegisterSecurity("infosec", 2, make("b"));
    // Version 3 is registered but disabled. It must be missing from the offered versions and from
    // the info text, and initSecurity must refuse it.
    SecurityFuncs off = make("off");
    off.Enabled = [] { return false; };
    RegisterSecurity("infosec", 3, off);
    return true;
  }();
  (void)done;
}

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::qcm::base::log::RegisterLog();
    RegisterRpc();
    registerFakeSecurity();
  }
  // Resets both flags to the values that other tests take for granted, so a changed flag does not
  // leak. SwitchResponse, for instance, expects 1.9 as the sent version, which needs the opt-in to
  // be on.
  void TearDown() override {
    ASSERT_TRUE(::qcm::base::flag::Set(
                    "rpc_opt_in_client_connection_failure_status", "true")
                    .ok());
    ASSERT_TRUE(
        ::qcm::base::flag::Set("rpc_client_enable_pelra1", "false").ok());
  }
};

TEST_F(HandshakeTest, SwitchRequestBytes) {
  struct Case {
    std::string security;
    bool optIn;
    bool pelra1;
    std::string want;
  } cases[] = {
      {"", true, false,
       "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Korvane-RpcProtocolVersion: 1.9\n\n"},
      {"", false, false,
       "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Korvane-RpcProtocolVersion: 1.7\n\n"},
      {"pelra", true, false,
       "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Korvane-RpcProtocolVersion: 1.9\n"
       "X-Korvane-SecurityProtocol: pelra\nX-Korvane-SecurityVersion: 2\n\n"},
      {"pelra", true, true,
       "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Korvane-RpcProtocolVersion: 1.9\n"
       "X-Korvane-SecurityProtocol: pelra\nX-Korvane-SecurityVersion: 1 2\n\n"},
      // A disabled version is neither offered nor asked for its info.
      {"infosec", true, false,
       "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Korvane-RpcProtocolVersion: 1.9\n"
       "X-Korvane-SecurityProtocol: infosec\nX-Korvane-SecurityVersion: 1 2\n"
       "X-Korvane-SecurityInfo: a,b\n\n"},
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdSource src(fds[1]);
  FdWriter w(fds[0]);
  conn c(false, std::make_unique<noAuth>("peer"), &src, &w);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    ASSERT_TRUE(
        ::qcm::base::flag::Set("rpc_opt_in_client_connection_failure_status",
                               k.optIn ? "true" : "false")
            .ok());
    ASSERT_TRUE(::qcm::base::flag::Set("rpc_client_enable_pelra1",
                                       k.pelra1 ? "true" : "false")
                    .ok());
    ASSERT_TRUE(sendHTTPRequest(c, k.security).ok());
    // Exactly as many bytes are read as the case expects. Surplus bytes would stay in the socket
    // and spoil the comparison of the next case, while a request that is too short would leave
    // recv waiting, since the writing end stays open.
    std::string got(k.want.size(), '\0');
    ASSERT_EQ(::recv(fds[1], got.data(), got.size(), MSG_WAITALL),
              static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, k.want);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(HandshakeTest, SwitchRequestWriteError) {
  // Descriptor -1 makes the system call fail, so the test sees the writer's own error behind the
  // prefix added by sendHTTPRequest.
  FdWriter w(-1);
  stringSource src("");
  conn c(false, std::make_unique<noAuth>("peer"), &src, &w);
  EXPECT_THAT(sendHTTPRequest(c, "").Text(),
              HasSubstr("writing HTTP request: write: "));
}

TEST_F(HandshakeTest, SwitchResponse) {
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  // An empty err means success, and only then are wire and sec compared. The cases mix both line
  // endings and a lower-case header name. "1.3" and "1.10" lie one outside the accepted range of 4
  // to 9, and 4294967296 is the first value that does not fit into 32 bits.
  struct Case {
    std::string response;
    std::string security;
    std::string err;
    int wire = 0;
    uint32_t sec = 0;
  } cases[] = {
      {ok + "X-Korvane-RpcProtocolVersion: 1.4\r\n\r\n", "", "", 4},
      {ok + "x-korvane-rpcprotocolversion: 1.9\n\n", "", "", 9},
      {ok + "X-Korvane-RpcProtocolVersion: 1.3\r\n\r\n", "",
       "bad X-Korvane-Rpcprotocolversion: \"1.3\" interpreted as 1.3 below "
       "minimum of 1.4"},
      {ok + "X-Korvane-RpcProtocolVersion: 1.10\r\n\r\n", "",
       "bad X-Korvane-Rpcprotocolversion: \"1.10\" interpreted as 1.10 larger "
       "than sent version 1.9"},
      {ok + "X-Korvane-RpcProtocolVersion: 2.9\r\n\r\n", "",
       "bad X-Korvane-Rpcprotocolversion: \"2.9\""},
      {ok + "X-Korvane-RpcProtocolVersion: 1.\r\n\r\n", "",
       "bad X-Korvane-Rpcprotocolversion: \"1.\""},
      {ok + "\r\n", "", "bad X-Korvane-Rpcprotocolversion: \"\""},
      {"SSH-2.0-OpenSSH_9.2\r\n", "",
       "invalid server response: not Pellin, or ancient Pellin"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "",
       "server rejected connection: 403 Forbidden"},
      {"HTT", "", "reading initial server response: unexpected EOF"},
      {"", "", "reading initial server response: EOF"},
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\n", "",
       "reading server HTTP response: unexpected EOF"},
      {ok + "no colon here\r\n\r\n", "",
       "reading server HTTP response: malformed header line: \"no colon "
       "here\""},
      {"HTTP/1.0 2x0 OK\r\n\r\n", "",
       "reading server HTTP response: malformed HTTP status code \"2x0\""},
      // Security versions: the server's choice, or the first available.
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\nX-Korvane-SecurityVersion: "
            "2\r\n\r\n",
       "pelra", "", 9, 2},
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\n\r\n", "pelra", "", 9, 1},
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\n\r\n", "nosuch", "", 9, 0},
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\nX-Korvane-SecurityVersion: "
            "two\r\n\r\n",
       "pelra", "bad X-Korvane-Securityversion: \"two\""},
      {ok + "X-Korvane-RpcProtocolVersion: 1.9\r\nX-Korvane-SecurityVersion: "
            "4294967296\r\n\r\n",
       "pelra", "bad X-Korvane-Securityversion: \"4294967296\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.response);
    // Framing bytes follow a complete head only.
    const bool complete =
        k.response.ends_with("\n\n") || k.response.ends_with("\r\n\r\n");
    // A cut-off response must really end: "HTT" followed by "FRAMING" would make the first five
    // bytes "HTTFR", and the case would report an invalid response instead of an unexpected end.
    stringSource src(complete ? k.response + "FRAMING" : k.response);
    bufReader r(&src);
    // The connection and readHTTPResponse share one bufReader, as they must for bytes behind the
    // head to be kept. No writer is needed, since nothing is sent.
    conn c(false, std::make_unique<noAuth>("peer"), &r, nullptr);
    StatusOr<switchResult> got = readHTTPResponse(c, r, k.security);
    if (!k.err.empty()) {
      EXPECT_EQ(text(got.status()), k.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(got->wireVersion, k.wire);
    EXPECT_EQ(got->securityVersion, k.sec);
    // The bytes after the head stay for the packet reader.
    std::string rest;
    uint8_t b[16];
    // bufReader::Read reports the end of the stream as a count of 0, which ends the loop.
    for (StatusOr<size_t> n = r.Read(b); n.ok() && *n > 0; n = r.Read(b)) {
      rest.append(reinterpret_cast<char*>(b), *n);
    }
    EXPECT_EQ(rest, "FRAMING");
  }
}

TEST_F(HandshakeTest, SwitchResponseHeadIsCapped) {
  std::string head = "HTTP/1.0 200 OK\r\n";
  while (head.size() <= kMaxHTTPHead)
    head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  stringSource src(head + "\r\n", 4096);
  bufReader r(&src);
  conn c(false, std::make_unique<noAuth>("peer"), &r, nullptr);
  EXPECT_EQ(text(readHTTPResponse(c, r, "").status()),
            "reading server HTTP response: head longer than 65536 bytes");
  // A single endless line is cut at the same bound.
  stringSource one("HTTP/1.0 200 " + std::string(200000, 'x'), 4096);
  // A new reader is needed because the first one stopped inside its head and still holds filler
  // bytes.
  bufReader r1(&one);
  EXPECT_EQ(text(readHTTPResponse(c, r1, "").status()),
            "reading server HTTP response: head longer than 65536 bytes");
}

TEST_F(HandshakeTest, InitSecurity) {
  authIO io;
  stringSource src("");
  conn c(false, std::make_unique<noAuth>("10.1.2.3:4"), &src, nullptr);
  c.setRemoteAddr("10.1.2.3:4");
  io.c = &c;
  EXPECT_EQ(io.Addr(), "10.1.2.3");
  StatusOr<std::unique_ptr<AuthInfo>> a = initSecurity("pelra", 2, io);
  ASSERT_TRUE(a.ok());
  // The name comes from the fake AuthInfo, which shows that the registered function was called.
  EXPECT_EQ((*a)->Protocol(), "testauth");
  // These are the three ways to be refused: a version that was not registered, one that is
  // disabled and a protocol that is unknown.
  for (auto [proto, version] : {std::pair<std::string, uint32_t>{"pelra", 7},
                                {"infosec", 3},
                                {"none", 0}}) {
    SCOPED_TRACE(proto);
    // A new recorder for each round keeps the lines of earlier rounds out of the comparison, which
    // allows exactly one line.
    LogRecorder rec;
    a = initSecurity(proto, version, io);
    EXPECT_TRUE(rpcstatus::IsCode(a.status(), rpcstatus::kError));
    EXPECT_EQ(text(a.status()), kNeedSecureDialMessage);
    EXPECT_THAT(rec.Texts(::qcm::base::logsink::Severity::kError),
                ::testing::ElementsAre("connection to 10.1.2.3: " +
                                       std::string(kNeedSecureDialMessage)));
  }
}

TEST_F(HandshakeTest, AddrHost) {
  for (auto [in, want] :
       {std::pair<std::string, std::string>{"1.2.3.4:80", "1.2.3.4"},
        {"[::1]:80", "::1"},
        {"host", "host"},
        {"/tmp/x.sock", "/tmp/x.sock"},
        {"", "<nil>"}}) {
    EXPECT_EQ(addrHost(in), want) << in;
  }
}

TEST_F(HandshakeTest, NoAuthRefusesSecurity) {
  noAuth a("1.2.3.4:5");
  LogRecorder rec;
  std::string dst;
  EXPECT_TRUE(rpcstatus::IsCode(a.Sign(dst, "x"), rpcstatus::kClientError));
  EXPECT_FALSE(a.Encrypt(dst, "x").ok());
  EXPECT_FALSE(a.Decrypt(dst, "x").ok());
  EXPECT_FALSE(a.Verify("s", "x").ok());
  EXPECT_FALSE(a.DelegationToken({}).ok());
  EXPECT_EQ(a.SignatureLen(), 0);
  EXPECT_EQ(a.Protocol(), "");
  const std::string m = std::string(kNeedSecureDialMessage);
  // Five calls were refused, but only four lines are expected: DelegationToken returns the error
  // without logging it. ElementsAre also fixes the order of the lines.
  EXPECT_THAT(
      rec.Texts(::qcm::base::logsink::Severity::kError),
      ::testing::ElementsAre(
          "cannot sign packet for 1.2.3.4:5: RPC::CLIENT_ERROR: " + m,
          "cannot encrypt packet for 1.2.3.4:5: RPC::CLIENT_ERROR: " + m,
          "cannot decrypt packet sent by 1.2.3.4:5: RPC::CLIENT_ERROR: " + m,
          "cannot verify packet sent by 1.2.3.4:5: RPC::CLIENT_ERROR: " + m));
}

// ---- Authentication packets over a socketpair ----

std::string framed(const ::RPC_Response& h, std::string_view payload) {
  ::RPC_Response copy = h;
  // The header is packed from a local copy, so the caller's message stays as it was. The packet is
  // returned as a string of its own because buf ends with this function.
  packRequest r;
  r.header = &copy;
  r.payloadBytes = payload;
  std::string buf;
  StatusOr<packResult> p = packPacket(r, buf);
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::string(p->packet) : "";
}

// l is the stated length and is not tied to the size of body, so a test can announce more bytes
// than it sends.
std::string authPacket(uint32_t l, std::string_view body) {
  std::string s(8, '\xff');
  for (int i = 0; i < 4; ++i) s += static_cast<char>(l >> (8 * i));
  s += body;
  return s;
}

// Bytes flow one way, from fds_[0] to fds_[1]. reader_ has no writer and writer_ has no source, so
// each can be used in one direction only. Tests may also write raw bytes through w_ and bypass
// writer_.
class AuthPacketTest : public HandshakeTest {
 protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    src_ = std::make_unique<FdSource>(fds_[1]);
    w_ = std::make_unique<FdWriter>(fds_[0]);
    reader_ = std::make_unique<conn>(false, std::make_unique<noAuth>("peer"),
                                     src_.get(), nullptr);
    reader_->setTag("peer @1s");
    writer_ = std::make_unique<conn>(true, std::make_unique<noAuth>("peer"),
                                     nullptr, w_.get());
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
    HandshakeTest::TearDown();
  }
  // Sends `bytes` and ends the stream.
  void send(const std::string& bytes) {
    // Shutting down the sending side turns missing bytes into an end of stream; without it, a read
    // of a truncated packet would wait forever. It also means send can be used only once per
    // socket pair.
    ASSERT_TRUE(w_->Write(bytes).ok());
    ::shutdown(fds_[0], SHUT_WR);
  }

  int fds_[2];
  std::unique_ptr<FdSource> src_;
  std::unique_ptr<FdWriter> w_;
  std::unique_ptr<conn> reader_, writer_;
};

TEST_F(AuthPacketTest, RoundTripAfterSkippedHealthCheck) {
  ::RPC_Response hc;
  hc.set_type(::RPC_Request::HEALTH_CHECK);
  ASSERT_TRUE(w_->Write(framed(hc, "")).ok());
  ::RPC_AuthMessage m;
  m.set_session_id(77);
  m.set_protocol("pelra");
  // A body of more than 5000 bytes needs more than the lowest byte of the length field, so the
  // byte order is tested too.
  m.set_token(std::string(5000, 't'));
  ASSERT_TRUE(writer_->WriteAuth(m).ok());
  ::RPC_AuthMessage got;
  // decodeMessage has to clear this old value; if it stayed, the serialized texts below would
  // differ.
  got.set_error_detail("stale");
  ASSERT_TRUE(reader_->ReadAuth(got).ok());
  EXPECT_EQ(got.SerializeAsString(), m.SerializeAsString());
}

TEST_F(AuthPacketTest, Failures) {
  ::RPC_Response req;
  req.set_type(::RPC_Request::REQUEST);
  ::RPC_Response big;
  big.set_type(::RPC_Request::HEALTH_CHECK);
  // One byte more than 10000 in this field alone puts the header above the size limit, although
  // its type is one that would otherwise be skipped.
  big.set_error_detail(std::string(10001, 'e'));
  ::RPC_Response hcWithPayload;
  hcWithPayload.set_type(::RPC_Request::HEALTH_CHECK);
  // Bytes 0 to 7 hold the two lengths and bytes 8 to 11 their hash, so this change spoils only the
  // hash.
  std::string badHash = framed(req, "");
  badHash[8] ^= 0x5a;
  // The two payload cases expect the same error on different paths: with the opt-in off the size
  // rule acts before the header is read, and with it on, after the header is decoded. The "missing
  // field" body is protobuf field 1 set to 1, which leaves protocol out.
  struct Case {
    std::string name;
    std::string bytes;
    bool optIn;
    std::string err;
    std::string errorLine;  // the start of the ERROR line, if any
  } cases[] = {
      {"top bit", authPacket(0x80000000u, "xx"), true, "auth message too long",
       ""},
      {"missing field", authPacket(2, std::string("\x08\x01", 2)), true,
       "RPC_AuthMessage: missing required fields: protocol", ""},
      {"body ends early", authPacket(0x7ffffff0u, "partial"), true,
       "unexpected EOF", ""},
      {"http", "HTTP/1.0 400 Bad Request\r\n\r\n", true,
       "received HTTP response instead of auth packet",
       "RPC(peer @1s): received HTTP response instead of authentication "
       "packet:\nHTTP/1.0 400 Bad Request\r\n\r\n"},
      {"bad hash", badHash, true, "header lengths corrupted",
       "RPC(peer @1s): bad length checksum before authentication: 0x"},
      {"request", framed(req, ""), true, "missing expected auth message",
       "RPC(peer @1s): unexpected packet before authentication: "},
      {"big header, opt-in off", framed(big, ""), false,
       "missing expected auth message",
       "RPC(peer @1s): invalid packet size before authentication: 0x"},
      {"payload, opt-in off", framed(hcWithPayload, "p"), false,
       "missing expected auth message",
       "RPC(peer @1s): invalid packet size before authentication: 0x"},
      {"payload, opt-in on", framed(hcWithPayload, "p"), true,
       "missing expected auth message",
       "RPC(peer @1s): invalid packet size before authentication: 0x"},
      {"garbage header",
       [] {
         // The preamble is valid and states three header bytes. All of them have the continuation
         // bit set, so the protobuf tag never ends and decoding fails.
         std::string s(3, '\xff');
         uint8_t pre[12];
         putPreamble(3, 0, pre);
         return std::string(reinterpret_cast<char*>(pre), 12) + s;
       }(),
       true, "missing expected auth message",
       "RPC(peer @1s): unmarshal before authentication: "},
      {"empty", "", true, "EOF", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // send closes the stream for writing, so each case needs a new socket pair. The flag has to be
    // set after this, because TearDown turns the opt-in back on.
    TearDown();
    SetUp();
    ASSERT_TRUE(
        ::qcm::base::flag::Set("rpc_opt_in_client_connection_failure_status",
                               k.optIn ? "true" : "false")
            .ok());
    send(k.bytes);
    LogRecorder rec;
    ::RPC_AuthMessage got;
    Status s = reader_->ReadAuth(got);
    EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kUnreachable)) << s.Text();
    EXPECT_EQ(text(s), k.err);
    std::vector<std::string> errs =
        rec.Texts(::qcm::base::logsink::Severity::kError);
    if (k.errorLine.empty()) {
      // Failures without an expected line must leave the error log empty, so the caller learns of
      // them from the status alone.
      EXPECT_THAT(errs, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_THAT(errs[0], ::testing::StartsWith(k.errorLine));
    }
  }
}

TEST_F(AuthPacketTest, ConnectionFailureStatusIsStored) {
  ::RPC_Response h;
  h.set_type(::RPC_Request::CONNECTION_FAILURE_STATUS);
  ::RPC_ConnectionFailureStatus cfs;
  cfs.set_type(::RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
  cfs.mutable_backoff()->set_seconds(30);
  send(framed(h, cfs.SerializeAsString()));
  ::RPC_AuthMessage got;
  Status s = reader_->ReadAuth(got);
  EXPECT_TRUE(s.Is(ErrConnectionFailureStatus())) << s.Text();
  EXPECT_EQ(text(s), "received ConnectionFailureStatus instead of auth packet");
  ASSERT_TRUE(reader_->connectionFailureStatus().has_value());
  EXPECT_EQ(reader_->connectionFailureStatus()->SerializeAsString(),
            cfs.SerializeAsString());
}

// Lengths near the limit that the peer states but never sends cost memory
// only for the bytes that arrive: under a 1 GiB address-space limit each
// read ends with the stream, not with a failed allocation.
TEST_F(AuthPacketTest, StatedLengthsCostOnlyWhatArrives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#else
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
#endif
  uint8_t pre[12];
  putPreamble(0x7fff0000u, 0, pre);
  // The bytes are copied out at once because pre is filled again for the next input.
  const std::string framedHead(reinterpret_cast<char*>(pre), 12);
  putPreamble(0x100, 0x7ffe0000u, pre);
  const std::string framedPayload(reinterpret_cast<char*>(pre), 12);
  ::RPC_Response cfsHdr;
  cfsHdr.set_type(::RPC_Request::CONNECTION_FAILURE_STATUS);
  const std::string cfsHead = cfsHdr.SerializeAsString();
  // The header is complete and has the type that permits a payload, so ReadAuth goes on to the
  // payload read, where nearly 2 GiB are announced and 7 bytes arrive.
  putPreamble(static_cast<uint32_t>(cfsHead.size()), 0x7ffe0000u, pre);
  const std::string cfs =
      std::string(reinterpret_cast<char*>(pre), 12) + cfsHead + "partial";
  for (const std::string& bytes :
       {authPacket(0x7ffffff0u, "partial"), framedHead + "partial",
        framedPayload, cfs}) {
    TearDown();
    SetUp();
    send(bytes);
    // A fresh process: this one has threads (the log files' flusher, the
    // binary log's writer), and the read allocates.
    const ::qcm::util::testutil::RunResult r =
        ::qcm::util::testutil::RunChild([this] {
          // The limit is below each length stated above, so reserving the whole length in advance
          // would fail. It is set in the child only and does not affect later tests. Exit code 3
          // means that the limit could not be set, 1 that the status was wrong and 0 that the read
          // ended as expected.
          struct rlimit limit = {1u << 30, 1u << 30};
          if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
          ::RPC_AuthMessage got;
          Status s = reader_->ReadAuth(got);
          ::_exit(rpcstatus::IsCode(s, rpcstatus::kUnreachable) ? 0 : 1);
        });
    EXPECT_EQ(r.signal, 0) << "child died with signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
  }
#endif
}

TEST_F(AuthPacketTest, WriteAuthError) {
  ::close(fds_[1]);
  // The reading end is closed to make the write fail. This descriptor takes its place so that
  // TearDown has an open one to close and does not close a number that is no longer its own.
  fds_[1] = ::open("/dev/null", O_RDONLY);
  ::RPC_AuthMessage m;
  m.set_session_id(1);
  m.set_protocol("p");
  Status s = writer_->WriteAuth(m);
  EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kUnreachable)) << s.Text();
}

}  // namespace
}  // namespace qcm::net::rpc
