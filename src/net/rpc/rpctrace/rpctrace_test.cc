/*
 * Checks what a call's trace record shows in its two outputs: the request log, through `Start`,
 * `RecordPayload`, `Printf` and `Finish`, and the distributed-trace span, through the Quenda
 * operations. The fixture feeds span ids from a queue and collects finished span records in a
 * vector, so expected ids and annotations are exact. Request-log cases start a record, look its
 * trace up by family while it is still active, then read its events. Annotation cases fill a
 * record with the setters, run one operation under a live span, finish the span and unpack the
 * collected record. Registration is process-wide and has to precede both paths.
 */
#include "net/rpc/rpctrace/rpctrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "rezadudiz/tracing/trace/span.h"
#include "rezadudiz/tracing/trace/trace.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/scoped_env.h"

// The value groups are written with designated initializers that name only
// the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qcm::net::rpc::rpctrace {
namespace {

using namespace std::chrono_literals;
using ::qcm::rezadudiz::tracing::trace::Span;
using ::qcm::rezadudiz::tracing::trace::SpanKey;
using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace dolmarz = ::qcm::stats::request::dolmarz;
namespace trace = ::qcm::rezadudiz::tracing::trace;
namespace ipaddress = ::qcm::net::base::ipaddress;
namespace netqos = ::qcm::net::base::netqos;

// Runs the registrations a single time per process, whichever test comes first. Tests outside the
// fixture call it themselves, because nothing else declares the flag or parses the title template
// for them.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::base::flag::SetOSArgs({"rpctrace_test"});
    ::qcm::base::log::RegisterLog();
    trace::RegisterTrace();
    ::qcm::tech::env::client::envaddr::RegisterEnvaddr();
    RegisterRpctrace();
  });
}

// `ip` must be a valid literal, since the parse result is dereferenced unchecked. IPv6 is written
// without brackets, as in "::1"; the brackets appear only when the address is printed.
NetAddr TCP(std::string_view ip, int32_t port) {
  return NetAddr{"tcp", *ipaddress::ParseIP(ip), port, ""};
}
// Has neither IP nor port, so such a peer is shown by its path and yields no address fields in
// annotations.
NetAddr Unix(std::string path) { return NetAddr{"unix", {}, 0, path}; }

// The running request-log trace of `family` (the test's only one).
dolmarz::TraceRef Running(std::string_view family) {
  std::vector<dolmarz::TraceRef> all = dolmarz::ActiveTraces(family);
  // Returns an empty reference unless exactly one trace is active. Callers therefore use a family
  // name of their own for each case and assert the result before dereferencing it.
  if (all.size() != 1) return dolmarz::TraceRef();
  return std::move(all[0]);
}

// Both test hooks capture `this`, so they must be removed in TearDown before the fixture's vector
// and queue are destroyed.
class RpctraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }
  void SetUp() override {
    ::qcm::base::korvane::SetStartupStateForTest(1);
    ASSERT_TRUE(::qcm::base::flag::Set("quenda_trace_period", "1").ok());
    trace::internal::SetSinkForTest(
        [] { return true; },
        [this](const ::TraceRecord& r) { records_.push_back(r); });
    // Hands out the queued ids in order, then 99 once the queue is empty, so a span started
    // without queued ids still gets a nonzero id.
    trace::internal::SetIDSourceForTest([this]() -> uint64_t {
      if (ids_.empty()) return 99;
      const uint64_t id = ids_.front();
      ids_.pop_front();
      return id;
    });
    // The monitor address is process-wide state that PrologueHTML changes, so each test starts
    // with it cleared.
    SetMonitorAddress("");
  }
  void TearDown() override {
    // Joins the request log's family tasks that Start began.
    dolmarz::WaitForFamilyTasks();
    trace::internal::SetSinkForTest(nullptr, nullptr);
    trace::internal::SetIDSourceForTest(nullptr);
    ::qcm::base::korvane::SetStartupStateForTest(0);
  }
  // A traced root span with these ids, and a context holding it.
  context::Context WithSpan(Span& s, uint64_t trace_id, uint64_t span_id,
                            trace::Mask mask = trace::kSampled) {
    // A root span draws its own id first and its trace id second, hence the reversed order.
    // WithSpan(s, 0x77, 0x55) queues 0x55, 0x77 and gives span id 0x55 in trace 0x77.
    ids_ = {span_id, trace_id};
    s.Start(nullptr, trace::kLocal, "call");
    // Set after Start so that the case's mask replaces whatever Start chose.
    s.Mask = mask;
    // The context holds a plain pointer, so `s` must outlive every use of the returned context.
    // Callers declare the span before the context for that reason.
    return context::Context::WithValue(context::Background(), &SpanKey(),
                                       static_cast<Span*>(&s));
  }

  std::vector<::TraceRecord> records_;
  std::deque<uint64_t> ids_;
};

