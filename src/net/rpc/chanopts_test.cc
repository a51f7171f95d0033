/*
 * Drives the options exchange over a real socketpair in one thread: one end writes whole packets
 * into the socket buffer, then the other reads them. Tests of the packet itself go through
 * sendClientOptions or serverSends with awaitServerOptions, while tests of the effects pass
 * serialized options straight to handleServerOptions through the `handle` helper. The fixture's
 * target starts with names only, and a test adds the callbacks it wants to observe. Compression
 * flags belong to the whole process, so they are switched off again after each test.
 */
#include "net/rpc/chanopts.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/handshake.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testauth/testauth.h"
#include "net/util/netmon/netmon.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace logsink = ::qcm::base::logsink;

// Strips the leading space-and-code part so that tests compare the message alone: "RPC::X: full"
// becomes "full". The search is for a colon followed by a space, which steps over the double
// colon. An OK status gives an empty string.
std::string text(const Status& s) {
  if (s.ok()) return "";
  std::string t = s.Text();
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

Status setFlag(std::string_view name, bool on) {
  return ::qcm::base::flag::Set(name, on ? "true" : "false");
}

// A client connection on one end of a socketpair and a server connection on
// the other.
class ChanOptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::qcm::base::log::RegisterLog();
    RegisterRpc();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Index 0 is the client's end and index 1 the server's, for descriptors, sources and writers
    // alike.
    for (int i = 0; i < 2; ++i) {
      src_[i] = std::make_unique<FdSource>(fds_[i]);
      w_[i] = std::make_unique<FdWriter>(fds_[i]);
    }
    client_ = std::make_unique<conn>(false, std::make_unique<noAuth>("peer"),
                                     src_[0].get(), w_[0].get());
    server_ = std::make_unique<conn>(true, std::make_unique<noAuth>("client"),
                                     src_[1].get(), w_[1].get());
    // The target's name and address are fixed here because the tests compare them inside error and
    // log texts.
    client_->setTag("target @1s");
    target_.name = "rpc.netAddrConn(peer)";
    target_.addr = "peer:1";
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
    // Repeated here although the format test resets its own flags: a failed assertion there
    // returns early and would leave a flag on for the next test.
    for (auto f :
         {"rpc_zstd_compression_enabled", "rpc_brotli_compression_enabled",
          "rpc_stroudel_compression_enabled"}) {
      ASSERT_TRUE(setFlag(f, false).ok());
    }
  }
  // Makes the client connection a secure one of wire version `v`.
  void secure(int v) {
    // Both ends get authentication that names a protocol, which is what makes a connection secure
    // to the code under test. The version is set on the client only, since its checks are the ones
    // exercised.
    client_->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
    server_->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
    client_->setProtocol(v);
  }
  // The server sends one options packet of `type` with `payload`.
  void serverSends(int type, const google::protobuf::MessageLite& payload,
                   bool is_signed = false) {
    ::RPC_Response h;
    h.set_type(type);
    MessagePtr m = msgalloc(1024);
    m->is_signed = is_signed;
    packArgs a;
    a.msg = m.get();
    a.header = &h;
    a.payloadMessage = &payload;
    // A fatal assertion in a helper leaves only the helper, so the calling test would still go on
    // to its read.
    ASSERT_TRUE(
        server_->writeRPC(context::Background(), a, {}, nullptr).st.ok());
    msgfree(m);
  }
  // Skips the wire, so `encrypted` is whatever the test claims about the packet and not a property
  // of a real one.
  Status handle(const ::RPC_ServerChannelOptions& o, bool encrypted = false) {
    return handleServerOptions(*client_, target_, o.SerializeAsString(),
                               encrypted);
  }

  int fds_[2];
  std::unique_ptr<FdSource> src_[2];
  std::unique_ptr<FdWriter> w_[2];
  // Members are destroyed in reverse order, so the connections go before the sources and writers
  // whose raw pointers they were given.
  std::unique_ptr<conn> client_, server_;
  optionsTarget target_;
};

