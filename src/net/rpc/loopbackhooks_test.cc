// The package's own call observers on Echo calls to the test peer over
// loopback connections (TCP and unix): the statistics of calls sent and
// received, the request-log traces, the tracing annotations of client spans
// and of their server halves, the monitors and the connection page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/korvane/korvane.h"
#include "net/httpbase/httpbase.h"
#include "net/rpc/builtinhooks.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/hooks.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstats/stat.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/serve_testutil.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/testpeer.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc {
namespace {

using ::rpc::testecho::EchoRequest;
using ::testing::HasSubstr;
namespace dolmarz = ::qcm::stats::request::dolmarz;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace trace = ::qcm::rezadudiz::tracing::trace;

// What the server monitors saw of calls of the Echo service.
struct seenServer {
  hookEvent event;
  std::string method;
  bool statusOk;  // a status is present and OK
  bool privacyReceived;
  bool privacySent;
};

std::mutex g_seenMu;
std::vector<seenServer> g_seen;

// What the client monitors saw.
struct seenClient {
  hookEvent event;
  std::string service;  // events 0 and 4
  bool privacy;         // the privacy data of events 1 and 3
  int32_t reqFormat;    // event 4
};

std::vector<seenClient> g_seenClient;

// The monitor lists only grow, so the test's monitors join them once.
void AddMonitorsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto client = [](hookEvent e) {
      return [e](const ClientMonitorInfo& i) {
        std::lock_guard l(g_seenMu);
        g_seenClient.push_back({e, i.Service, i.PrivacyContextSent.has_value(),
                                i.ReqCompFmt});
      };
    };
    AddClientStartMonitor(client(kClientCallStarted));
    AddClientRequestMonitor(client(kClientRequestSent));
    AddClientResponseMonitor([](const ClientResponseMonitorInfo& i) {
      std::lock_guard l(g_seenMu);
      g_seenClient.push_back({kClientResponseReceived, "",
                              i.PrivacyContextReceived.has_value(), 0});
    });
    AddClientFinishMonitor(client(kClientCallFinished));
    auto record = [](hookEvent e) {
      return [e](const context::Context&, const ServerMonitorInfo& i) {
        if (i.Service != testecho::kServiceName) return;
        std::lock_guard l(g_seenMu);
        g_seen.push_back(
            {e, i.Method, i.Status.has_value() && i.Status->ok(),
             i.PrivacyContextReceived.has_value() &&
                 i.PrivacyContextReceived->get().has_privacy_context_id(),
             i.PrivacyContextSent.has_value()});
      };
    };
    AddServerStartMonitor(record(kServerRequestReceived));
    AddServerFinishMonitor(record(kServerCallFinished));
  });
}

// Texts and server-request messages of a span's trace record.
struct annotations {
  std::vector<std::string> texts;
  std::vector<::rezadudiz::tracing::RPCServerRequestInfo> requests;
  double probability = 0;  // the sampling probability of the record
};

class LoopbackHooksTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RegisterRpc();
    AddMonitorsOnce();
    {
      std::lock_guard l(g_seenMu);
      g_seen.clear();
      g_seenClient.clear();
    }
    // Span records carry the process id, which is known once start-up began.
    ::qcm::base::korvane::SetStartupStateForTest(1);
    trace::internal::SetSinkForTest(
        [] { return true; },
        [this](const ::TraceRecord& r) {
          std::lock_guard l(mu_);
          records_.push_back(r);
          cv_.notify_all();
        });
    // The built-in hooks, then a probe that keeps each call's request-log
    // trace and counts finished calls.
    saved_ = internal::SwapHooksForTest({}, {});
    std::vector<EventHook> hooks = saved_.first;
    hooks.push_back([this](hookEvent e, Call& c, const rpctrace::Payload&) {
      if (c.service != testecho::kServiceName) return;
      std::lock_guard l(mu_);
      if (e == kServerRequestReceived || e == kClientCallStarted) {
        const char* family =
            e == kClientCallStarted ? "Sent.Echo" : "Recv.Echo";
        for (dolmarz::TraceRef& t : dolmarz::ActiveTraces(family)) {
          if (kept_.insert(t.get()).second) traces_.push_back(std::move(t));
        }
      }
      if (e == kServerCallFinished) {
        ++finished_;
        cv_.notify_all();
      }
    });
    internal::SwapHooksForTest(hooks, saved_.second);

    std::string addr =
        GetParam() == "tcp"
            ? "tcp:127.0.0.1:0"
            : "unix:" + ::qcm::util::testutil::UnixSocketPath("peer");
    auto p = testpeer::TestPeer::Listen(addr, testpeer::PeerOptions{});
    ASSERT_TRUE(p.ok()) << p.status().Text();
    peer_ = std::move(*p);
    auto d = dialAddress(peer_->Addr(), {});
    ASSERT_TRUE(d.ok()) << d.status().Text();
    dialed_ = std::move(*d);
  }

  void TearDown() override {
    dialed_.reset();
    peer_.reset();
    {
      std::lock_guard l(mu_);
      traces_.clear();
    }
    internal::SwapHooksForTest(saved_.first, saved_.second);
    internal::SetMonitoringEnabledForTest(true);
    trace::internal::SetSinkForTest(nullptr, nullptr);
    ::qcm::base::korvane::SetStartupStateForTest(0);
    dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
  }

  // Sends one call of `method` and reads its answers (`answers` of them
  // for a legacy stream); the header may be shaped by `shape`.
  template <typename F>
  void call(std::string_view method, const EchoRequest& req, F shape,
            int answers = 1) {
    ::RPC_Request h;
    h.set_id(++id_);
    h.set_method("/Echo." + std::string(method));
    shape(h);
    servetest::writeRequest(*dialed_->c, h, req);
    for (int i = 0; i < answers; ++i) servetest::readAnswer(*dialed_->c);
  }
  void call(std::string_view method, const EchoRequest& req) {
    call(method, req, [](::RPC_Request&) {});
  }

  // Waits until the server has finished `n` Echo calls since the start.
  void waitFinished(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(60),
                             [&] { return finished_ >= n; }))
        << finished_ << " of " << n << " calls finished";
  }

  static int64_t received() {
    const rpcstats::Key key{rpcstats::kStatReceived, "Echo", rpcstats::kAny,
                            "Echo", rpcstats::kAny};
    auto counts = rpcstats::DefaultManager().Snapshot(key).total.Counts;
    return counts ? (*counts)[rpcstats::kCallCountSlot] : 0;
  }

  std::vector<dolmarz::TraceRef> takeTraces() {
    std::lock_guard l(mu_);
    // Every call taken has finished, so no kept trace is running.
    std::vector<dolmarz::TraceRef> out = std::move(traces_);
    traces_.clear();
    kept_.clear();
    return out;
  }

  // Starts `s` as a sampled root span.
  static void startSampled(trace::Span& s) {
    s.Start(nullptr, trace::kLocal, "test");
    s.Mask = trace::kSampled;
  }

  // A channel to the peer, once its connection is up.
  std::shared_ptr<ClientConn> channelToPeer() {
    std::string addr = peer_->Addr();
    addr = addr.substr(addr.find(':') + 1);
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = addr;
    std::shared_ptr<ClientConn> cc =
        testchannel::NewStaticChannel(std::move(o), {addr});
    cc->netAddrConn(addr);
    while (!cc->HealthWatcher().CurrentHealth().ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cc;
  }

  // The annotations of the span record of call `spanID`, once written.
  annotations recordOf(uint64_t spanID) {
    annotations a;
    auto mine = [&](const ::TraceRecord& r) { return r.rpc_id() == spanID; };
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [&] {
      return std::any_of(records_.begin(), records_.end(), mine);
    })) << "no span record of call " << spanID;
    for (const ::TraceRecord& r : records_) {
      if (!mine(r)) continue;
      // Read by name: the field's accessor is marked deprecated.
      a.probability = r.GetReflection()->GetDouble(
          r, r.GetDescriptor()->FindFieldByName("sampling_probability"));
      for (const auto& ce : r.channelentry()) {
        for (const auto& e : ce.annotationentry()) {
          if (!e.string_value().empty()) a.texts.push_back(e.string_value());
          if (e.has_message_value() &&
              e.message_value().HasExtension(
                  ::rezadudiz::tracing::RPCServerRequestInfo::
                      message_set_extension)) {
            a.requests.push_back(e.message_value().GetExtension(
                ::rezadudiz::tracing::RPCServerRequestInfo::
                    message_set_extension));
          }
        }
      }
    }
    return a;
  }

  std::unique_ptr<testpeer::TestPeer> peer_;
  std::unique_ptr<dialedConn> dialed_;
  uint64_t id_ = 0;
  std::pair<std::vector<EventHook>, std::vector<SizeHook>> saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
  std::set<const dolmarz::Trace*> kept_;
  std::vector<dolmarz::TraceRef> traces_;
  std::vector<::TraceRecord> records_;
};