// --- request log ---

TEST_F(RpctraceTest, StartGivesIdsTitleAndTheRecord) {
  struct Case {
    const char* name;
    bool with_span;
    trace::Mask mask;
    // The trace id expected in the request log, not in the record. With a zero mask the log gets 0
    // while the record still keeps 0x77.
    uint64_t want_trace_id;
  } cases[] = {
      {"sampled", true, trace::kSampled, 0x77},
      {"speculative", true, trace::kSpeculative, 0x77},
      {"untraced span", true, 0, 0},
      {"no span", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Span span;
    context::Context ctx = context::Background();
    if (c.with_span) ctx = WithSpan(span, 0x77, 0x55, c.mask);
    std::shared_ptr<Trace> t = Trace::New();
    t->SetClientInfo({.FailFast = true});
    // A separate family per case keeps Running's count at one.
    const std::string family = std::string("Sent.S.") + c.name;
    t->Start(ctx, family, "M");
    dolmarz::TraceRef tr = Running(family);
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->Method(), "M");
    EXPECT_EQ(tr->TraceID(), c.want_trace_id);
    EXPECT_EQ(tr->SpanID(), c.with_span ? 0x55u : 0u);
    EXPECT_EQ(t->SpanID(), c.with_span ? 0x55u : 0u);
    EXPECT_EQ(t->TraceID(), c.with_span ? 0x77u : 0u);
    // The lazy title exists only when the context held a span, even an untraced one. Without a
    // span there are no ids to show.
    ASSERT_EQ(static_cast<bool>(tr->LazyTitleFn()), c.with_span);
    if (c.with_span) {
      EXPECT_EQ(tr->LazyTitleFn()(),
                " (trace_id: 0000000000000077 span_id: 0000000000000055 "
                "parent_span_id: 0000000000000000)");
    }
    // The first event is the record itself, printed lazily.
    std::vector<dolmarz::Event> ev = tr->Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].Sensitive);
    // The log holds the record by pointer and not a rendered copy, so values set after Start still
    // appear when the page is drawn.
    EXPECT_EQ(ev[0].What.get(), t.get());
    // Only the client group was set. The unknown remote address leaves out the "to" part, a zero
    // deadline reads "none", security stays blank because SetAuth never ran, and BE1 is the
    // default class.
    EXPECT_EQ(ev[0].What->String(),
              "RPC: deadline:none fail_fast:true security: user: "
              "security_realm: ktos[BE1]");
    t->Finish(Status());
  }
}

TEST_F(RpctraceTest, FinishMarksFailedOnlyForAnError) {
  struct Case {
    const char* family;
    Status status;
    bool is_error;
    // Null where only the "RPC: [" prefix is checked and the exact status text is left open.
    const char* last;
  } cases[] = {
      {"Recv.Ok", Status(), false, "RPC: [<nil>]"},
      {"Recv.Canonical0", util::task::status::NewStatus(0, "fine"), false,
       nullptr},
      {"Recv.Err", util::task::status::NewStatus(5, "gone"), true, nullptr},
      {"Recv.RPCErr",
       rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                            "down"),
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    std::shared_ptr<Trace> t = Trace::New();
    t->Start(context::Background(), c.family, "M");
    // Must come before Finish, because Running looks only at active traces. The reference stays
    // usable afterwards, which is how the final events are read.
    dolmarz::TraceRef tr = Running(c.family);
    ASSERT_TRUE(tr);
    t->Printf("line %d", 7);
    t->Finish(c.status);
    EXPECT_EQ(tr->IsError(), c.is_error);
    std::vector<dolmarz::Event> ev = tr->Events();
    // The three events are the record logged by Start, the Printf line and the status line from
    // Finish. A non-null status with code 0 still counts as success.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].What->String(), "line 7");
    EXPECT_THAT(ev[2].What->String(), StartsWith("RPC: ["));
    if (c.last != nullptr) {
      EXPECT_EQ(ev[2].What->String(), c.last);
    }
    EXPECT_FALSE(ev[2].Sensitive);
    // Outside Start..Finish nothing reaches the request log.
    t->Printf("late");
    // Finish detaches the record from its log trace, so the late line is dropped and the count
    // stays at 3.
    EXPECT_EQ(tr->Events().size(), 3u);
  }
}