TEST_F(ChanOptsTest, ClientPacket) {
  client_->setProtocol(9);
  ASSERT_TRUE(sendClientOptions(client_.get(), 2.5, nullptr).ok());
  // Sets a field that the ordinary options leave alone, so its presence in the second packet shows
  // that the balancer was consulted.
  struct setter : ClientChannelOptionSetter {
    void SetClientChannelOptions(::RPC_ClientChannelOptions& o) override {
      o.set_request_method_map(true);
    }
  } balancer;
  ASSERT_TRUE(sendClientOptions(client_.get(), 2.5, &balancer).ok());
  std::string label = ::qcm::net::util::netmon::LocalLabel();
  for (char& c : label)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both packets are already waiting in the socket, in sending order: number 0 was sent without a
  // balancer and number 1 with one.
  for (int seq = 0; seq < 2; ++seq) {
    SCOPED_TRACE(seq);
    readRPCReq req = server_->startReadRPC(std::make_unique<::RPC_Request>());
    ASSERT_TRUE(req.err.ok()) << req.err.Text();
    const auto& h = static_cast<const ::RPC_Request&>(*req.hdr);
    EXPECT_EQ(h.type(), ::RPC_Request::CHANNEL_OPTIONS);
    // Presence is tested apart from the value, because an id that was never set would also read as
    // 0.
    EXPECT_TRUE(h.has_id());
    EXPECT_EQ(h.id(), 0u);
    EXPECT_EQ(h.protocol_version(), 3);
    ::RPC_ClientChannelOptions o;
    ASSERT_TRUE(o.ParseFromArray(req.msg->pay.data(),
                                 static_cast<int>(req.msg->pay.size())));
    msgfree(req.msg);
    EXPECT_EQ(o.sequence_number(), seq);
    EXPECT_EQ(o.failure_detection_delay().fdd(), 2.5);
    EXPECT_EQ(o.failure_detection_delay().health_check_version(), 4);
    EXPECT_EQ(o.netmon_remote_label().label(), label);
    // With no compression flag on, the client offers format 1.
    EXPECT_EQ(o.max_payload_format().max_format(), 1);
    EXPECT_TRUE(
        o.client_streaming_option().has_send_response_extensions_on_abort());
    EXPECT_EQ(o.request_method_map(), seq == 1);
  }
  ::qcm::MutexLock l(&client_->mu());
  EXPECT_EQ(client_->opts().sendSeq, 2);
  EXPECT_TRUE(client_->opts().sentVersion);
  // Calling this while `mu` is held cannot deadlock: a null connection is answered before any lock
  // is taken.
  EXPECT_TRUE(
      sendClientOptions(nullptr, 1, nullptr).SameAs(ErrClientClosing()));
}

TEST_F(ChanOptsTest, AdvertisedAndAgreedFormat) {
  // The expected result is the smaller of the two formats, or 1 when the server names none: 4 and
  // 3 give 3, 2 and 4 give 2, and 3 with no answer gives 1.
  struct Case {
    const char* flag;  // the compression flag set, or null
    int advertised;
    std::optional<int> server;
    int want;
  } cases[] = {
      {"rpc_zstd_compression_enabled", 4, 3, 3},
      {"rpc_stroudel_compression_enabled", 2, 4, 2},
      {"rpc_brotli_compression_enabled", 3, std::nullopt, 1},
      {nullptr, 1, 4, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.advertised);
    if (k.flag != nullptr) {
      ASSERT_TRUE(setFlag(k.flag, true).ok());
    }
    EXPECT_EQ(advertisedMaxFormat(), k.advertised);
    EXPECT_EQ(clientOptions(1).max_payload_format().max_format(), k.advertised);
    // The connection starts from the advertised format, because the server's answer is compared
    // with the connection's current limit and not with the flags.
    client_->setMaxSupportedCompressionFormat(advertisedMaxFormat());
    ::RPC_ServerChannelOptions o;
    if (k.server) o.mutable_max_payload_format()->set_max_format(*k.server);
    ASSERT_TRUE(handle(o).ok());
    EXPECT_EQ(client_->maxSupportedCompressionFormat(), k.want);
    if (k.flag != nullptr) {
      // Must be cleared before the next case: zstd outranks the other flags, so leaving it on
      // would make every later case advertise 4.
      ASSERT_TRUE(setFlag(k.flag, false).ok());
    }
  }
}

