// The package's own call observers on hand-built server-side calls: the
// statistics they record, the request-log traces, the tracing annotations,
// the monitor lists and the connection pages.
#include "net/rpc/builtinhooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstats/testclock_test.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "rezadudiz/tracing/trace/trace.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "tech/env/client/envaddr/envaddr.h"

namespace qcm::net::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace dolmarz = ::qcm::stats::request::dolmarz;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace trace = ::qcm::rezadudiz::tracing::trace;

// Registration is process-wide, so the flag keeps a repeated suite set-up from running these steps
// twice.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::base::flag::SetOSArgs({"builtinhooks_test"});
    ::qcm::base::log::RegisterLog();
    trace::RegisterTrace();
    ::qcm::tech::env::client::envaddr::RegisterEnvaddr();
    rs::RegisterRpcstatus();
    rpctrace::RegisterRpctrace();
    rpcstats::RegisterRpcstats();
  });
}

// Each test has its own manager and clock, but the hooks reach the manager through a process-wide
// override, so two of these tests must not run at once in one process.
class BuiltinHooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }
  void SetUp() override {
    internal::SetStatsManagerForTest(stats_.m.get());
    method_.argument_type = &::RPC_Request::default_instance();
    method_.result_type = &::RPC_Response::default_instance();
    method_.stream_type = &::RPC_Response::default_instance();
    stream_.client_message_type = &::RPC_Request::default_instance();
    stream_.server_message_type = &::RPC_Response::default_instance();
  }
  void TearDown() override {
    dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
    // The override goes before the fixture destroys `stats_`, so no hook is left pointing at a
    // dead manager.
    internal::SetStatsManagerForTest(nullptr);
    // One test turns monitoring off; putting it back here holds even when that test fails.
    internal::SetMonitoringEnabledForTest(true);
  }
  // A server-side call of `service`.Echo with a filled request header.
  void Fill(Call& call, std::string service) {
    call.InternalSetContext(context::Background());
    call.md = &method_;
    call.service = service;
    // Differs from the service so that the monitor test can tell which name an event reports.
    call.monitoring_name = "mon." + service;
    call.method_name = "Echo";
    // This makes the request header non-empty; the "no header" case clears it again.
    call.req.set_method(service + ".Echo");
    call.remote_addr = "127.0.0.1:4000";
    // Taken from the manager's own clock, so the call's start and the manager's time agree.
    call.start = absl::ToChronoTime(stats_.clock.Time());
    call.elapsed = std::chrono::milliseconds(3);
    call.request_len = 11;
    call.resp_len = 22;
  }
  static rpctrace::Payload Pay(std::string_view bytes) {
    rpctrace::Payload p;
    p.KeepCopy(bytes);
    p.PayLen = static_cast<int64_t>(bytes.size());
    return p;
  }

  rpcstats::TestManager stats_;
  MethodDesc method_;
  StreamDesc stream_;
};

TEST_F(BuiltinHooksTest, StatusCategoryTable) {
  // The index is the RPC code and the value its category: code 5 gives 5, code 7 gives 8, and only
  // code 0 gives 0.
  const int64_t rpc[25] = {0, 4, 3, 4, 2, 5, 7, 8, 4, 4, 4, 3, 3,
                           3, 2, 3, 3, 3, 3, 3, 4, 3, 3, 4, 3};
  for (int64_t c = 0; c < 25; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(statsCategory(rs::NewStatus(rs::RPCSpace(), c, "x")), rpc[c]);
  }
  EXPECT_EQ(statsCategory(Status()), 0);
  // The space counts as well as the number: application code 5 gives 6, where RPC code 5 gives 5.
  EXPECT_EQ(statsCategory(rs::NewStatus(rs::AppSpace(), 5, "app")), 6);
  // 25 is the first code past the table and must fall to 6 like a foreign status.
  EXPECT_EQ(statsCategory(rs::NewStatus(rs::RPCSpace(), 25, "out")), 6);
  EXPECT_EQ(statsCategory(Status::New("plain")), 6);
}