// N unary calls: counted under (R, Echo, *, Echo, *), each with its
// request-log trace holding both payloads and the finishing line; the
// server monitors see each start and finish with the privacy data that
// came with the request.
TEST_P(LoopbackHooksTest, UnaryCallsAreCountedTracedAndMonitored) {
  const int64_t before = received();
  constexpr int kCalls = 6;
  EchoRequest req;
  req.set_payload("pay");
  for (int i = 0; i < kCalls; ++i) {
    call(testecho::kEcho, req, [](::RPC_Request& h) {
      h.mutable_privacy_context()->mutable_id();
    });
  }
  waitFinished(kCalls);
  EXPECT_EQ(received() - before, kCalls);

  std::vector<dolmarz::TraceRef> traces = takeTraces();
  ASSERT_EQ(traces.size(), size_t{kCalls});
  for (const dolmarz::TraceRef& t : traces) {
    EXPECT_EQ(t->Family(), "Recv.Echo");
    EXPECT_EQ(t->Method(), "Echo");
    std::vector<dolmarz::Event> ev = t->Events();
    ASSERT_EQ(ev.size(), 4u);  // the trace, request, response, finish
    EXPECT_FALSE(ev[0].Sensitive);
    EXPECT_TRUE(ev[1].Sensitive);
    EXPECT_TRUE(ev[2].Sensitive);
    EXPECT_THAT(ev[3].What->String(), HasSubstr("RPC: ["));
    EXPECT_FALSE(t->IsError());
  }

  std::lock_guard l(g_seenMu);
  ASSERT_EQ(g_seen.size(), size_t{2 * kCalls});
  for (size_t i = 0; i < g_seen.size(); ++i) {
    SCOPED_TRACE(i);
    const seenServer& s = g_seen[i];
    EXPECT_EQ(s.method, "Echo");
    const bool finish = s.event == kServerCallFinished;
    EXPECT_TRUE(s.statusOk);
    // Only the finish carries the privacy data, both ways.
    EXPECT_EQ(s.privacyReceived, finish);
    EXPECT_EQ(s.privacySent, finish);
  }
}

// A call that ends in an error has no final response payload in its trace
// but is finished; a legacy stream records each message it sends.
TEST_P(LoopbackHooksTest, RequestLogOfFailedCallsAndLegacyStreams) {
  struct row {
    const char* name;
    std::string_view method;
    int failCode;
    int responses;
    size_t wantPayloads;  // sensitive entries
  } rows[] = {
      {"failing", testecho::kEcho, rs::kServerError, 1, 1},
      {"stream", testecho::kEchoStream, 0, 4, 5},
  };
  int done = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EchoRequest req;
    req.set_payload("p");
    req.set_fail_code(r.failCode);
    req.set_responses(r.responses);
    call(
        r.method, req,
        [&](::RPC_Request& h) { h.set_streaming(r.responses > 1); },
        r.responses);
    waitFinished(++done);
    std::vector<dolmarz::TraceRef> traces = takeTraces();
    ASSERT_EQ(traces.size(), 1u);
    std::vector<dolmarz::Event> ev = traces[0]->Events();
    size_t sensitive = 0;
    for (const dolmarz::Event& e : ev) sensitive += e.Sensitive ? 1 : 0;
    EXPECT_EQ(sensitive, r.wantPayloads);
    ASSERT_FALSE(ev.empty());
    EXPECT_THAT(ev.back().What->String(), HasSubstr("RPC: ["));
    EXPECT_EQ(traces[0]->IsError(), r.failCode != 0);
  }
}