TEST_F(ChanOptsTest, ServerOptionsApplied) {
  bool ducked = false, channelDucked = false;
  std::string zqv;
  // Stores the new state and answers whether it differs from the old one. Going from false to true
  // answers true, which is what lets `channelDuck` run.
  target_.duck = [&](bool d) { return std::exchange(ducked, d) != d; };
  target_.channelDuck = [&](bool d) { channelDucked = d; };
  target_.setZQV = [&](const std::string& s) { zqv = s; };
  ::RPC_ServerChannelOptions o;
  // Zero is accepted as the first number, so a new connection's recvSeq must start below it.
  o.set_sequence_number(0);
  o.mutable_lameduck_mode()->set_in_lameduck(true);
  o.mutable_netmon_remote_label()->set_label("/zqv/peer");
  o.mutable_failure_detection_delay()->set_fdd(7.5);
  o.mutable_package_name_option()->set_require_package_names(true);
  o.mutable_streaming_option();  // server_streaming_supported unset
  o.mutable_dependency_layer_option()->set_dependency_layer(2.5);
  ASSERT_TRUE(handle(o).ok());
  EXPECT_TRUE(ducked);
  EXPECT_TRUE(channelDucked);
  EXPECT_EQ(zqv, "/zqv/peer");
  {
    ::qcm::MutexLock l(&client_->mu());
    const connOptions& c = client_->opts();
    EXPECT_EQ(c.recvSeq, 0);
    EXPECT_TRUE(c.serverLameduck.mode);
    EXPECT_EQ(c.failureDelay, 7.5);
    EXPECT_TRUE(c.serverRequiresPackageNames);
    // The option was sent with its field unset, so this true value comes from the schema default.
    EXPECT_TRUE(c.allowFlowControl);
    EXPECT_EQ(c.serverDependencyLayer, 2.5);
    EXPECT_FALSE(c.sendResponseExtensionsOnAbortedStream);
  }
  // The same sequence number again is ignored as a whole.
  ::RPC_ServerChannelOptions again;
  again.set_sequence_number(0);
  again.mutable_lameduck_mode()->set_in_lameduck(false);
  again.mutable_streaming_option()->set_server_streaming_supported(false);
  // The lock scope above has ended by now, which this call needs because it takes `mu` itself.
  EXPECT_EQ(recvServerOptions(*client_, again), "");
  ::qcm::MutexLock l(&client_->mu());
  // Both fields were sent as false in the repeated packet; still being true shows that neither was
  // applied.
  EXPECT_TRUE(client_->opts().serverLameduck.mode);
  EXPECT_TRUE(client_->opts().allowFlowControl);
}

TEST_F(ChanOptsTest, UndecodableOptionsAreIgnored) {
  client_->setMaxSupportedCompressionFormat(4);
  LogRecorder rec;
  // Each 0xff byte announces another byte of a varint, so the input ends in the middle of a field
  // tag and cannot be parsed.
  EXPECT_TRUE(
      handleServerOptions(*client_, target_, "\xff\xff\xff", false).ok());
  // Options that parse but name no format would have lowered this to 1, so the 4 proves that
  // nothing was applied.
  EXPECT_EQ(client_->maxSupportedCompressionFormat(), 4);
  EXPECT_THAT(rec.Texts(logsink::Severity::kError),
              ElementsAre(HasSubstr(
                  "rpc.netAddrConn(peer): cannot unmarshal server options: ")));
}

TEST_F(ChanOptsTest, SecureConnectionRules) {
  // Version 7 is the lowest at which the signature is demanded.
  secure(7);
  ::RPC_ServerChannelOptions o;
  // Only the list has an entry and the label itself is unset; that alone triggers the refusal of
  // unencrypted options.
  o.add_sensitive_options(9);
  EXPECT_EQ(text(handle(o, false)),
            "sensitive options from server peer:1 unencrypted");
  EXPECT_TRUE(handle(o, true).ok());
  // Unsigned options on a secure version-7 connection end the dial.
  serverSends(::RPC_Request::CHANNEL_OPTIONS, ::RPC_ServerChannelOptions());
  Status s = awaitServerOptions(*client_, target_);
  EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kServerError));
  EXPECT_EQ(text(s), "server peer:1: secure channel options unprotected");
  // Signed ones are taken.
  serverSends(::RPC_Request::CHANNEL_OPTIONS, ::RPC_ServerChannelOptions(),
              true);
  // The packet is signed but not encrypted, which is accepted because it lists no sensitive
  // options.
  EXPECT_TRUE(awaitServerOptions(*client_, target_).ok());
}