TEST_F(RpctraceTest, OutsideStartAndFinishOnlyBugLines) {
  ASSERT_TRUE(::qcm::base::flag::Set("v", "1").ok());
  LogRecorder rec;
  // This record is never started, so it has no request-log trace to write to.
  std::shared_ptr<Trace> t = Trace::New();
  Payload p;
  p.KeepCopy("ab");
  p.PayLen = 2;
  t->RecordPayload(p, nullptr);
  t->LazyLog(t, false);
  t->Printf("x %d", 1);
  t->Finish(Status());  // nothing to finish: no line
  // The leading letter is the severity: a lost payload is logged as an error, a lost text or lazy
  // event as info. The list is exact, so it also proves that Finish stayed silent.
  EXPECT_THAT(rec.Lines(), ElementsAre("E BUG: RecordPayload with no trace",
                                       "I BUG: LazyLog with no trace",
                                       "I BUG: Printf with no trace"));
  // The flag is process-wide and would otherwise stay raised for later tests.
  ASSERT_TRUE(::qcm::base::flag::Set("v", "0").ok());
}

TEST_F(RpctraceTest, SettersReplaceTheirGroup) {
  std::shared_ptr<Trace> t = Trace::New();
  Network n;
  n.RemoteAddr = TCP("10.0.0.1", 80);
  n.Peer.user = "alice";
  n.QOS = netqos::Class::AF2;
  t->SetNetwork(n);
  t->SetAuth({.Security = "ssl", .PrivacyBoosted = true});
  t->SetLifetime({.Deadline = 1500ms});
  // There is no fail_fast part because SetClientInfo was not called: the record counts as a
  // server's and the peer is introduced with "from". 1500ms prints as 1.50s.
  EXPECT_EQ(t->String(),
            "RPC: from 10.0.0.1:80 deadline:1.50s security:ssl user:alice "
            "security_realm: ktos[AF2] (privacy boosted)");
  // Each setter replaces its whole group: unset fields go back to zero.
  t->SetNetwork(Network{});
  t->SetAuth({.Security = "none"});
  t->SetLifetime({});
  EXPECT_EQ(t->String(),
            "RPC: deadline:none security:none user: security_realm: "
            "ktos[BE1]");
  // A record whose stream state was never set is not streaming, although a default StreamState has
  // `Final` false. Only the setter turns streaming on.
  EXPECT_FALSE(t->Streaming());
  t->SetStreamState({.Seqno = 3});
  EXPECT_TRUE(t->Streaming());
  t->SetStreamState({.Seqno = 4, .Final = true});
  EXPECT_FALSE(t->Streaming());
  EXPECT_FALSE(t->Client());
  // The call itself marks the record as a client's; the values passed do not matter.
  t->SetClientInfo({});
  EXPECT_TRUE(t->Client());
}