// The server half of a sampled client span records the call: the first
// stream message names the response's compression format, and the
// request's deadline and sampling probability are kept only when they are
// usable numbers.
TEST_P(LoopbackHooksTest, SampledCallsAnnotateTheirSpan) {
  struct row {
    const char* name;
    bool stream;
    double deadline;
    double wantDeadline;  // 0: none
    double inverse;       // of the sampling probability
    double wantProbability;
  } rows[] = {
      {"unary", false, 30, 30, 4, 0.25},
      {"stream", true, 30, 30, 1, 1},
      {"nan", false, std::nan(""), 0, std::nan(""), 0},
      {"infinite", false, std::numeric_limits<double>::infinity(), 0,
       std::numeric_limits<double>::infinity(), 0},
      {"negative", false, -5, 0, -2, 0},
      {"huge", false, 1e300, 0, 0.5, 0},
  };
  int done = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EchoRequest req;
    req.set_responses(r.stream ? 3 : 1);
    call(
        r.stream ? testecho::kEchoStream : testecho::kEcho, req,
        [&](::RPC_Request& h) {
          h.set_streaming(r.stream);
          h.set_deadline(r.deadline);
          h.set_desired_format(kFormatSnappy);
          h.set_trace_mask(static_cast<int32_t>(trace::kSampled));
          h.set_global_id(0x5157);
          h.mutable_traced_info()->set_parent_span_id(0x77);
          h.mutable_traced_info()->set_inverse_sampling_probability(
              r.inverse);
        },
        r.stream ? 3 : 1);
    waitFinished(++done);
    takeTraces();
    const annotations a = recordOf(id_);
    ASSERT_EQ(a.requests.size(), 1u);
    EXPECT_EQ(a.requests[0].has_deadline(), r.wantDeadline != 0);
    EXPECT_EQ(a.requests[0].deadline(), r.wantDeadline);
    EXPECT_EQ(a.probability, r.wantProbability);
    int formats = 0;
    for (const std::string& t : a.texts) {
      formats += t == "RPC: response_compression_format=1" ? 1 : 0;
    }
    EXPECT_EQ(formats, r.stream ? 1 : 0);
  }
  std::lock_guard l(mu_);
  for (const ::TraceRecord& rec : records_) {
    EXPECT_EQ(rec.global_id(), 0x5157u);
    EXPECT_EQ(rec.parent_span_id(), 0x77u);
  }
}

// With monitoring off no hook records anything.
TEST_P(LoopbackHooksTest, MonitoringOffRecordsNothing) {
  internal::SetMonitoringEnabledForTest(false);
  const int64_t before = received();
  EchoRequest req;
  for (int i = 0; i < 3; ++i) {
    call(testecho::kEcho, req, [](::RPC_Request& h) {
      h.set_trace_mask(static_cast<int32_t>(trace::kSampled));
      h.set_global_id(0x99);
    });
  }
  waitFinished(3);
  EXPECT_EQ(received(), before);
  EXPECT_TRUE(takeTraces().empty());
  EXPECT_TRUE(recordOf(id_).requests.empty());
  std::lock_guard l(g_seenMu);
  EXPECT_TRUE(g_seen.empty());
}

// ---- The client side: calls through a channel to the peer ----

// Asks for a compressed request payload.
class snappyRequest final : public CallOption {
 public:
  void after(Call&) override {}
  Status before(Call& c) override {
    c.request_format = kFormatSnappy;
    return OkStatus();
  }
};

// N calls through a client: counted under (S, Echo, *, Echo, *), each with
// its "Sent.Echo" trace, annotated on the client's sampled span with the
// request's compression format, and seen by the client monitors; the
// connection page lists the channel.
TEST_P(LoopbackHooksTest, ClientCallsAreCountedTracedAndMonitored) {
  std::shared_ptr<ClientConn> cc = channelToPeer();
  Client cl;
  cl.ClientInit(cc, &testecho::EchoService());
  trace::Span parent;
  startSampled(parent);
  const context::Context ctx = context::Context::WithValue(
      context::Background(), &trace::SpanKey(), &parent);

  const rpcstats::Key sentKey{rpcstats::kStatSent, "Echo", rpcstats::kAny,
                              "Echo", rpcstats::kAny};
  auto sent = [&] {
    auto counts = rpcstats::DefaultManager().Snapshot(sentKey).total.Counts;
    return counts ? (*counts)[rpcstats::kCallCountSlot] : 0;
  };
  const int64_t before = sent();
  constexpr int kCalls = 5;
  EchoRequest req;
  req.set_payload("pay");
  for (int i = 0; i < kCalls; ++i) {
    ::rpc::testecho::EchoResponse reply;
    ClientCallDesc d;
    d.MethodName = "/Echo.Echo";
    d.Request = &req;
    d.Reply = &reply;
    d.CallOptions.push_back(std::make_shared<snappyRequest>());
    auto [call, err] = cl.InternalCall(ctx, d);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(reply.payload(), "pay");
    EXPECT_NE(call->id, 0u);
  }
  EXPECT_EQ(sent() - before, kCalls);

  std::vector<dolmarz::TraceRef> traces;
  {
    std::lock_guard l(mu_);
    for (dolmarz::TraceRef& t : traces_) {
      if (t->Family() == "Sent.Echo") traces.push_back(std::move(t));
    }
  }
  ASSERT_EQ(traces.size(), size_t{kCalls});
  for (const dolmarz::TraceRef& t : traces) {
    std::vector<dolmarz::Event> ev = t->Events();
    size_t sensitive = 0;
    for (const dolmarz::Event& e : ev) sensitive += e.Sensitive ? 1 : 0;
    EXPECT_EQ(sensitive, 2u);  // request and response
    ASSERT_FALSE(ev.empty());
    EXPECT_THAT(ev.back().What->String(), HasSubstr("RPC: ["));
  }
  // A client call's context is its caller's, so the call's annotations
  // land on the caller's span.
  parent.Finish();
  const annotations a = recordOf(parent.ID);
  EXPECT_EQ(std::count(a.texts.begin(), a.texts.end(),
                       "RPC: request_compression_format=1"),
            kCalls);
  EXPECT_EQ(
      std::count(a.texts.begin(), a.texts.end(), "client req payload"),
      kCalls);

  {
    std::lock_guard l(g_seenMu);
    int per[8] = {};
    for (const seenClient& s : g_seenClient) {
      ++per[s.event];
      if (s.event == kClientCallStarted || s.event == kClientCallFinished) {
        EXPECT_EQ(s.service, "Echo");
      }
      if (s.event == kClientRequestSent || s.event == kClientResponseReceived) {
        EXPECT_TRUE(s.privacy);
      }
      if (s.event == kClientCallFinished) {
        EXPECT_EQ(s.reqFormat, kFormatSnappy);
      }
    }
    for (hookEvent e : {kClientCallStarted, kClientRequestSent,
                        kClientResponseReceived, kClientCallFinished}) {
      EXPECT_EQ(per[e], kCalls) << "event " << e;
    }
  }

  StatusOr<httpbase::HttpRequest> r = httpbase::HttpRequest::Make(
      "GET", "/vonnerz/client?x=1", {}, "", "127.0.0.1:1");
  ASSERT_TRUE(r.ok());
  httpbase::ResponseWriter w;
  ServeServices(w, *r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), HasSubstr("1 client channel:"));
  EXPECT_TRUE(cc->Close().ok());
}

