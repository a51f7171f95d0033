// The package's own call observers on server calls that reach the test peer
// over loopback connections (TCP and unix): the received-calls statistics,
// the request-log traces, the tracing annotations of the server half of a
// client's span, and the server monitors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/korvane/korvane.h"
#include "net/rpc/builtinhooks.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstats/stat.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/serve_testutil.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/testpeer.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/request/dolmarz/dolmarz.h"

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

// The monitor lists only grow, so the test's monitors join them once.
void AddMonitorsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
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
};

class ServerHooksTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RegisterRpc();
    AddMonitorsOnce();
    {
      std::lock_guard l(g_seenMu);
      g_seen.clear();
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
      if (e == kServerRequestReceived) {
        for (dolmarz::TraceRef& t : dolmarz::ActiveTraces("Recv.Echo")) {
          if (kept_.insert(t.get()).second) traces_.push_back(std::move(t));
        }
      }
      if (e == kServerCallFinished) {
        ++finished_;
        cv_.notify_all();
      }
    });
    internal::SwapHooksForTest(hooks, saved_.second);

    std::string addr = GetParam() == "tcp"
                           ? "tcp:127.0.0.1:0"
                           : "unix:" + ::testing::TempDir() + "/serverhooks.sock";
    if (GetParam() != "tcp") ::unlink(addr.substr(5).c_str());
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
TEST_P(ServerHooksTest, UnaryCallsAreCountedTracedAndMonitored) {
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
TEST_P(ServerHooksTest, RequestLogOfFailedCallsAndLegacyStreams) {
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
// request's deadline is kept only when it is a usable number of seconds.
TEST_P(ServerHooksTest, SampledCallsAnnotateTheirSpan) {
  struct row {
    const char* name;
    bool stream;
    double deadline;
    double wantDeadline;  // 0: none
  } rows[] = {
      {"unary", false, 30, 30},
      {"stream", true, 30, 30},
      {"nan deadline", false, std::nan(""), 0},
      {"infinite deadline", false, std::numeric_limits<double>::infinity(),
       0},
      {"negative deadline", false, -5, 0},
      {"huge deadline", false, 1e300, 0},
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
        },
        r.stream ? 3 : 1);
    waitFinished(++done);
    takeTraces();
    const annotations a = recordOf(id_);
    ASSERT_EQ(a.requests.size(), 1u);
    EXPECT_EQ(a.requests[0].has_deadline(), r.wantDeadline != 0);
    EXPECT_EQ(a.requests[0].deadline(), r.wantDeadline);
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
TEST_P(ServerHooksTest, MonitoringOffRecordsNothing) {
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

INSTANTIATE_TEST_SUITE_P(Transports, ServerHooksTest,
                         ::testing::Values("tcp", "unix"));

}  // namespace
}  // namespace qcm::net::rpc