TEST_F(BuiltinHooksTest, StatisticsKeyAndCategoryPerFinishedCall) {
  // Client finishes are keyed "S" and server finishes "R". The last three rows each lack one thing
  // a record needs: a request header, a service name or a finish event.
  struct Case {
    const char* name;
    hookEvent event;
    Status status;
    bool header;
    const char* service;
    const char* want_type;  // null: nothing recorded
    int64_t want_category;
  } cases[] = {
      {"client unreachable", kClientCallFinished,
       rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "down"), true, "E1", "S",
       5},
      {"client app error", kClientCallFinished,
       rs::NewStatus(rs::AppSpace(), 3, "app"), true, "E2", "S", 6},
      {"server deadline", kServerCallFinished,
       rs::NewStatus(rs::RPCSpace(), rs::kServerDeadlineExceeded, "late"), true,
       "E3", "R", 2},
      {"server ok", kServerCallFinished, Status(), true, "E4", "R", 0},
      {"no header", kClientCallFinished, Status(), false, "E5", nullptr, 0},
      {"empty service", kServerCallFinished, Status(), true, "", nullptr, 0},
      {"not a finish", kServerRequestReceived, Status(), true, "E6", nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, keys of earlier rows would fail the rows that expect nothing recorded.
    stats_.m->Reset();
    Call call;
    Fill(call, c.service);
    if (!c.header) call.req.Clear();
    call.status = c.status;
    vonnerzHook(c.event, call, emptyPayload());
    if (c.want_type == nullptr) {
      EXPECT_TRUE(stats_.m->Keys().empty());
      EXPECT_EQ(call.stat, nullptr);
      continue;
    }
    ASSERT_NE(call.stat, nullptr);
    ASSERT_NE(call.stat_key, nullptr);
    EXPECT_EQ(*call.stat_key, (rpcstats::Key{c.want_type, c.service,
                                             "127.0.0.1:4000", "Echo", ""}));
    EXPECT_EQ(call.stat->Status, c.want_category);
    EXPECT_EQ(call.stat->Elapsed, absl::Milliseconds(3));
    // Fill sets only `elapsed` and leaves `server_elapsed` at 0, so these 3 ms have to come from
    // `elapsed` too.
    EXPECT_EQ(call.stat->ServerElapsed, absl::Milliseconds(3));
    EXPECT_EQ(call.stat->RequestBytes, 11);
    EXPECT_EQ(call.stat->ResponseBytes, 22);
    // The call keeps a key with its real peer, while the totals are read under a key with "*" for
    // the peer and for the last field.
    const rpcstats::Key stored{c.want_type, c.service, "*", "Echo", "*"};
    EXPECT_THAT(stats_.m->Keys(), ::testing::Contains(stored));
    rpcstats::Stat total = stats_.m->Snapshot(stored).total;
    EXPECT_EQ(total.CallCount(), 1);
    EXPECT_EQ(total.RequestBytes, 11);
  }
}

TEST_F(BuiltinHooksTest, PeerAddressFallsBackToUnauthenticatedHost) {
  Call call;
  Fill(call, "P");
  // Leaves the unauthenticated host as the only address the hook can find.
  call.remote_addr.clear();
  call.remote_peer.unauthenticated_host = "host.example";
  vonnerzHook(kServerCallFinished, call, emptyPayload());
  ASSERT_NE(call.stat_key, nullptr);
  EXPECT_EQ(call.stat_key->PeerAddress, "host.example");
}

