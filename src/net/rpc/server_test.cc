/*
 * Tests the pieces a server connection uses to answer a call: response writing, cancellation,
 * inbound-call lookup, the duplicate cache, CIDR and machine-owner settings, and request
 * deadlines. The call tests run no serving loop: they build a call by hand, let it write to one
 * end of a socket pair, and read the answer back from the other end. The duplicate-cache tests
 * follow an entry from its first lookup, through an answer that releases waiters, to the finish
 * that charges or removes it. Flags and the inbound hook are process-wide, so tests that change
 * them put them back before returning.
 */
#include "net/rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/logsink/logsink.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/config.h"
#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/flags.h"
#include "net/rpc/handshake.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/serve.h"
#include "net/rpc/serve_testutil.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/testecho/echo.pb.h"
#include "security/prodid/core/wexil/wexil.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/subprocess.h"

namespace qcm::net::rpc {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;
namespace dolmarz = ::qcm::stats::request::dolmarz;
using ::rpc::testecho::EchoResponse;
using Clock = std::chrono::system_clock;

// A server connection writing to one end of a socketpair and a client
// connection reading the other end.
class ServerCallTest : public ::testing::Test {
 protected:
  // The server connection gets no source and the client connection no writer, so bytes flow one
  // way only. Tests write answers and read them on the same thread, which works only while the
  // socket can buffer everything written before the first read.
  void SetUp() override {
    RegisterRpc();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    writer_ = std::make_unique<FdWriter>(fds_[0]);
    server_ = std::make_shared<conn>(true, std::make_unique<noAuth>("client"),
                                     nullptr, writer_.get());
    src_ = std::make_unique<FdSource>(fds_[1]);
    client_ = std::make_unique<conn>(false, std::make_unique<noAuth>("server"),
                                     src_.get());
  }
  // The fixture's reference to the server connection goes before the descriptors are closed, so
  // that reference cannot keep a connection writing to a closed descriptor. The calls are locals
  // of the test bodies and have already released theirs.
  void TearDown() override {
    server_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
    dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
  }

  // Builds a call that looks as if its request had been read and its handler started. The service
  // and method stay empty, which is why the inbound tests expect an empty method name.
  std::shared_ptr<Call> newCall(uint64_t id) {
    auto c = std::make_shared<Call>();
    c->conn = server_;
    c->id = id;
    c->start = Clock::now();
    c->ctx = newCallContext(c, context::Background(), std::nullopt);
    c->atomic_started.store(1);
    return c;
  }
  static std::unique_ptr<EchoResponse> echo(std::string_view payload) {
    auto r = std::make_unique<EchoResponse>();
    r->set_payload(std::string(payload));
    return r;
  }

