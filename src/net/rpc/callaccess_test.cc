/*
 * Tests the Call accessors, status setters and hook read-outs on calls built by hand, with no
 * traffic sent. A Call is a server call by default, and the fixture turns it into a client call by
 * giving it a channel, so one test can compare both sides. Most tests set public fields, call an
 * accessor and compare, often from a table of cases. The wrapping of call errors is a process-wide
 * setting, which the test that changes it must put back.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/conn.h"
#include "net/rpc/flags.h"
#include "net/rpc/message.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "net/rpc/testauth/testauth.h"
#include "testing/stderrlog/stderrlog.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;

// RegisterRpc runs before the first test of the suite, ahead of the channels and connections that
// the tests create.
class CallAccessors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRpc(); }

  // A client call is one with a channel: an undialed channel without
  // addresses serves.
  static void makeClient(Call& c, bool alwaysSendCreds = false) {
    ClientConnOptions o;
    o.target = "test";
    o.startDialers = false;
    // Passed through so that a test can see Call::AlwaysSendCreds take its answer from the
    // channel.
    o.alwaysSendCreds = alwaysSendCreds;
    c.client = ClientConn::New(std::move(o));
  }
};

TEST_F(CallAccessors, StringShowsSideStartAndId) {
  // The two unstarted cases have the same service, method and id as the started ones, so they show
  // that String hides these until the start.
  struct Case {
    bool client;
    bool started;
    std::string want;
  } cases[] = {
      {true, false, "rpc.Call(not started, client)"},
      {false, false, "rpc.Call(not started, server)"},
      {true, true, "rpc.Call(/pkg.Svc.Get, #00000000000000ff, client)"},
      {false, true, "rpc.Call(/pkg.Svc.Get, #00000000000000ff, server)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Call call;
    if (c.client) makeClient(call);
    call.service = "pkg.Svc";
    call.method_name = "Get";
    // 255 is ff in hex, which String pads with zeros to sixteen digits.
    call.id = 255;
    if (c.started) call.atomic_started = 1;
    EXPECT_EQ(call.String(), c.want);
  }
}

TEST_F(CallAccessors, SetMethodAndMethod) {
  // The columns are the state before the call, the path, and the state wanted after it. An empty
  // service takes the one from the path and prefixes the monitoring name; a service already set
  // leaves both alone.
  struct Case {
    std::string service, monitoring, path;
    std::string wantService, wantMonitoring, wantMethod;
  } cases[] = {
      {"", "", "/pkg.Svc/Get", "pkg.Svc", "pkg.Svc", "Get"},
      {"", "/m", "/pkg.Svc/Get", "pkg.Svc", "pkg.Svc/m", "Get"},
      {"set.Before", "mon", "/pkg.Svc/Get", "set.Before", "mon", "Get"},
      // A path ParseMethod cannot split keeps the service and empties the
      // method.
      {"set.Before", "mon", "nonsense", "set.Before", "mon", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " on " + c.service);
    Call call;
    call.service = c.service;
    call.monitoring_name = c.monitoring;
    // A leftover name shows that setMethod replaces it even when the path yields no method.
    call.method_name = "Old";
    call.setMethod(c.path);
    EXPECT_EQ(call.service, c.wantService);
    EXPECT_EQ(call.monitoring_name, c.wantMonitoring);
    EXPECT_EQ(call.method_name, c.wantMethod);
  }

  Call client;
  makeClient(client);
  client.service = "pkg.Svc";
  client.method_name = "Get";
  // The header names another method than the fields do, so the result tells which source Method
  // read.
  client.req.set_method("/from.Header/Other");
  EXPECT_EQ(client.Method(), "/pkg.Svc.Get");
  Call server;
  server.service = "pkg.Svc";
  server.method_name = "Get";
  // The server's own service and method_name are set but not used, so the result stays empty until
  // the header has a method.
  EXPECT_EQ(server.Method(), "");
  server.req.set_method("/from.Header/Other");
  EXPECT_EQ(server.Method(), "/from.Header/Other");
}

TEST_F(CallAccessors, ServerOnlyAccessorsStopOnAClientCall) {
  // The exit path starts tasks; a forked copy of a threaded process may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Call call;
  makeClient(call);
  // The texts are regular expressions, which is why the star in the last one is escaped.
  struct Case {
    const char* text;
    std::function<void()> use;
  } cases[] = {
      {"rpc: Signed only available in Server",
       [&] { static_cast<void>(call.Signed()); }},
      {"rpc: LocalAddr only available in Server",
       [&] { static_cast<void>(call.LocalAddr()); }},
      {"rpc: StreamingCalvex only available in Server",
       [&] { static_cast<void>(call.StreamingCalvex()); }},
      {"rpc: Tracef only available in Server", [&] { call.Tracef("x"); }},
      {"rpc: LazyLog only available in Server",
       [&] { call.LazyLog(nullptr, false); }},
      {"cannot get context from a nil \\*rpc.Call; this indicates API misuse",
       [] { static_cast<void>(Context(nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The statement runs in a child process, so the parent lives on to the next case. Logging is
    // switched to stderr inside the child because EXPECT_DEATH matches the text against the
    // child's stderr.
    EXPECT_DEATH(
        {
          ::qcm::testing::stderrlog::LogToStderr();
          c.use();
        },
        c.text);
  }
}

TEST_F(CallAccessors, ServerCallsReadTheirConnection) {
  Call call;
  call.is_signed = true;
  // A connection does not make this a client call; only the channel does, so Signed passes its
  // check.
  call.conn = std::make_shared<conn>(false, nullptr, nullptr);
  call.conn->setLocalAddr("127.0.0.1:4000");
  call.conn->setStreamingCalvex(true);
  EXPECT_TRUE(call.Signed());
  EXPECT_EQ(call.LocalAddr(), "127.0.0.1:4000");
  EXPECT_TRUE(call.StreamingCalvex());
}

// Only a client call on a channel that asks for it always sends
// credentials.
TEST_F(CallAccessors, AlwaysSendCredsFollowsTheChannel) {
  Call server;
  EXPECT_FALSE(server.AlwaysSendCreds());
  // Both values are tried, since having a channel alone must not turn the answer on.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Call client;
    makeClient(client, on);
    EXPECT_EQ(client.AlwaysSendCreds(), on);
  }
}

// A server handler's lines go to its call's trace record, when it has one.
TEST_F(CallAccessors, ServerLinesReachTheCallsTraceRecord) {
  namespace dolmarz = ::qcm::stats::request::dolmarz;
  rpctrace::RegisterRpctrace();
  Call call;
  call.conn = std::make_shared<conn>(false, nullptr, nullptr);
  call.Tracef("before any record");  // nothing to write to
  call.trace = rpctrace::Trace::New();
  // The family name given here is the one ActiveTraces is asked for below.
  call.trace->Start(context::Background(), "Recv.CallAccessors", "M");
  call.Tracef("line 7");
  // LazyLog takes an object instead of a string, and the text comes from its String method.
  struct Text : dolmarz::Stringer {
    std::string String() const override { return "lazy text"; }
  };
  call.LazyLog(std::make_shared<Text>(), true);
  std::vector<dolmarz::TraceRef> running =
      dolmarz::ActiveTraces("Recv.CallAccessors");
  // An ASSERT, because running[0] is read next and must exist.
  ASSERT_EQ(running.size(), 1u);
  const std::vector<dolmarz::Event> ev = running[0]->Events();
  // The trace may hold events of its own before these, so only the last two are checked.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].What->String(), "line 7");
  // Tracef lines are not marked sensitive, while LazyLog passes on the flag it was given.
  EXPECT_FALSE(ev[ev.size() - 2].Sensitive);
  EXPECT_EQ(ev.back().What->String(), "lazy text");
  EXPECT_TRUE(ev.back().Sensitive);
  call.trace->Finish(Status());
  dolmarz::WaitForFamilyTasks();  // joins the task Start began
}

TEST_F(CallAccessors, ContextBySide) {
  // Static, so that the address used as the key stays valid as long as any context that holds it.
  static constexpr context::contextkey::Key kK("callaccess_test.k");
  auto call = std::make_shared<Call>();
  const context::Context parent =
      context::Context::WithValue(context::Background(), &kK, 1);
  call->parent_ctx = parent;
  // The contexts are compared by impl pointer, so the test asks for the very same context and not
  // merely an equal value.
  call->ctx = newCallContext(call, parent, std::nullopt);
  // A server call without a user context gives its own context.
  EXPECT_EQ(Context(call.get()).impl(), call->ctx);
  const context::Context user =
      context::Context::WithValue(context::Background(), &kK, 2);
  // This overwrites parent_ctx as well as user_ctx.
  call->InternalSetContext(user);
  EXPECT_EQ(Context(call.get()).impl(), user.impl());
  makeClient(*call);
  // The parent is put back so that it differs from user_ctx; otherwise the client check below
  // would pass whichever field Context read.
  call->parent_ctx = parent;
  EXPECT_EQ(Context(call.get()).impl(), parent.impl());
}

// The four flag pairs cover every combination, and the one with both flags set shows that
// encryption wins.
TEST_F(CallAccessors, SecurityLevel) {
  struct Case {
    bool encrypted, is_signed;
    ::security_pelra_l2::SecurityLevel want;
  } cases[] = {
      {true, true, ::security_pelra_l2::INTEGRITY_AND_PRIVACY},
      {true, false, ::security_pelra_l2::INTEGRITY_AND_PRIVACY},
      {false, true, ::security_pelra_l2::INTEGRITY_ONLY},
      {false, false, ::security_pelra_l2::SECURITY_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encrypted << c.is_signed);
    Call call;
    call.encrypted = c.encrypted;
    call.is_signed = c.is_signed;
    EXPECT_EQ(call.SecurityLevel(), c.want);
    // callInfo must report the same level, there as a plain integer.
    EXPECT_EQ(callInfo(call).security_level, static_cast<int32_t>(c.want));
  }
}

TEST_F(CallAccessors, ClearKeepsTheMethodAndDropsTheCarriers) {
  Call call;
  // The text sets the thirteen header fields that clear drops, plus four that it must keep: type,
  // method, payload_format and scheduling_hash.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(type: 0
           id: 9
           method: "/pkg.Svc/Get"
           deadline: 1.5
           suppress_dups: true
           trace_mask: 3
           global_id: 4
           traced_info {}
           tallix_context {}
           desired_format: 2
           sec_header { session_id: 1 }
           request_extensions {}
           encrypted_extensions: "x"
           stream_header {}
           brascot_forwarder_header {}
           payload_format: 3
           scheduling_hash: 77)pb",
      &call.req));
  call.resp.set_status(3);
  call.resp.set_error_detail("bad");
  ::RPC_Request argsMsg;
  // The call only points at this local message; clear forgets the pointer and does not free it.
  call.args = &argsMsg;
  call.pay_value = std::make_unique<::RPC_Request>();
  call.event_queue = std::make_unique<eventQueue>();
  call.clear();

  ::RPC_Request want;
  want.set_type(0);
  want.set_method("/pkg.Svc/Get");
  want.set_payload_format(3);
  want.set_scheduling_hash(77);
  EXPECT_EQ(call.req.ShortDebugString(), want.ShortDebugString());
  // A serialized size of zero means that no response field is left set, the status and error
  // detail included.
  EXPECT_EQ(call.resp.ByteSizeLong(), 0u);
  EXPECT_EQ(call.args, nullptr);
  EXPECT_EQ(call.pay_value, nullptr);
}

TEST_F(CallAccessors, ErrWrapsOnlyWhenAsked) {
  const Status unreachable =
      rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "down");
  // Taken from the status itself, so the test does not fix which canonical code kUnreachable maps
  // to.
  const st::Code canonical = st::CanonicalCode(unreachable);
  // The third case has code 0 with a message: it must come back as OK and unwrapped although
  // wrapping is on.
  struct Case {
    bool wrap;
    Status status;
    std::string want;  // empty: OK
  } cases[] = {
      {false, OkStatus(), ""},
      {true, OkStatus(), ""},
      {true, rs::NewStatus(rs::RPCSpace(), 0, "fine"), ""},
      {false, unreachable, unreachable.Text()},
      {true, unreachable, "/pkg.Svc.Get: " + unreachable.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wrap << " " << c.status.Text());
    // Err reads this setting when it is called, so it has to be set before.
    SetWrapCallErrors(c.wrap);
    Call call;
    call.service = "pkg.Svc";
    call.method_name = "Get";
    call.status = c.status;
    Status err = call.Err();
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok());
      continue;
    }
    EXPECT_EQ(err.Text(), c.want);
    // Wrapped or not, the error must still match its canonical code, so callers can test it the
    // same way in both modes.
    EXPECT_TRUE(err.Is(st::CanonicalError(canonical)));
    // A neighbouring code must not match, which rules out an Is that accepts anything.
    EXPECT_FALSE(err.Is(st::CanonicalError(canonical + 1)));
    EXPECT_EQ(err.As<callError>() != nullptr, c.wrap);
    // The original status must be found through the wrapper, with its own code unchanged.
    auto [carried, found] = st::FromError(err);
    EXPECT_TRUE(found);
    EXPECT_TRUE(rs::IsCode(carried, rs::kUnreachable));
  }
  // Puts the process-wide setting back to off for the tests that follow.
  SetWrapCallErrors(false);
}

// With code 0 the caller gets OK, yet the stored status keeps the message "fine". With another
// code the returned error is the stored status itself.
TEST_F(CallAccessors, SetStatusGivesAnErrorOnlyForNonzeroCodes) {
  Call call;
  EXPECT_TRUE(call.setStatus(0, "fine").ok());
  EXPECT_EQ(st::String(call.status), "OK: fine");
  EXPECT_EQ(rs::ToLegacy(call.status), 0);
  Status err = call.setStatus(rs::kServerError, "broke");
  EXPECT_TRUE(rs::IsCode(err, rs::kServerError));
  EXPECT_TRUE(err.SameAs(call.status));
}

TEST_F(CallAccessors, PayloadFormatAndNewMessage) {
  Call call;
  EXPECT_EQ(GetPayloadFormat(call, true), 0);
  EXPECT_EQ(GetPayloadFormat(call, false), 0);
  // The two sides get different values, so reading the wrong header would fail.
  call.req.set_payload_format(4);
  call.resp.set_payload_format(3);
  EXPECT_EQ(GetPayloadFormat(call, true), 4);
  EXPECT_EQ(GetPayloadFormat(call, false), 3);

  // The encrypted flag stays false, so the checks show that newMessage copies the flags and does
  // not simply set them.
  call.is_signed = true;
  call.privacy_boosted = true;
  call.delegation_token = "tok";
  MessagePtr m = call.newMessage();
  EXPECT_TRUE(m->is_signed);
  EXPECT_FALSE(m->encrypted);
  EXPECT_TRUE(m->privacy_boosted);
  EXPECT_EQ(m->delegation_token, "tok");
  // The buffer may be larger than asked for, so only the lower bound is checked.
  EXPECT_GE(m->buf.cap, 1024u);
  // newMessage hands the message over to its caller, who has to free it.
  msgfree(m);
}

// The times, counters and ids have distinct values, so two fields swapped in callInfo would fail.
TEST_F(CallAccessors, CallInfoSummarisesTheCall) {
  Call call;
  call.start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  call.elapsed = std::chrono::milliseconds(5);
  call.server_start =
      std::chrono::system_clock::time_point(std::chrono::seconds(101));
  call.server_elapsed = std::chrono::milliseconds(3);
  // Plain nanosecond counts, which callInfo turns into durations.
  call.elapsed_on_send = 11;
  call.elapsed_on_recv = 12;
  call.elapsed_on_close_send = 13;
  call.request_len = 21;
  call.resp_len = 22;
  call.effective_qos = static_cast<::qcm::net::base::netqos::Class>(2);
  call.wire_in_bytes = 31;
  call.wire_out_bytes = 32;
  call.remote_addr = "10.0.0.1:80";
  call.remote_peer.user = "alice";
  call.id = 41;
  call.span.TraceID = 51;
  call.is_signed = true;
  call.auth_info = std::make_shared<testauth::TestAuthInfo>();

  rpctypes::CallInfo ci = callInfo(call);
  EXPECT_EQ(ci.start, call.start);
  EXPECT_EQ(ci.elapsed, call.elapsed);
  EXPECT_EQ(ci.server_start, call.server_start);
  EXPECT_EQ(ci.server_elapsed, call.server_elapsed);
  EXPECT_EQ(ci.elapsed_on_send.count(), 11);
  EXPECT_EQ(ci.elapsed_on_recv.count(), 12);
  EXPECT_EQ(ci.elapsed_on_close_send.count(), 13);
  EXPECT_EQ(ci.request_len, 21);
  EXPECT_EQ(ci.resp_len, 22);
  EXPECT_EQ(ci.qos, 2);
  EXPECT_EQ(ci.wire_in_bytes, 31);
  EXPECT_EQ(ci.wire_out_bytes, 32);
  EXPECT_EQ(ci.remote_addr, "10.0.0.1:80");
  EXPECT_EQ(ci.remote_peer.user, "alice");
  EXPECT_EQ(ci.request_id, 41u);
  EXPECT_EQ(ci.trace_id, 51u);
  // Signed but not encrypted, hence INTEGRITY_ONLY, which is 1 as an integer.
  EXPECT_EQ(ci.security_level, 1);
  EXPECT_EQ(ci.protocol, "testauth");
  // callInfo does not set these three, so they keep their defaults.
  EXPECT_EQ(ci.parent_request_id, 0u);
  EXPECT_FALSE(ci.streaming);
  EXPECT_EQ(ci.legacy_stream_type, 0);

  // callInfo tests the mask against 0x8001. 0x1 and 0x8000 each hit one of its bits; 0x2 and 0x80
  // hit neither, so a nonzero mask alone is not enough.
  struct MaskCase {
    uint32_t mask;
    bool want;
  } masks[] = {
      {0, false}, {0x1, true}, {0x8000, true}, {0x2, false}, {0x80, false}};
  for (const MaskCase& m : masks) {
    SCOPED_TRACE(m.mask);
    call.span.Mask = m.mask;
    EXPECT_EQ(callInfo(call).tracing_enabled, m.want);
  }
  // Without auth info the protocol is left empty.
  call.auth_info.reset();
  EXPECT_EQ(callInfo(call).protocol, "");
}

}  // namespace
}  // namespace qcm::net::rpc