TEST_F(BuiltinHooksTest, WireDeadlineOutOfRangeGivesNone) {
  const double inf = std::numeric_limits<double>::infinity();
  // 9.3e9 seconds are 9.3e18 ns, just past the 64-bit maximum of about 9.22e18, so they count as
  // no deadline, like 1e300. The smallest denormal is positive but far below one nanosecond and
  // ends as 0.
  struct Case {
    double seconds;
    int64_t want_ns;
  } cases[] = {
      {1.5, 1'500'000'000},
      {std::nan(""), 0},
      {inf, 0},
      {-inf, 0},
      {-2, 0},
      {0, 0},
      {1e300, 0},
      {9.3e9, 0},
      {std::numeric_limits<double>::denorm_min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(wireDeadline(c.seconds).count(), c.want_ns);
  }
}

TEST_F(BuiltinHooksTest, QuendaOnlyForSampledSpansAndBadDeadlinesGiveNone) {
  // The forced bit alone starts no trace; the sampled or the speculative bit does. A deadline that
  // is NaN, negative or too large costs only the deadline, which becomes 0, and not the trace.
  struct Case {
    const char* name;
    trace::Mask mask;
    double deadline;
    bool want_trace;
    int64_t want_deadline_ns;
  } cases[] = {
      {"untraced", 0, 2, false, 0},
      {"forced only", trace::kForced, 2, false, 0},
      {"sampled", trace::kSampled, 2, true, 2'000'000'000},
      {"speculative", trace::kSpeculative, 2, true, 2'000'000'000},
      {"nan deadline", trace::kSampled, std::nan(""), true, 0},
      {"huge deadline", trace::kSampled, 1e19, true, 0},
      {"negative deadline", trace::kSampled, -1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook leaves its records on the call, so a shared call would carry one row's trace into
    // the next.
    Call call;
    Fill(call, "Q");
    call.span.Mask = c.mask;
    call.req.set_deadline(c.deadline);
    quendaHook(kServerRequestReceived, call, Pay("abc"));
    EXPECT_EQ(call.trace != nullptr, c.want_trace);
    if (!c.want_trace) continue;
    ASSERT_NE(call.trace_lifetime, nullptr);
    EXPECT_EQ(call.trace_lifetime->Deadline.count(), c.want_deadline_ns);
    quendaHook(kServerResponseSent, call, Pay("r"));
    quendaHook(kServerCallFinished, call, emptyPayload());
    ASSERT_NE(call.trace_stream, nullptr);
    EXPECT_TRUE(call.trace_stream->Final);
  }
}

// The request-log trace of one server call: its events' texts and whether
// each is sensitive.
TEST_F(BuiltinHooksTest, RequestLogTraceOfServerCalls) {
  ::RPC_Request req;
  req.set_method("x");
  ::RPC_Response resp;
  resp.set_payload_format(1);
  // Payload events per row: LogOk has the request and the response, 2. LogErr has only the
  // request, as a failed finish logs no response, 1. LogStream has the request, two intermediate
  // responses and the final one, 4.
  struct Case {
    const char* service;
    bool legacy_stream;
    Status status;
    size_t want_payloads;  // sensitive events
  } cases[] = {
      {"LogOk", false, Status(), 2},
      {"LogErr", false, rs::NewStatus(rs::RPCSpace(), rs::kServerError, "no"),
       1},
      {"LogStream", true, Status(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Call call;
    Fill(call, c.service);
    if (c.legacy_stream) {
      // With `md` null, the stream description is the only source of the payload types.
      call.md = nullptr;
      call.sd = &stream_;
    }
    dolmarzHook(kServerRequestReceived, call, Pay(req.SerializeAsString()));
    // Taken while the call is active: the finish removes the trace from this list, and the held
    // reference lets its events be read afterwards. A service name of its own per row keeps the
    // list at one entry.
    std::vector<dolmarz::TraceRef> running =
        dolmarz::ActiveTraces(std::string("Recv.") + c.service);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->Method(), "Echo");
    if (c.legacy_stream) {
      dolmarzHook(kServerResponseSent, call, Pay(resp.SerializeAsString()));
      dolmarzHook(kServerResponseSent, call, Pay(resp.SerializeAsString()));
    }
    call.status = c.status;
    dolmarzHook(kServerCallFinished, call, Pay(resp.SerializeAsString()));
    EXPECT_TRUE(
        dolmarz::ActiveTraces(std::string("Recv.") + c.service).empty());
    std::vector<dolmarz::Event> ev = running[0]->Events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front().What.get(), call.trace.get());
    EXPECT_THAT(ev.back().What->String(), HasSubstr("RPC: ["));
    EXPECT_FALSE(ev.back().Sensitive);
    size_t sensitive = 0;
    for (const dolmarz::Event& e : ev) sensitive += e.Sensitive ? 1 : 0;
    EXPECT_EQ(sensitive, c.want_payloads);
    // The two extra events are the trace record at the front and the status text at the back;
    // LogStream thus has 4 + 2 = 6.
    EXPECT_EQ(ev.size(), c.want_payloads + 2);
  }
}

// Through the chain, an encrypted call that is not privacy-boosted gives
// the request log no payload bytes.
TEST_F(BuiltinHooksTest, RequestLogKeepsNoBytesOfHiddenPayloads) {
  // Leaves only the request-log hooks in the process-wide chain; the saved hooks go back at the
  // end of the test.
  auto saved = internal::SwapHooksForTest({dolmarzHook}, {dolmarzSizeHook});
  struct Case {
    const char* service;
    bool encrypted;
    bool boosted;
    const char* want_bytes;
  } cases[] = {
      {"HidePlain", false, false, "secret"},
      {"HideEncrypted", true, false, ""},
      {"HideBoosted", true, true, "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Call call;
    Fill(call, c.service);
    rpctrace::Payload p = Pay("secret");
    // Run through the chain because the privacy flags are an argument of the chain and not of the
    // hook.
    runHookChain(
        kServerRequestReceived, call, &p,
        PayloadPrivacy{.encrypted = c.encrypted, .privacyBoosted = c.boosted});
    std::vector<dolmarz::TraceRef> running =
        dolmarz::ActiveTraces(std::string("Recv.") + c.service);
    ASSERT_EQ(running.size(), 1u);
    std::vector<dolmarz::Event> ev = running[0]->Events();
    // The trace record and the request payload; no status text yet, as no finish event ran. The
    // payload event exists and stays sensitive even when its bytes were withheld.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[1].Sensitive);
    EXPECT_EQ(rpctrace::internal::PayloadBytes(*ev[1].What), c.want_bytes);
    // No finish hook runs in this test, so the trace is ended by hand and does not stay among the
    // active ones.
    call.trace->Finish(Status());
  }
  internal::SwapHooksForTest(std::move(saved.first), std::move(saved.second));
}

TEST_F(BuiltinHooksTest, SizeHookAsksForThePrintLength) {
  EXPECT_EQ(
      dolmarzSizeHook(&method_, nullptr, 0),
      (SizeLimit{.limit = rpctrace::MaxProtoPrintLength(), .bounded = true}));
}

// The monitor lists are process-wide and never shrink: one function per
// list, registered once, writes what it saw into `seen`.
struct Seen {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(std::string s) {
    std::lock_guard l(mu);
    got.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    // Swaps in an empty list, so each call returns only what was added since the one before.
    return std::exchange(got, {});
  }
};
Seen& seen() {
  // The registered monitors outlive the test that adds them, so what they write to must live as
  // long as the process.
  static Seen s;
  return s;
}

TEST_F(BuiltinHooksTest, MonitorsGetTheirEventsAndNothingWhenOff) {
  static std::once_flag once;
  std::call_once(once, [] {
    auto client = [](const char* tag) {
      // Captures the bare pointer, which is fine only because the tags are string literals.
      return [tag](const ClientMonitorInfo& i) {
        seen().Add(std::string(tag) + ":" + i.Service + "/" + i.Method +
                   (i.PrivacyContextSent.has_value() ? "+sent" : "") + ":" +
                   std::to_string(i.ReqCompFmt) +
                   std::to_string(i.RespCompFmt));
      };
    };
    AddClientStartMonitor(client("0"));
    AddClientRequestMonitor(client("1"));
    AddClientResponseMonitor([](const ClientResponseMonitorInfo& i) {
      seen().Add(std::string("3") +
                 (i.PrivacyContextReceived.has_value() ? "+received" : ""));
    });
    AddClientFinishMonitor(client("4"));
    auto server = [](const char* tag) {
      return [tag](const context::Context&, const ServerMonitorInfo& i) {
        seen().Add(std::string(tag) + ":" + i.Service + "/" + i.Method +
                   (i.PrivacyContextReceived.has_value() ? "+received" : "") +
                   (i.PrivacyContextSent.has_value() ? "+sent" : "") + ":" +
                   std::to_string(i.ReqCompFmt) +
                   std::to_string(i.RespCompFmt));
      };
    };
    AddServerStartMonitor(server("5"));
    AddServerFinishMonitor(server("7"));
  });
  seen().Take();
  Call call;
  Fill(call, "M");
  // Two different non-zero formats, so that a swapped or missing one shows in the expected text.
  call.req.set_payload_format(2);
  call.resp.set_payload_format(3);
  for (hookEvent e = 0; e <= 7; ++e) monitorsHook(e, call, emptyPayload());
  // The digits are the request and response formats: the finish events 4 and 7 report 2 and 3,
  // while the others show 00 although the headers already carry both. Event 1 has no names, only
  // the sent privacy record. Events 2 and 6 have no monitor list.
  EXPECT_THAT(seen().Take(),
              ElementsAre("0:mon.M/Echo:00", "1:/+sent:00", "3+received",
                          "4:mon.M/Echo:23", "5:M/Echo:00",
                          "7:M/Echo+received+sent:23"));

  // Off: no hook does anything.
  internal::SetMonitoringEnabledForTest(false);
  // With a sampled span, the missing trace below is due to the switch and not to sampling.
  call.span.Mask = trace::kSampled;
  for (hookEvent e = 0; e <= 7; ++e) {
    for (const auto hook :
         {tallixRPCHook, monitorsHook, quendaHook, vonnerzHook, dolmarzHook}) {
      hook(e, call, Pay("p"));
    }
  }
  EXPECT_THAT(seen().Take(), ::testing::IsEmpty());
  EXPECT_EQ(call.trace, nullptr);
  EXPECT_EQ(call.stat, nullptr);
  EXPECT_TRUE(stats_.m->Keys().empty());
}

TEST_F(BuiltinHooksTest, TallixSlotsReceiveFinishedCalls) {
  std::vector<std::string> got;
  SetTallixRPCIntegration(
      [&](const context::Context&, const tallixRPCRecord& r) {
        got.push_back((r.Server ? "server:" : "client:") + r.Security + ":" +
                      r.Service + "/" + r.Method);
      },
      [&](const ::qcm::stats::tallix::tallix::Handle*, uint64_t id, Call&) {
        got.push_back("start:" + std::to_string(id));
      });
  Call call;
  Fill(call, "T");
  call.id = 9;
  // Signed but not encrypted, which is the case reported as "SSL_INTEGRITY".
  call.is_signed = true;
  for (hookEvent e = 0; e <= 7; ++e) tallixRPCHook(e, call, emptyPayload());
  // The slots are process-wide and their functions refer to the local `got`, so they must be
  // emptied before it goes away. The finish event after this must then add nothing.
  SetTallixRPCIntegration(nullptr, nullptr);
  tallixRPCHook(kServerCallFinished, call, emptyPayload());
  // Eight events give three entries: the client finish, the server start with the call's id, and
  // the server finish.
  EXPECT_THAT(got, ElementsAre("client:SSL_INTEGRITY:T/Echo", "start:9",
                               "server:SSL_INTEGRITY:T/Echo"));
}

TEST_F(BuiltinHooksTest, ServicesPageTakesTheLastPathElement) {
  std::shared_ptr<rpcstats::ClientConnStatus> ch =
      stats_.m->NewClientConnStatus("chan");
  // The query is not part of the path: the last target ends in "client" but still asks for the
  // server page.
  struct Case {
    const char* target;
    bool want_client_table;
  } cases[] = {
      {"/vonnerz/client?x=1", true},
      {"/vonnerz/client", true},
      {"/vonnerz/server?x=client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StatusOr<httpbase::HttpRequest> r =
        httpbase::HttpRequest::Make("GET", c.target, {}, "", "127.0.0.1:1");
    ASSERT_TRUE(r.ok());
    httpbase::ResponseWriter w;
    ServeServices(w, *r);
    EXPECT_EQ(w.status(), 200);
    if (c.want_client_table) {
      EXPECT_THAT(w.body(), HasSubstr("1 client channel:"));
    } else {
      EXPECT_THAT(w.body(), Not(HasSubstr("client channel")));
    }
  }
  stats_.m->RemoveClientConnStatus(ch);
}

}  // namespace
}  // namespace qcm::net::rpc