// Makes a call the child of a span its caller's context does not carry.
class parentSpan final : public CallOption {
 public:
  explicit parentSpan(trace::Span* s) : s_(s) {}
  void after(Call&) override {}
  Status before(Call& c) override {
    c.parent_span = s_;
    return OkStatus();
  }

 private:
  trace::Span* const s_;
};

// A sampled call whose caller's context carries no span annotates its own
// span instead of logging "BUG: ... invalid span context".
TEST_P(LoopbackHooksTest, SampledCallWithoutCallerSpanAnnotatesItsOwn) {
  std::shared_ptr<ClientConn> cc = channelToPeer();
  Client cl;
  cl.ClientInit(cc, &testecho::EchoService());
  trace::Span parent;
  startSampled(parent);
  EchoRequest req;
  ::rpc::testecho::EchoResponse reply;
  ClientCallDesc d;
  d.MethodName = "/Echo.Echo";
  d.Request = &req;
  d.Reply = &reply;
  d.CallOptions.push_back(std::make_shared<parentSpan>(&parent));
  auto [call, err] = cl.InternalCall(context::Background(), d);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(call->span.TracingEnabled());
  const annotations a = recordOf(call->id);
  for (const char* text : {"client req payload", "client finished"}) {
    EXPECT_EQ(std::count(a.texts.begin(), a.texts.end(), text), 1) << text;
  }
  parent.Finish();
  EXPECT_TRUE(cc->Close().ok());
}

#ifdef PROBE_PATH
// The probe renders the pages after its calls: the statistics page counts
// every call in the Echo service's row under "Sent", and the connection
// page lists the probe's channel.
TEST_P(LoopbackHooksTest, ProbeWritesThePagesAfterItsCalls) {
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  const std::string cmd = std::string(PROBE_PATH) + " call " + peer_->Addr() +
                          " --count=50 --stats-page=" + dir +
                          "/f --client-page=" + dir + "/g";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_THAT(out, HasSubstr("ok 50/50"));
  auto read = [&](const char* name) {
    const std::string path = dir + "/" + name;
    std::ifstream f(path);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    std::remove(path.c_str());
    return body;
  };
  const std::string stats = read("f");
  EXPECT_THAT(stats, HasSubstr("<h1>RPC Stats</h1>"));
  EXPECT_THAT(stats, HasSubstr("fam=Sent.Echo&amp;b=0\">Echo</a></b></td>"
                               "<td class=\"num\">50</td>"));
  EXPECT_THAT(read("g"), HasSubstr("1 client channel:"));
  ::rmdir(dir.c_str());
}
#endif

INSTANTIATE_TEST_SUITE_P(Transports, LoopbackHooksTest,
                         ::testing::Values("tcp", "unix"));

}  // namespace
}  // namespace qcm::net::rpc