  int fds_[2] = {-1, -1};
  // Both connections hold raw pointers to the writer and source, so each of these is declared
  // before the connection that uses it. Members are destroyed in reverse order, which keeps the
  // pointers valid for the connection's whole life.
  std::unique_ptr<FdWriter> writer_;
  std::shared_ptr<conn> server_;
  std::unique_ptr<FdSource> src_;
  std::unique_ptr<conn> client_;
};

// Both messages are sent before either is read. The sequence number starts at 0 and grows by one
// for each message, and the protocol version goes out only with number 0.
TEST_F(ServerCallTest, StreamResponsesCountUpAndCarryTheVersionOnce) {
  servetest::EventRecorder rec;
  auto c = newCall(7);
  c->streaming = true;
  int hookRuns = 0;
  c->pre_resp_hook = [&](std::chrono::nanoseconds) { ++hookRuns; };
  for (const char* p : {"one", "two"}) {
    c->pay_value = echo(p);
    ASSERT_TRUE(c->SendStreamResponse().ok());
  }
  struct row {
    int32_t seqno;
    bool version;
    std::string payload;
  };
  for (const row& want : {row{0, true, "one"}, row{1, false, "two"}}) {
    SCOPED_TRACE(want.seqno);
    servetest::answer r = servetest::readAnswer(*client_);
    EXPECT_EQ(r.hdr.id(), 7u);
    EXPECT_EQ(r.hdr.seqno(), want.seqno);
    // Presence and value are checked separately: a streamed message must state explicitly that it
    // is not final, and an absent field would also read as false.
    EXPECT_TRUE(r.hdr.has_final_response());
    EXPECT_FALSE(r.hdr.final_response());
    EXPECT_EQ(r.hdr.has_protocol_version(), want.version);
    if (want.version) {
      EXPECT_EQ(r.hdr.protocol_version(), 2);
    }
    EXPECT_EQ(r.hdr.status(), kLegacyStreamingOK);
    EXPECT_EQ(r.hdr.server_id(), serverID());
    EchoResponse got;
    ASSERT_TRUE(got.ParseFromString(r.payload));
    EXPECT_EQ(got.payload(), want.payload);
  }
  // The hook runs before the first response only, although two were sent.
  EXPECT_EQ(hookRuns, 1);
  // The call keeps the next number to use, so after messages 0 and 1 it holds 2.
  EXPECT_EQ(c->seqno, 2);
  EXPECT_GT(c->resp_len, 0);
  EXPECT_EQ(c->resp_len, c->wire_out_bytes);
  EXPECT_EQ(rec.events(),
            (std::vector<hookEvent>{kServerResponseSent, kServerResponseSent}));
}

// Without a stream header the extensions go out with the final response. With one, they go out at
// end of data, or on a final response lacking it if the client asked for them on aborted streams.
// The last row shows that this option alone does not attach them to an ordinary message.
TEST_F(ServerCallTest, ResponseExtensionsGoOutAtTheEndOfData) {
  struct row {
    const char* name;
    bool header;
    bool endOfData;
    bool final;
    bool onAbort;  // the client asked for extensions on aborted streams
    bool want;
  };
  const row rows[] = {
      {"unary final", false, false, true, false, true},
      {"legacy intermediate", false, false, false, true, false},
      {"stream end of data", true, true, false, false, true},
      {"stream final without end of data", true, false, true, false, false},
      {"stream final, extensions on abort", true, false, true, true, true},
      {"stream message", true, false, false, true, false},
  };
  uint64_t id = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      ::qcm::MutexLock l(&server_->mu());
      // The option belongs to the connection, not to the call, so it is set under the connection's
      // mutex and rewritten for each row to keep one row from affecting the next.
      server_->opts().sendResponseExtensionsOnAbortedStream = r.onAbort;
    }
    auto c = newCall(++id);
    // True only for the legacy intermediate row, the one case that is neither final nor framed by
    // a stream header.
    c->streaming = !r.header && !r.final;
    c->resp_ext
        .MutableExtension(
            ::rpc::NeedsBetterSecurityLevel::message_set_extension)
        ->set_needed_security_level(::rpc::NeedsBetterSecurityLevel::INTEGRITY);
    ::rpc::StreamHeader h;
    h.set_sequence(3);
    if (r.endOfData) h.set_end_of_data(true);
    auto [m, err] =
        c->sendResponse(nullptr, "bytes", {}, r.final, r.header ? &h : nullptr);
    // The returned buffer is the caller's to release. Freeing it before the assertion keeps a
    // failing row from leaking it.
    msgfree(m);
    ASSERT_TRUE(err.ok()) << err.Text();
    servetest::answer got = servetest::readAnswer(*client_);
    EXPECT_EQ(got.hdr.has_response_extensions(), r.want);
    // Sending the extensions also clears them on the call; when they are held back they stay there
    // for a later response.
    EXPECT_EQ(c->resp_ext.ByteSizeLong() == 0, r.want);
    EXPECT_EQ(got.hdr.type(), r.header ? ::RPC_Request::STREAM_MESSAGE
                                       : ::RPC_Request::REQUEST);
    EXPECT_EQ(got.hdr.stream_header().sequence(), r.header ? 3 : 0);
    EXPECT_EQ(got.payload, "bytes");
  }
}