TEST_F(RpctraceTest, StringForms) {
  // With `is_dravik_job` set, the text gains the cell, job and task_id parts between the realm and
  // the traffic class.
  rpctypes::Peer job;
  job.is_dravik_job = true;
  job.dravik_cell = "xy";
  job.job = "j";
  job.task = 3;
  job.user = "u";
  job.security_realm = "r";
  struct Case {
    const char* name;
    bool client;
    bool fail_fast;
    NetAddr remote;
    Duration deadline;
    rpctypes::Peer peer;
    std::string want;
  } cases[] = {
      {"client",
       true,
       false,
       TCP("10.1.2.3", 443),
       1500ms,
       {},
       "RPC: to 10.1.2.3:443 deadline:1.50s fail_fast:false security:s "
       "user: security_realm: ktos[BE1]"},
      {"server, v6",
       false,
       true,
       TCP("::1", 9),
       0ns,
       {},
       "RPC: from [::1]:9 deadline:none security:s user: security_realm: "
       "ktos[BE1]"},
      {"job peer", true, true, NetAddr{}, 2s, job,
       "RPC: deadline:2.00s fail_fast:true security:s user:u "
       "security_realm:r cell:xy job:j task_id:3 ktos[BE1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Trace> t = Trace::New();
    // Skipped for the server case, so its `fail_fast` of true never reaches the record and the
    // expected text has no such part.
    if (c.client) t->SetClientInfo({.FailFast = c.fail_fast});
    t->SetLifetime({.Deadline = c.deadline});
    t->SetAuth({.Security = "s"});
    t->SetNetwork({.RemoteAddr = c.remote, .Peer = c.peer});
    EXPECT_EQ(t->String(), c.want);
  }
}

TEST_F(RpctraceTest, PrologueHTML) {
  ::qcm::util::testutil::ScopedEnv agent("BRASCOT_BOOTSTRAP_SOCKET_PATH",
                                         "/tmp/agent/sock");
  ::qcm::tech::env::client::envaddr::internal::ResetForTest();
  // Together with the socket path set in the environment above, this makes "/tmp/agent/sock" the
  // agent's address, the one address that the monitor address may stand in for in links.
  ASSERT_TRUE(::qcm::base::flag::Set("brascot_enabled", "true").ok());
  // Peer names end up in the page's markup, so these hold a tag and a quote to show that both are
  // escaped.
  rpctypes::Peer hostile;
  hostile.user = "<script>x</script>";
  hostile.security_realm = "a\"b";
  struct Case {
    const char* name;
    bool client;
    NetAddr remote;
    std::string protocol;
    std::string monitor;
    rpctypes::Peer peer;
    // Fragments that must appear in the page; `lacks` holds those that must not. The cases differ
    // in whether a link is made: that takes a client record and a host and port, either the peer's
    // own or the monitor's.
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {"client tcp links to the peer",
       true,
       TCP("10.0.0.1", 80),
       "tcp",
       "",
       {},
       {"RPC: to <a href=\"http://10.0.0.1:80/dolmarz?rid=85\">10.0.0.1:80</a>",
        "deadline:1.50s fail_fast:false security:ssl user: security_realm:",
        "ktos[BE1] (privacy boosted)"},
       {}},
      {"server: no link, no fail_fast",
       false,
       TCP("10.0.0.1", 80),
       "tcp",
       "",
       {},
       {"RPC: from 10.0.0.1:80<br>"},
       {"<a ", "fail_fast"}},
      {"unix without monitor: no link",
       true,
       Unix("/tmp/agent/sock"),
       "unix",
       "",
       {},
       {"RPC: to /tmp/agent/sock<br>"},
       {"<a "}},
      {"agent address takes the monitor address",
       true,
       Unix("/tmp/agent/sock"),
       "unix",
       "mon:4242",
       {},
       {"<a href=\"http://mon:4242/dolmarz?rid=85\">/tmp/agent/sock</a>"},
       {}},
      {"other peers keep their own address",
       true,
       TCP("10.0.0.2", 81),
       "tcp",
       "mon:4242",
       {},
       {"href=\"http://10.0.0.2:81/dolmarz?rid=85\""},
       {"mon:4242"}},
      {"hostile peer names are escaped",
       true,
       NetAddr{},
       "tcp",
       "",
       hostile,
       {"user:&lt;script&gt;x&lt;/script&gt;", "security_realm:a&quot;b"},
       {"<script>", "RPC: to"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMonitorAddress(c.monitor);
    Span span;
    // The span id 85 is what the links carry as "rid=85".
    context::Context ctx = WithSpan(span, 1, 85);
    std::shared_ptr<Trace> t = Trace::New();
    // The groups are set after Start, which works because HTML reads the record when called. The
    // family can repeat here because no case looks its trace up.
    t->Start(ctx, "Sent.HTML", "M");
    if (c.client) t->SetClientInfo({});
    t->SetLifetime({.Deadline = 1500ms});
    t->SetAuth({.Security = "ssl", .PrivacyBoosted = true});
    t->SetNetwork(
        {.RemoteAddr = c.remote, .Peer = c.peer, .Protocol = c.protocol});
    const std::string html = t->HTML();
    for (const std::string& h : c.has) EXPECT_THAT(html, HasSubstr(h));
    for (const std::string& l : c.lacks) EXPECT_THAT(html, Not(HasSubstr(l)));
    t->Finish(Status());
  }
  ::qcm::tech::env::client::envaddr::internal::ResetForTest();
}

// The request-log page renders a record while its call fills it.
TEST_F(RpctraceTest, RenderWhileTheCallFillsTheRecord) {
  std::shared_ptr<Trace> t = Trace::New();
  t->SetClientInfo({});
  // The lambda copies the shared pointer, so the thread holds its own reference to the record. The
  // jthread joins when it leaves scope, so the test cannot end while the filler is still running.
  std::jthread filler([t] {
    for (int i = 0; i < 200; ++i) {
      t->SetNetwork({.RemoteAddr = TCP("10.0.0.1", i), .Protocol = "tcp"});
      t->SetAuth({.Security = i % 2 == 0 ? "ssl" : "none"});
      t->SetLifetime({.Deadline = std::chrono::milliseconds(i)});
      t->SetStreamState({.Seqno = i});
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The two threads interleave freely, so any mix of old and new groups may be printed. Only the
    // opening is the same in every mix, and the real check is that rendering and setting can
    // overlap.
    EXPECT_THAT(t->String(), StartsWith("RPC: "));
    EXPECT_THAT(t->HTML(), StartsWith("RPC:"));
  }
}

TEST(TitleTest, HexIdsAndParentLink) {
  // Title::HTML uses the template parsed during registration, and this test has no fixture to run
  // that.
  RegisterOnce();
  // Ids are padded to 16 hex digits, so 10 becomes 000000000000000a. A zero parent is printed as
  // plain digits with no link.
  EXPECT_EQ((Title{0xABCDEF, 10, 0}.HTML()),
            " (trace_id: 0000000000abcdef span_id: 000000000000000a "
            "parent_span_id: 0000000000000000)");
  // The link gives the parent id in decimal while its text is in hex. The largest 64-bit value
  // shows that the id is treated as unsigned, and the ampersand is escaped for the attribute.
  EXPECT_EQ((Title{1, 2, 0xFFFFFFFFFFFFFFFF}.HTML()),
            " (trace_id: 0000000000000001 span_id: 0000000000000002 "
            "parent_span_id: <a "
            "href=\"/dolmarz?rid=18446744073709551615&amp;exp=1\">"
            "ffffffffffffffff</a>)");
}

// --- payload events ---

::rezadudiz::tracing::RPCClientRequestInfo MessageOfSize(size_t total) {
  ::rezadudiz::tracing::RPCClientRequestInfo m;
  m.set_size_bytes_wire(1);                    // 2 bytes
  // The length prefix takes two bytes only for 128 to 16383 bytes of text, so `total` must lie
  // between 134 and 16389. For 1024 the text is 1018 bytes: 2 + 2 + 2 + 1018.
  m.set_message(std::string(total - 6, 'x'));  // tag 2 + length 2 + text
  return m;
}

TEST_F(RpctraceTest, PayloadPrinting) {
  const auto* type =
      &::rezadudiz::tracing::RPCClientRequestInfo::default_instance();
  // The two messages sit on either side of the default print limit of 1024: the limit itself is
  // still copied, one byte more is not.
  const std::string at_limit = MessageOfSize(1024).SerializeAsString();
  const std::string over = MessageOfSize(1025).SerializeAsString();
  ASSERT_EQ(at_limit.size(), 1024u);
  ASSERT_EQ(over.size(), 1025u);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t pay_len;
    const google::protobuf::Message* type;
    std::string want_prefix;
    // Bytes the event itself holds. It is 0 for the 1025-byte case even though the payload passed
    // in does have its copy.
    size_t kept;
  } cases[] = {
      {"1024 bytes copied and printed as text", at_limit, 1024, type,
       "size_bytes_wire: 1 message: \"xxx", 1024},
      {"1025 bytes only counted", over, 1025, type,
       "rezadudiz.tracing.RPCClientRequestInfo [1025 bytes]", 0},
      {"undecodable bytes", "\xff\xff\xff", 3, type, "(bad proto: ", 3},
      {"no type", "", 5, nullptr, "<nil> [5 bytes]", 0},
      {"only the kept bytes, never past them", "\x08\x01", 10, type,
       "size_bytes_wire: 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p;
    if (!c.bytes.empty()) p.KeepCopy(c.bytes);
    // Set apart from the copied bytes because the two may differ. The last case claims 10 bytes
    // but keeps 2, and printing must stop at those 2.
    p.PayLen = c.pay_len;
    std::shared_ptr<const dolmarz::Stringer> e =
        internal::MakePayload(p, c.type);
    // A prefix is enough, since the long text and the parser's error detail follow it.
    EXPECT_THAT(e->String(), StartsWith(c.want_prefix));
    EXPECT_EQ(internal::PayloadBytes(*e).size(), c.kept);
    internal::RecyclePayload(e);
  }
}

TEST_F(RpctraceTest, PooledEventsAreClearedOnReuse) {
  const auto* type =
      &::rezadudiz::tracing::RPCClientRequestInfo::default_instance();
  Payload big;
  big.KeepCopy(MessageOfSize(1000).SerializeAsString());
  big.PayLen = 1000;
  std::shared_ptr<const dolmarz::Stringer> first =
      internal::MakePayload(big, type);
  // Saved before the move below empties `first`; it is compared later but not dereferenced.
  const dolmarz::Stringer* addr = first.get();
  EXPECT_GE(internal::PayloadCapacity(*first), 1024u);
  internal::RecyclePayload(std::move(first));

  Payload none;
  // A length with no bytes and no type: anything left over from the previous use would show in the
  // printed text or in the kept bytes.
  none.PayLen = 2000;
  std::shared_ptr<const dolmarz::Stringer> again =
      internal::MakePayload(none, nullptr);
  ASSERT_EQ(again.get(), addr);  // the pool handed the same event back
  // The old type and text are gone, so only the nil type and the new length are printed.
  EXPECT_EQ(again->String(), "<nil> [2000 bytes]");
  EXPECT_EQ(internal::PayloadBytes(*again), "");
  EXPECT_GE(internal::PayloadCapacity(*again), 1024u);  // buffer kept

  // Through a request-log trace: payloads are sensitive events, and go back
  // to the pool when the log frees the trace.
  std::shared_ptr<Trace> t = Trace::New();
  t->Start(context::Background(), "Sent.Payload", "M");
  dolmarz::TraceRef tr = Running("Sent.Payload");
  ASSERT_TRUE(tr);
  Payload small;
  // 0x08 is the tag of field 1 as a varint and 0x05 its value, which prints as "size_bytes_wire:
  // 5".
  small.KeepCopy("\x08\x05");
  small.PayLen = 2;
  t->RecordPayload(small, type);
  std::vector<dolmarz::Event> ev = tr->Events();
  // The record logged by Start comes first and the payload second.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1].Sensitive);
  EXPECT_EQ(ev[1].What->String(), "size_bytes_wire: 5");
  t->Finish(Status());
}

// --- distributed-trace annotations ---

struct Entry {
  uint32_t channel;
  std::string text;  // a text annotation, or "" for a message
  ::proto2::bridge::MessageSet set;
};

// Flattens the record's channels into one list in record order. A text annotation leaves `set`
// empty and a message annotation leaves `text` empty.
std::vector<Entry> Entries(const ::TraceRecord& r) {
  std::vector<Entry> out;
  for (const auto& ce : r.channelentry()) {
    for (const auto& a : ce.annotationentry()) {
      Entry e{ce.channel_id(), a.string_value(), {}};
      if (a.has_message_value()) e.set = a.message_value();
      out.push_back(std::move(e));
    }
  }
  return out;
}

TEST_F(RpctraceTest, QuendaAnnotations) {
  using ::rezadudiz::tracing::RPCClientRequestInfo;
  using ::rezadudiz::tracing::RPCClientResponseInfo;
  using ::rezadudiz::tracing::RPCServerRequestInfo;
  using ::rezadudiz::tracing::RPCServerResponseInfo;
  using ::rezadudiz::tracing::RPCStreamingResponseInfo;
  // A quarter second is exact in binary, so the times below, such as 1700000000.25, can be
  // compared as doubles without a tolerance.
  const Time start = Time{} + 1700000000s + 250ms;
  Payload p;
  // The two lengths differ so that a swap of the application and wire sizes would be noticed.
  p.PayLen = 100;
  p.WireLen = 130;

  // Annotations reach the sink only when the span finishes, so the operation has to run before
  // Finish. The vector is cleared in between to leave just this span's record.
  auto run = [&](std::shared_ptr<Trace> t, auto op) {
    Span span;
    context::Context ctx = WithSpan(span, 3, 4);
    op(*t, ctx);
    records_.clear();
    span.Finish();
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The next line
    // therefore guards the empty case itself.
    EXPECT_EQ(records_.size(), 1u);
    return records_.empty() ? std::vector<Entry>() : Entries(records_[0]);
  };

  {
    SCOPED_TRACE("client request, IPv4");
    auto t = Trace::New();
    t->SetClientInfo({});
    t->SetLifetime({.Start = start, .Deadline = 1500ms});
    t->SetAuth({.Encrypted = true, .Signed = false});
    t->SetNetwork({.RemoteAddr = TCP("10.1.2.3", 443)});
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaRequestPayload(c, p);
    });
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].channel, 0u);
    EXPECT_EQ(e[0].text, "client req payload");
    EXPECT_EQ(e[1].channel, 1u);
    const auto& m =
        e[1].set.GetExtension(RPCClientRequestInfo::message_set_extension);
    EXPECT_EQ(m.size_bytes_wire(), 130);
    EXPECT_EQ(m.size_bytes_app(), 100);
    // The first octet goes in the lowest byte: 10 + 256 + 131072 + 50331648 = 50462986.
    // `server_ip46` carries the same address as raw bytes in written order.
    EXPECT_EQ(m.server_ip(), 10 + 1 * (1 << 8) + 2 * (1 << 16) + 3 * (1 << 24));
    EXPECT_EQ(m.server_ip46(), std::string("\x0a\x01\x02\x03", 4));
    EXPECT_EQ(m.server_port(), 443);
    EXPECT_FALSE(m.has_client_port());
    EXPECT_EQ(m.enqueue_time(), 1700000000.25);
    EXPECT_EQ(m.deadline(), 1.5);
    // The level is 1 without signing, 2 when only signed and 3 when signed and encrypted, so
    // encryption alone adds nothing.
    EXPECT_EQ(m.security_level(), 1);  // not signed, though encrypted
    EXPECT_FALSE(m.has_flags());
  }
  {
    SCOPED_TRACE("server request: IPv6, no deadline");
    // Without SetClientInfo the record is a server's: its remote address is the client and its
    // local address supplies the server port.
    auto t = Trace::New();
    t->SetLifetime({.Start = start});
    t->SetAuth({.Encrypted = true, .Signed = true});
    t->SetNetwork({.LocalAddr = TCP("10.9.9.9", 8080),
                   .RemoteAddr = TCP("2001:db8::1", 5000),
                   .QOS = netqos::Class::AF3});
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaRequestPayload(c, p);
    });
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].text, "server req");
    const auto& m =
        e[1].set.GetExtension(RPCServerRequestInfo::message_set_extension);
    // The 32-bit field can hold only an IPv4 address, so an IPv6 client appears solely as the 16
    // bytes of `client_ip46`.
    EXPECT_FALSE(m.has_client_ip());
    EXPECT_EQ(m.client_ip46().size(), 16u);
    EXPECT_EQ(m.client_port(), 5000);
    EXPECT_EQ(m.server_port(), 8080);
    // A zero deadline means none, so the field is left out and not written as 0.
    EXPECT_FALSE(m.has_deadline());
    EXPECT_EQ(m.server_receive_time(), 1700000000.25);
    EXPECT_EQ(m.security_level(), 3);
    EXPECT_EQ(m.rcvd_traffic_class(), netqos::TrafficClass(netqos::Class::AF3));
  }
  {
    SCOPED_TRACE("client response over unix");
    auto t = Trace::New();
    t->SetClientInfo({});
    t->SetLifetime({.ServerStart = start, .ServerElapsed = 2s});
    t->SetAuth({.Signed = true});
    t->SetNetwork({.RemoteAddr = Unix("/s")});
    const Status err = util::task::status::NewStatus(5, "x");
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaResponsePayload(c, p, &err);
    });
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].text, "client finished");
    const auto& m =
        e[1].set.GetExtension(RPCClientResponseInfo::message_set_extension);
    // The annotation carries the legacy code derived from the status, not the canonical 5.
    EXPECT_EQ(m.status(), static_cast<int32_t>(rpcstatus::ToLegacy(err)));
    EXPECT_EQ(m.server_info().server_start_time(), 1700000000.25);
    EXPECT_EQ(m.server_info().server_elapsed_time(), 2.0);
    EXPECT_EQ(m.security_level(), 2);
    // No class was set, and the default BE1 is still reported.
    EXPECT_TRUE(m.has_rcvd_traffic_class());
  }
  {
    SCOPED_TRACE("client request over unix: no address fields");
    auto t = Trace::New();
    t->SetClientInfo({});
    t->SetNetwork({.RemoteAddr = Unix("/s")});
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaRequestPayload(c, p);
    });
    ASSERT_EQ(e.size(), 2u);
    const auto& m =
        e[1].set.GetExtension(RPCClientRequestInfo::message_set_extension);
    EXPECT_FALSE(m.has_server_ip());
    EXPECT_FALSE(m.has_server_ip46());
    EXPECT_FALSE(m.has_server_port());
  }
  // The server response's num_responses by stream state.
  struct NumCase {
    const char* name;
    // Empty means SetStreamState is never called. That differs from a default StreamState, which
    // would make the record streaming and send the response down the other path.
    std::optional<StreamState> state;
    std::optional<int32_t> want;
  } num_cases[] = {
      {"never streamed", std::nullopt, 1},
      {"final", StreamState{.Seqno = 6, .Final = true}, std::nullopt},
  };
  for (const NumCase& c : num_cases) {
    SCOPED_TRACE(c.name);
    auto t = Trace::New();
    t->SetLifetime({.Start = start, .Elapsed = 500ms});
    if (c.state) t->SetStreamState(*c.state);
    // The lambda's `c` is the context and hides the case variable of the same name.
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaResponsePayload(c, p, nullptr);
    });
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].text, "server resp");
    const auto& m =
        e[1].set.GetExtension(RPCServerResponseInfo::message_set_extension);
    // The send time is start plus elapsed: .25 + .5 = .75. The processing info keeps the two
    // values apart.
    EXPECT_EQ(m.enqueue_time(), 1700000000.75);
    EXPECT_EQ(m.processing_info().server_start_time(), 1700000000.25);
    EXPECT_EQ(m.processing_info().server_elapsed_time(), 0.5);
    // A call that never streamed reports one response. After a final stream state the field is
    // absent.
    EXPECT_EQ(m.has_num_responses(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(m.num_responses(), *c.want);
    }
  }
  {
    SCOPED_TRACE("streamed message on channel 4, no text");
    auto t = Trace::New();
    t->SetClientInfo({});
    // `Final` stays false, so the record is streaming and the response is written as a single
    // message on channel 4, with no text beside it.
    t->SetStreamState({.Seqno = 7});
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaResponsePayload(c, p, nullptr);
    });
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].channel, 4u);
    const auto& m =
        e[0].set.GetExtension(RPCStreamingResponseInfo::message_set_extension);
    EXPECT_EQ(m.size_bytes_app(), 100);
    EXPECT_EQ(m.size_bytes_wire(), 130);
    EXPECT_EQ(m.seqno(), 7);
  }
  {
    SCOPED_TRACE("compression formats");
    auto t = Trace::New();
    std::vector<Entry> e = run(t, [&](Trace& t, const context::Context& c) {
      t.QuendaCompressionFormat(c, 0, true);
      t.QuendaCompressionFormat(c, 2, true);
      t.QuendaCompressionFormat(c, 3, false);
    });
    // Three calls give two entries, because format 0 writes nothing. The boolean argument picks
    // the request or response wording.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].text, "RPC: request_compression_format=2");
    EXPECT_EQ(e[1].text, "RPC: response_compression_format=3");
  }
}