TEST_F(ChanOptsTest, AwaitOtherPackets) {
  ::RPC_ConnectionFailureStatus cfs;
  cfs.mutable_reason()->set_message("full");
  std::optional<::RPC_ConnectionFailureStatus> handed;
  target_.setConnectionFailureStatus =
      [&](const ::RPC_ConnectionFailureStatus& c) { handed = c; };
  // The callback must receive the decoded status, while the waiting caller still gets an error.
  serverSends(::RPC_Request::CONNECTION_FAILURE_STATUS, cfs);
  Status s = awaitServerOptions(*client_, target_);
  EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kServerError));
  EXPECT_EQ(text(s),
            "received CONNECTION_FAILURE_STATUS while awaiting server options");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->reason().message(), "full");

  // The payload is irrelevant here, as the packet is refused by its type before any decoding.
  serverSends(::RPC_Request::HEALTH_CHECK, ::RPC_ServerChannelOptions());
  EXPECT_EQ(text(awaitServerOptions(*client_, target_)),
            "received HEALTH_CHECK while awaiting server options");

  ::shutdown(fds_[1], SHUT_WR);
  // Only the server's writing half was shut down, so the client reads a clean end of stream. The
  // resulting text shows the server's address placed in front of the underlying error.
  s = awaitServerOptions(*client_, target_);
  EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kServerError)) << s.Text();
  EXPECT_EQ(text(s), "reading channel options from server peer:1: EOF");
}

TEST_F(ChanOptsTest, UsageReportWarning) {
  ::RPC_ServerChannelOptions o;
  auto* r = o.mutable_permission_usage_report();
  r->set_service("Svc");
  r->set_method("Get");
  r->set_context_url("http://x/y");
  LogRecorder rec;
  recvServerOptions(*client_, o);
  // The matched permission was never set and prints as nothing, so the expected line ends with a
  // space.
  EXPECT_THAT(
      rec.Texts(logsink::Severity::kWarning),
      ElementsAre(
          "RPC /Svc.Get would have been rejected by RPC restrictions, but "
          "report_usage "
          "was enabled. More information: http://x/y Matched permission: "));
}

TEST_F(ChanOptsTest, FilteredText) {
  ::RPC_ServerChannelOptions s;
  s.mutable_netmon_remote_label()->set_label("secret-label");
  s.mutable_lameduck_mode()->set_in_lameduck(true);
  // Without a list the label is printed, which shows that the list added next is what removes it.
  EXPECT_THAT(filterServerSensitiveOptionsStr(s), HasSubstr("secret-label"));
  // In the server options 9 is the number of the label field; the client options below carry
  // theirs under 10.
  s.add_sensitive_options(9);
  s.add_sensitive_options(12345);  // no such field: clears nothing
  s.add_sensitive_options(-1);
  const std::string t = filterServerSensitiveOptionsStr(s);
  EXPECT_THAT(t, Not(HasSubstr("secret-label")));
  EXPECT_THAT(t, HasSubstr("in_lameduck: true"));
  // The list survives its own filtering, so a log reader can still tell which fields were
  // withheld.
  EXPECT_THAT(t, HasSubstr("sensitive_options: 9"));

  ::RPC_ClientChannelOptions c;
  c.mutable_netmon_remote_label()->set_label("me");
  c.mutable_psp_peer_tx_key();
  c.set_psp_version(3);
  const std::string ct = filterClientSensitiveOptionsStr(c);
  // The key is dropped although nothing lists it, while the version number beside it is still
  // printed.
  EXPECT_THAT(ct, Not(HasSubstr("psp_peer_tx_key")));
  EXPECT_THAT(ct, HasSubstr("psp_version: 3"));
  c.add_sensitive_options(10);
  EXPECT_THAT(filterClientSensitiveOptionsStr(c), Not(HasSubstr("\"me\"")));

  // A listed field this schema does not know is kept by parsing as an
  // unknown field; the log line leaves it out all the same.
  ::RPC_ServerChannelOptions sent;
  sent.add_sensitive_options(60);
  // Reflection adds field 60 as raw bytes, imitating a peer whose newer schema defines it.
  sent.GetReflection()->MutableUnknownFields(&sent)->AddLengthDelimited(
      60, "SECRET-KEY");
  ::RPC_ServerChannelOptions got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  // Plain protobuf text does print the unknown field, so its absence in the next check is the work
  // of the filter.
  EXPECT_THAT(got.ShortDebugString(), HasSubstr("SECRET-KEY"));
  EXPECT_THAT(filterServerSensitiveOptionsStr(got), Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace qcm::net::rpc