TEST_F(ServerCallTest, EncodeFailureIsAnsweredWithTheWritersStatus) {
  auto c = newCall(9);
  // A result missing a required field cannot be encoded.
  c->pay_value = std::make_unique<::rpc::NeedsBetterSecurityLevel>();
  // With no ready-made payload given, sendResponse has to encode pay_value itself, and that is the
  // step that fails here.
  auto [m, err] = c->sendResponse(nullptr, std::nullopt, {}, true, nullptr);
  msgfree(m);
  EXPECT_TRUE(err.ok()) << err.Text();  // the header-only answer went out
  servetest::answer got = servetest::readAnswer(*client_);
  EXPECT_EQ(got.payload, "");
  EXPECT_TRUE(rs::IsCode(got.status, rs::kServerError)) << got.status.Text();
  EXPECT_NE(got.status.Text().find("could not encode payload"),
            std::string::npos);
}

// A call without a connection has nowhere to write, so the error comes back to the caller and is
// also stored as the call's status. The duplicate entry must still be finished, or requests
// waiting on it would never be released.
TEST_F(ServerCallTest, WithoutConnectionTheCallNeedsInitialization) {
  auto cache = newDupCache();
  dupCache::found f = cache->lookup({"conn:1", "/S.M", 5});
  ASSERT_TRUE(f.first);
  auto c = newCall(5);
  c->conn = nullptr;
  auto [m, err] =
      c->sendResponse(f.entry.get(), std::nullopt, {}, true, nullptr);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(rs::IsCode(err, rs::kServerError));
  EXPECT_EQ(st::AsStatusRep(err)->msg(),
            "RPC Call structure needs initialization");
  EXPECT_TRUE(rs::IsCode(c->status, rs::kServerError));
  // Not reusable: the entry is gone and its waiters are released.
  EXPECT_FALSE(cache->contains({"conn:1", "/S.M", 5}));
  EXPECT_TRUE(f.entry->wait->Closed());
}

// The first cancellation fixes the status, the message and the closed Done signal. The second,
// with a different code and text, changes none of them.
TEST_F(ServerCallTest, CancelServerCallActsOnce) {
  auto c = newCall(11);
  c->cancelServerCall(rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "first"));
  c->cancelServerCall(
      rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, "second"));
  ASSERT_TRUE(c->ctx->finishStatus().has_value());
  EXPECT_TRUE(rs::IsCode(*c->ctx->finishStatus(), rs::kCancelled));
  EXPECT_EQ(st::AsStatusRep(c->cancel_status.get())->msg(), "first");
  EXPECT_TRUE(c->ctx->Done()->Closed());
  EXPECT_TRUE(context::Context(c->ctx).Err().Is(context::Canceled()));
}

TEST_F(ServerCallTest, InboundFindsTheServerCallOfAContext) {
  auto c = newCall(0x2a);
  // The returned object reads and writes the live call rather than a snapshot: extensions added
  // through it land in the call's resp_ext, and later changes to the call's start time and
  // streaming flag show up in Info.
  std::shared_ptr<InboundCall> in = Inbound(Context(c.get()));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Method(), "");
  // The id is printed as 16 hexadecimal digits padded with zeros, so 0x2a becomes
  // 000000000000002a.
  EXPECT_EQ(in->String(), "rpc.InboundCall(, #000000000000002a, inbound)");
  EXPECT_EQ(in->ID(), std::make_pair(uint64_t{0x2a}, true));
  EXPECT_EQ(in->ReqExt(), nullptr);
  in->ModifyRespExt([](::proto2::bridge::MessageSet& ext) {
    ext.MutableExtension(
        ::rpc::NeedsBetterSecurityLevel::message_set_extension);
  });
  EXPECT_NE(c->resp_ext.ByteSizeLong(), 0u);
  EXPECT_EQ(Inbound(context::Background()), nullptr);

  // The inbound hook's answer replaces the found call.
  auto c2 = newCall(0x2b);
  auto other = std::make_shared<inboundCall>(c2.get());
  SetInboundHook(
      [&](const context::Context&, std::shared_ptr<InboundCall> found) {
        EXPECT_EQ(found->ID().first, 0x2au);
        return other;
      });
  EXPECT_EQ(Inbound(Context(c.get())), other);
  // The hook is process-wide and captures a local by reference, so it has to be removed before
  // this test returns.
  SetInboundHook(nullptr);

  // A call that has not started reports no elapsed time.
  c->start = {};
  EXPECT_EQ(in->Info().elapsed.count(), 0);
  c->streaming = true;
  EXPECT_EQ(in->Info().legacy_stream_type, 1);
}