TEST_F(RpctraceTest, NoSpanLogsAndWritesNothing) {
  LogRecorder rec;
  std::shared_ptr<Trace> t = Trace::New();
  Payload p;
  // Background holds no span, so the operations have nothing to annotate and must report this
  // without dereferencing a null span.
  const context::Context ctx = context::Background();
  t->QuendaRequestPayload(ctx, p);
  t->QuendaResponsePayload(ctx, p, nullptr);
  t->QuendaCompressionFormat(ctx, 1, true);
  EXPECT_THAT(
      rec.Texts(::qcm::base::logsink::Severity::kError),
      ElementsAre(
          HasSubstr("BUG: QuendaRequestPayload with invalid span context"),
          HasSubstr("BUG: QuendaResponsePayload with invalid span context"),
          HasSubstr("BUG: QuendaCompressionFormat with invalid span "
                    "context")));
}

TEST(FlagTest, PrintLengthFlag) {
  RegisterOnce();
  const ::qcm::base::flag::Flag* f =
      ::qcm::base::flag::Lookup("rpc_max_proto_print_length");
  // MaxProtoPrintLength gives 1024 even before the flag is declared, so this lookup is what shows
  // that registration declared it.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "1024");
  EXPECT_EQ(MaxProtoPrintLength(), 1024);
}

}  // namespace
}  // namespace qcm::net::rpc::rpctrace