// A success or an application error is a result that duplicates may share, so the entry stays. An
// RPC error is not, so the entry is dropped and a later request with the same key could run
// afresh.
TEST(DupCacheTest, ReusableOutcomesAreChargedAndOthersRemoved) {
  struct row {
    const char* name;
    Status status;
    bool kept;
  };
  const row rows[] = {
      {"ok", OkStatus(), true},
      {"application error", rs::NewStatus(rs::AppSpace(), 7, "app"), true},
      {"zero application error", rs::NewStatus(rs::ZeroAppSpace(), 1, "zero"),
       true},
      {"rpc error",
       rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, "late"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto cache = newDupCache();
    const dupKey key{"user:alice", "/S.M", 1};
    dupCache::found f = cache->lookup(key);
    ASSERT_TRUE(f.first);
    EXPECT_FALSE(cache->lookup(key).first);
    dupFinishRequest(f.entry.get(), r.status,
                     std::make_shared<const std::string>(100, 'x'));
    EXPECT_TRUE(f.entry->wait == nullptr || f.entry->wait->Closed());
    EXPECT_EQ(cache->contains(key), r.kept);
    // A kept entry is charged its payload plus a fixed 80 bytes: 100 + 80 = 180. The key's length
    // does not count, as tests with shorter keys see the same surcharge.
    EXPECT_EQ(cache->size(), r.kept ? 180 : 0);
    // This signal is never raised, so dupWait can return only because the entry itself was
    // settled.
    Signal never;
    std::optional<dupCache::outcome> o = dupWait(*f.entry, never);
    EXPECT_EQ(o.has_value(), r.kept);
    if (o.has_value()) {
      EXPECT_EQ(o->Pay->size(), 100u);
    }
  }
}

// Each entry costs 1000 + 80 = 1080 bytes. One mebibyte is 1048576 bytes, so 970 entries (1047600)
// fit and the 971st (1048680) does not; adding it evicts id 0 and leaves id 1 as the oldest.
TEST(DupCacheTest, EvictsOldestBeyondOneMebibyte) {
  auto cache = newDupCache();
  for (uint64_t id = 0; id < 971; ++id) {
    dupCache::found f = cache->lookup({"conn:1", "/S.M", id});
    dupFinishRequest(f.entry.get(), OkStatus(),
                     std::make_shared<const std::string>(1000, 'p'));
    if (id == 969) {
      EXPECT_EQ(cache->entries(), 970u);
    }
  }
  EXPECT_EQ(cache->entries(), 970u);
  EXPECT_EQ(cache->size(), 970 * 1080);
  EXPECT_FALSE(cache->contains({"conn:1", "/S.M", 0}));
  EXPECT_TRUE(cache->contains({"conn:1", "/S.M", 1}));

  // One entry above the limit leaves the cache empty.
  dupCache::found big = cache->lookup({"conn:1", "/S.M", 5000});
  // The payload alone equals the limit, so the surcharge pushes the entry over it. Eviction then
  // removes the older entries and finally the new one too.
  dupFinishRequest(big.entry.get(), OkStatus(),
                   std::make_shared<const std::string>(kDupCacheMaxSize, 'b'));
  EXPECT_EQ(cache->entries(), 0u);
  EXPECT_EQ(cache->size(), 0);
}

// The handler's outcome reaches the waiting duplicates before the entry is
// finished (its response still unwritten): a reusable one as the very
// buffer given, uncharged until the entry is finished with it; any other
// removes the entry, and finishing it afterwards with another outcome
// gives its duplicates nothing.
TEST(DupCacheTest, AnswerReachesWaitersBeforeTheEntryIsFinished) {
  struct row {
    const char* name;
    Status answered;  // what the handler returned
    Status finished;  // the call's status once its response went
  };
  const Status ok = OkStatus();
  const Status failed = rs::NewStatus(rs::RPCSpace(), rs::kServerError, "x");
  const row rows[] = {
      {"ok", ok, ok},
      {"application error", rs::NewStatus(rs::AppSpace(), 7, "app"),
       rs::NewStatus(rs::AppSpace(), 7, "app")},
      {"rpc error, finished as ok", failed, ok},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool kept = reusable(r.answered);
    auto cache = newDupCache();
    const dupKey key{"conn:1", "/S.M", 1};
    dupCache::found first = cache->lookup(key);
    dupCache::found copy = cache->lookup(key);
    ASSERT_FALSE(copy.first);
    Signal never;
    std::optional<dupCache::outcome> got;
    // The waiter writes got without a lock, so got may be read only after the join below.
    std::jthread waiter([&] { got = dupWait(*copy.entry, never); });
    const auto pay = std::make_shared<const std::string>(100, 'x');
    dupAnswer(first.entry.get(), r.answered, pay);
    waiter.join();
    EXPECT_EQ(got.has_value(), kept);
    if (got.has_value()) {
      // Compares pointers, not contents: duplicates share the handler's buffer.
      EXPECT_EQ(got->Pay, pay) << "the duplicate holds a copy";
      EXPECT_EQ(rs::IsApplicationError(got->Error).found, !r.answered.ok());
    }
    EXPECT_EQ(cache->contains(key), kept);
    EXPECT_EQ(cache->size(), 0);

    // No payload is passed here, so a kept entry is charged for the one dupAnswer stored, 100 + 80
    // = 180. In the last row the entry is already gone, and finishing it as OK must not bring it
    // back.
    dupFinishRequest(first.entry.get(), r.finished, nullptr);
    EXPECT_EQ(cache->contains(key), kept);
    EXPECT_EQ(cache->size(), kept ? 180 : 0);
    std::optional<dupCache::outcome> later = dupWait(*copy.entry, never);
    EXPECT_EQ(later.has_value(), kept);
    if (later.has_value()) {
      EXPECT_EQ(later->Pay, pay);
    }
  }
}

TEST(CidrFlagTest, SetParsesAndMasksEveryItem) {
  struct row {
    std::string text;
    bool ok;
    std::string stored;
  };
  const row rows[] = {
      {"10.1.2.3/8", true, "10.0.0.0/8"},
      {"2001:db8::1/32,192.0.2.7/24", true, "2001:db8::/32,192.0.2.0/24"},
      {"10.0.0.0/0", true, "0.0.0.0/0"},
      {"", false, ""},
      {"10.0.0.0/8, 192.168.0.0/16", false, "10.0.0.0/8"},
      {"10.0.0.0/8,", false, "10.0.0.0/8"},
      {"10.0.0.0/33", false, ""},
      {"10.0.0.0", false, ""},
      {"10.0.0.0/+8", false, ""},
      {"host/8", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    cidrFlag f;
    Status s = f.Set(r.text);
    EXPECT_EQ(s.ok(), r.ok) << s.Text();
    if (!r.ok) {
      EXPECT_NE(s.Text().find("invalid CIDR address"), std::string::npos);
    }
    EXPECT_EQ(f.String(), r.stored);
  }
}

TEST(CidrFlagTest, ContainsChecksTheMaskedPrefix) {
  cidrFlag f;
  ASSERT_TRUE(f.Set(kDefaultTrampolineRanges).ok());
  EXPECT_EQ(f.String(), kDefaultTrampolineRanges);
  struct row {
    const char* ip;
    bool in;
  };
  // An IPv4-mapped IPv6 address is matched against the IPv4 ranges, and text that is not an
  // address is simply outside every range.
  for (const row& r :
       {row{"192.0.2.200", true}, row{"198.51.100.1", true},
        row{"203.0.114.1", false}, row{"8.8.8.8", false},
        row{"2001:db8:ffff::1", true}, row{"2001:db9::1", false},
        row{"::ffff:203.0.113.9", true}, row{"not an address", false}}) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(f.Contains(r.ip), r.in);
  }
  // A flag with no ranges contains nothing.
  EXPECT_FALSE(cidrFlag().Contains("192.0.2.1"));
}

TEST(ServerSettingsTest, TrampolineFlagIsDeclaredWithItsDefault) {
  RegisterRpc();
  const ::qcm::base::flag::Flag* f =
      ::qcm::base::flag::CommandLine().Lookup("rpc_trampoline_ip_range");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, kDefaultTrampolineRanges);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(
      f->usage.rfind(
          "Comma-separated IP ranges trusted to proxy incoming connections. ",
          0),
      0u);
  EXPECT_EQ(TrampolineIPRange(), f->value);
}

TEST(ServerSettingsTest, ReadMachineOwnerStripsTheUserPrefix) {
  ::qcm::testing::logrecorder::LogRecorder logs;
  security::prodid::core::wexil::RegisterWexil();
  const std::string dir = util::testutil::MakeTempDir();
  ASSERT_TRUE(::qcm::base::flag::CommandLine()
                  .Set("live_korvane_machine_identity_dir", dir)
                  .ok());

  // A missing file is not fatal: the owner stays empty and exactly one info line is logged.
  readMachineOwner();  // no identity file
  EXPECT_EQ(MachineOwner(), "");
  std::vector<std::string> info =
      logs.Texts(::qcm::base::logsink::Severity::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].rfind("Got error when getting machine owner: ", 0), 0u)
      << info[0];

  security::prodid::core::wexil::KorvaneMachineIdentityProto p;
  p.mutable_owner()->set_scope(
      ::security::credentials::PrincipalProto::OLVQ_USER);
  p.mutable_owner()->mutable_olvq_user()->set_user_name("alice");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before readMachineOwner opens it. Partial serialization writes the message even if required
  // fields are unset.
  std::ofstream(dir + "/machine_identity.pb", std::ios::binary)
      << p.SerializePartialAsString();
  readMachineOwner();
  EXPECT_EQ(MachineOwner(), "alice");
  ASSERT_TRUE(::qcm::base::flag::CommandLine()
                  .Set("live_korvane_machine_identity_dir",
                       "/etc/korvanemachineidentity/live")
                  .ok());
}

// The deadline must fit a signed 64-bit count of nanoseconds, which ends near 9.22e9 seconds. So
// 9.3e9 gives no deadline although it is finite, while 1.5 gives now plus 1500000000 ns.
TEST(RequestDeadlineTest, OnlyPositiveFiniteSecondsGiveADeadline) {
  const Clock::time_point now = Clock::now();
  struct row {
    double seconds;
    bool has;
  };
  for (const row& r : {row{1.5, true}, row{1e-9, true}, row{0, false},
                       row{-1, false}, row{std::nan(""), false},
                       row{std::numeric_limits<double>::infinity(), false},
                       row{-std::numeric_limits<double>::infinity(), false},
                       row{1e300, false}, row{9.3e9, false}}) {
    SCOPED_TRACE(r.seconds);
    auto d = requestDeadline(r.seconds, now);
    ASSERT_EQ(d.has_value(), r.has);
    if (r.has) {
      // The clock may tick more coarsely than a nanosecond, so the expected value is cut to the
      // clock's own unit before comparing.
      EXPECT_EQ(
          *d - now,
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::nanoseconds(static_cast<int64_t>(r.seconds * 1e9))));
    }
  }
}

}  // namespace
}  // namespace qcm::net::rpc
