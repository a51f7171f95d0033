#include "net/rpc/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/dup-client.pb.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/hooks.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/serve_testutil.h"
#include "net/rpc/server.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/testauth/testauth.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/testpeer.h"
#include "net/rpc/testpoints/testpoints.h"
#include "net/rpc/zstdframes_testutil.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/sync/signal.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/sanitizers.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/task_limit.h"
#include "util/testutil/tempdir.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;
namespace dolmarz = ::qcm::stats::request::dolmarz;
using ::rpc::testecho::EchoRequest;
using ::rpc::testecho::EchoResponse;

// ---- A service of this test, served over a socketpair ----

std::atomic<int> g_executions{0};

// The tasks that read each request, and that ran each call's handler, by
// call id.
std::mutex g_threadsMu;
std::map<uint64_t, std::thread::id> g_readers, g_handlers;

void recordThread(std::map<uint64_t, std::thread::id>& m, uint64_t id) {
  std::lock_guard l(g_threadsMu);
  m[id] = std::this_thread::get_id();
}

Status echoHandler(const std::any&, void* call,
                   const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  recordThread(g_handlers, c.id);
  const auto& req = static_cast<const EchoRequest&>(m);
  if (req.delay_ms() > 0) {  // waits until cancelled
    Context(&c).Done()->Wait();
    return c.cancel_status.get();
  }
  auto& r = static_cast<EchoResponse&>(*c.pay_value);
  r.set_payload(req.payload());
  r.set_encrypted(c.encrypted);
  r.set_executions(++g_executions);
  return OkStatus();
}

Status streamHandler(const std::any&, void* call,
                     const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  for (int i = 0; i < req.responses(); ++i) {
    static_cast<EchoResponse&>(*c.pay_value).set_seq(i);
    if (i + 1 < req.responses()) RETURN_IF_ERROR(c.SendStreamResponse());
  }
  return OkStatus();
}

MethodDesc method(std::string name, std::string required, MethodHandler h) {
  MethodDesc d;
  d.method_name = std::move(name);
  d.argument_type = &EchoRequest::default_instance();
  d.result_type = &EchoResponse::default_instance();
  d.security_level = "NONE";
  d.server_required_security_level = std::move(required);
  d.handler = h;
  return d;
}

ServiceDesc& testService() {
  static ServiceDesc* d = [] {
    auto* s = new ServiceDesc;
    s->service_name = "ServeTest";
    s->full_name = "rpc.test.ServeTest";
    s->methods.push_back(method("Echo", "NONE", echoHandler));
    s->methods.push_back(method("Strict", "", echoHandler));
    s->methods.push_back(
        method("Private", "PRIVACY_AND_INTEGRITY", echoHandler));
    s->methods.push_back(method("Unhandled", "NONE", nullptr));
    MethodDesc stream = method("Stream", "NONE", streamHandler);
    stream.optional_fields |= MethodDesc::kLegacyStreamingBit;
    s->methods.push_back(std::move(stream));
    StreamDesc bidi;
    bidi.stream_name = "Bidi";
    s->streams.push_back(std::move(bidi));
    RegisterServiceDesc("ServeTest", s);
    return s;
  }();
  return *d;
}

struct response {
  ::RPC_Response hdr;
  EchoResponse body;
  Status status;
};

response decode(const servetest::answer& a) {
  response r{a.hdr, {}, a.status};
  EXPECT_TRUE(r.body.ParseFromString(a.payload));
  return r;
}

// A server connection dispatching to the test service, and a client
// connection over a socketpair; both ends hold the test AuthInfo, so
// requests may be encrypted.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRpc();
    mux_.Register(&testService(), std::any());
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    for (int i = 0; i < 2; ++i) {
      src_[i] = std::make_unique<FdSource>(fds_[i]);
      w_[i] = std::make_unique<FdWriter>(fds_[i]);
    }
    server_ =
        std::make_shared<conn>(true, std::make_unique<testauth::TestAuthInfo>(),
                               src_[0].get(), w_[0].get());
    client_ = std::make_unique<conn>(false,
                                     std::make_unique<testauth::TestAuthInfo>(),
                                     src_[1].get(), w_[1].get());
    serveOptions o;
    o.dups = dups_.get();
    o.maxCalls = maxCalls_;
    o.idleTask = idleTask_;
    o.onCancel = [this](uint64_t id) {
      std::lock_guard l(cancelMu_);
      cancels_.push_back(id);
    };
    calls_ = std::make_unique<serverConn>(server_, &mux_, std::move(o));
    auto readOne = [this] {
      readRPCReq r = server_->startReadRPC(std::make_unique<::RPC_Request>());
      if (!r.err.ok()) return false;
      auto& hdr = static_cast<::RPC_Request&>(*r.hdr);
      Status s = calls_->finishUnpack(hdr, *r.msg);
      if (!s.ok()) {
        if (calls_->refuse(hdr, r.msg, s)) return true;
        msgfree(r.msg);
        return false;
      }
      if (hdr.type() == ::RPC_Request::REQUEST)
        recordThread(g_readers, hdr.id());
      if (!calls_->handle(hdr, r.msg)) msgfree(r.msg);
      return true;
    };
    reader_ = std::jthread([this, readOne] {
      if (serve_) {
        calls_->serve(readOne);
      } else {
        while (readOne()) {
        }
      }
    });
  }
  void TearDown() override {
    ::shutdown(fds_[1], SHUT_RDWR);
    reader_.join();
    calls_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
    dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
  }

  void send(::RPC_Request h, const EchoRequest& req, bool encrypt = false) {
    if (!h.has_method()) h.set_method("/ServeTest.Echo");
    servetest::writeRequest(*client_, h, req, encrypt);
  }
  static ::RPC_Request request(uint64_t id, std::string method) {
    ::RPC_Request h;
    h.set_id(id);
    h.set_method(std::move(method));
    return h;
  }
  response next() { return decode(servetest::readAnswer(*client_)); }

  size_t maxCalls_ = 1024;
  bool serve_ = false;  // read through serverConn::serve
  std::chrono::nanoseconds idleTask_ = std::chrono::seconds(10);
  ServeMux mux_;
  std::unique_ptr<dupCache> dups_ = newDupCache();
  std::vector<uint64_t> cancels() {
    std::lock_guard l(cancelMu_);
    return cancels_;
  }
  std::mutex cancelMu_;
  std::vector<uint64_t> cancels_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<FdSource> src_[2];
  std::unique_ptr<FdWriter> w_[2];
  std::shared_ptr<conn> server_;
  std::unique_ptr<conn> client_;
  std::unique_ptr<serverConn> calls_;
  std::jthread reader_;
};

TEST_F(DispatchTest, AdmitsByTheMethodsRequiredSecurity) {
  struct row {
    const char* method;
    bool encrypt;
    rs::Code code;
    int needed;  // the level the refusal asks for
  };
  const row rows[] = {
      {"/ServeTest.Echo", false, rs::kOK, 0},
      {"/ServeTest.Private", false, rs::kInsufficientSecurity, 3},
      {"/ServeTest.Private", true, rs::kOK, 0},
      {"/ServeTest.Strict", true, rs::kInsufficientSecurity, 4},
      {"/ServeTest.Nothing", false, rs::kNoSuchMethod, 0},
      {"/Elsewhere.Echo", false, rs::kNoSuchMethod, 0},
      {"/ServeTest.Bidi", false, rs::kNoSuchMethod, 0},
      {"/ServeTest.Unhandled", false, rs::kNoSuchMethod, 0},
  };
  uint64_t id = 100;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + (r.encrypt ? " encrypted" : ""));
    EchoRequest req;
    req.set_payload("p");
    send(request(++id, r.method), req, r.encrypt);
    response got = next();
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_TRUE(rs::IsCode(got.status, r.code)) << got.status.Text();
    EXPECT_EQ(got.body.payload(), r.code == rs::kOK ? "p" : "");
    EXPECT_EQ(got.body.encrypted(), r.code == rs::kOK && r.encrypt);
    auto ext = st::GetExtension(
        got.status, ::rpc::NeedsBetterSecurityLevel::message_set_extension);
    EXPECT_EQ(ext.ok(), r.needed != 0);
    if (ext.ok()) {
      EXPECT_EQ(ext->needed_security_level(), r.needed);
    }
  }
}

TEST_F(DispatchTest, RequestThatDoesNotParseIsAClientError) {
  // A payload field that claims more bytes than the packet holds.
  servetest::writePacket(*client_, request(71, "/ServeTest.Echo"), nullptr,
                         "\x0a\x7f", false);
  response got = next();
  EXPECT_EQ(got.hdr.id(), 71u);
  EXPECT_TRUE(rs::IsCode(got.status, rs::kClientError)) << got.status.Text();
}

TEST_F(DispatchTest, ServerHookEventsFollowTheCall) {
  servetest::EventRecorder rec;
  EchoRequest req;
  req.set_responses(3);
  ::RPC_Request h = request(7, "/ServeTest.Stream");
  h.set_streaming(true);
  send(h, req);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    response got = next();
    EXPECT_EQ(got.hdr.seqno(), i);
    EXPECT_EQ(got.hdr.final_response(), i == 2);
    EXPECT_EQ(got.body.seq(), i);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
  }
  // The call's task raises its last event after its final write.
  while (calls_->active() != 0) std::this_thread::yield();
  EXPECT_EQ(rec.events(),
            (std::vector<hookEvent>{kServerRequestReceived, kServerResponseSent,
                                    kServerResponseSent, kServerCallFinished}));
  for (int64_t n : rec.payLens()) EXPECT_GT(n, 0);
}

TEST_F(DispatchTest, RequestPrivacyContextComesBackWithTheResponse) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent);
    ::RPC_Request h = request(sent ? 62 : 61, "/ServeTest.Echo");
    if (sent)
      h.mutable_privacy_context()->mutable_ddt()->mutable_custom_search();
    send(h, EchoRequest());
    response got = next();
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.hdr.has_privacy_context(), sent);
    EXPECT_EQ(got.hdr.privacy_context().ddt().has_custom_search(), sent);
  }
}

TEST_F(DispatchTest, CancelRequestEndsTheRunningCall) {
  EchoRequest req;
  req.set_delay_ms(1);  // the handler waits for its cancellation
  send(request(21, "/ServeTest.Echo"), req);
  ::RPC_Request cancel = request(21, "");
  cancel.set_type(::RPC_Request::CANCEL_REQUEST);
  send(cancel, EchoRequest());
  response got = next();
  EXPECT_EQ(got.hdr.id(), 21u);
  EXPECT_TRUE(rs::IsCode(got.status, rs::kCancelled)) << got.status.Text();
  EXPECT_EQ(cancels(), std::vector<uint64_t>{21});
}

TEST_F(DispatchTest, DeadlineOfTheRequestEndsTheCall) {
  EchoRequest req;
  req.set_delay_ms(1);  // the handler waits for its cancellation
  ::RPC_Request h = request(31, "/ServeTest.Echo");
  h.set_deadline(0.05);
  send(h, req);
  // Nothing cancels the call but its deadline.
  while (calls_->active() != 0) std::this_thread::yield();
  EXPECT_TRUE(cancels().empty());
}

TEST_F(DispatchTest, DuplicatesOfARequestShareItsOutcome) {
  EchoRequest req;
  req.set_payload("once");
  ::RPC_Request h = request(41, "/ServeTest.Echo");
  h.set_suppress_dups(true);
  const int before = g_executions.load();
  send(h, req);
  response first = next();
  send(h, req);
  response second = next();
  EXPECT_EQ(first.body.executions(), before + 1);
  EXPECT_EQ(second.body.executions(), before + 1);  // answered from the cache
  EXPECT_EQ(second.body.payload(), "once");
  EXPECT_EQ(g_executions.load(), before + 1);

  // Another connection reusing the id runs the request itself.
  const dupKey other{"conn:other", "/ServeTest.Echo", 41};
  EXPECT_TRUE(dups_->lookup(other).first);
  EXPECT_EQ(dups_->entries(), 2u);
}

// A request whose payload would inflate past the limit, or past the
// process's budget, fails alone: its answer carries the refusal, nothing
// stays charged, and the connection serves the next call.
TEST_F(DispatchTest, PayloadPastTheLimitFailsItsCallAlone) {
  struct Case {
    const char* name;
    int64_t cap;
    int64_t budget;
    rs::Code code;
  } cases[] = {
      {"over the cap", 64 << 10, kDefaultDecompressionBudget,
       rs::kPayloadOverRequestedLimit},
      {"over the budget", kDefaultMaxDecompressedSize, 64 << 10,
       rs::kEarlyRejected},
  };
  client_->setMaxSupportedCompressionFormat(kFormatZstd);
  EchoRequest bomb;
  bomb.set_payload(std::string(1 << 20, '\0'));
  EchoRequest small;
  small.set_payload("after");
  uint64_t id = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMaxDecompressedSize(c.cap);
    setDecompressionBudget(c.budget);
    servetest::writePacket(*client_, request(++id, "/ServeTest.Echo"), &bomb,
                           {}, false, kFormatZstd);
    response refused = next();
    EXPECT_EQ(refused.hdr.id(), id);
    EXPECT_TRUE(rs::IsCode(refused.status, c.code)) << refused.status.Text();
    EXPECT_EQ(decompressionHeld(), 0);
    servetest::writePacket(*client_, request(++id, "/ServeTest.Echo"), &small,
                           {}, false, kFormatZstd);
    response next_call = next();
    EXPECT_EQ(next_call.hdr.id(), id);
    EXPECT_TRUE(next_call.status.ok()) << next_call.status.Text();
    EXPECT_EQ(next_call.body.payload(), "after");
  }
  setMaxDecompressedSize(kDefaultMaxDecompressedSize);
  setDecompressionBudget(kDefaultDecompressionBudget);
}

// Calls to paths nothing serves are counted under one name per service, so
// made-up paths cannot grow the statistics or the request log.
TEST_F(DispatchTest, UnknownMethodsShareOneStatisticsKey) {
  auto recorded = [] {
    dolmarz::WaitForFamilyTasks();
    return std::pair{rpcstats::DefaultManager().Keys().size(),
                     dolmarz::Families().size()};
  };
  // A first round makes the shared keys and families.
  uint64_t id = 900;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      for (std::string path : {"/Nowhere" + std::to_string(id) + ".M",
                               "/ServeTest.Nope" + std::to_string(id)}) {
        send(request(++id, path), EchoRequest());
        response got = next();
        EXPECT_TRUE(rs::IsCode(got.status, rs::kNoSuchMethod))
            << got.status.Text();
        EXPECT_NE(got.status.Text().find(path), std::string::npos)
            << "the refusal names the path";
      }
    }
    // A refusal is answered before its call is counted; the reader counts
    // it before it reads the next request, so a served call's answer means
    // every refusal before it is counted.
    send(request(++id, "/ServeTest.Echo"), EchoRequest());
    EXPECT_TRUE(next().status.ok());
    while (calls_->active() != 0) std::this_thread::yield();
  };
  round(1);
  const auto before = recorded();
  round(100);
  EXPECT_EQ(recorded(), before);
  std::vector<std::string> services;
  for (const rpcstats::Key& k : rpcstats::DefaultManager().Keys()) {
    if (k.StatType == rpcstats::kStatReceived && k.Command != "*") {
      services.push_back(k.ServiceName + "." + k.Command);
    }
  }
  EXPECT_THAT(services, ::testing::IsSupersetOf(
                            {"(unknown).(unknown)", "ServeTest.(unknown)"}));
}

// A connection read by its call tasks in turn (serverConn::serve). Idle
// tasks never give up here, so a lost hand-over of the reading or of a call
// hangs the test instead of costing a delay.
class ServeDispatchTest : public DispatchTest {
 protected:
  ServeDispatchTest() {
    serve_ = true;
    idleTask_ = std::chrono::hours(24);
  }
};

// Every call passes the reading to an idle task; calls and bidirectional
// streams alternate, so idle tasks take both kinds of work.
TEST_F(ServeDispatchTest, ReadingAndCallsPassBetweenTasksWithoutLoss) {
  for (uint64_t id = 1201; id < 1401; ++id) {
    SCOPED_TRACE(id);
    EchoRequest req;
    req.set_responses(id % 3 == 0 ? 2 : 1);
    ::RPC_Request h =
        request(id, id % 3 == 0 ? "/ServeTest.Stream" : "/ServeTest.Echo");
    h.set_streaming(id % 3 == 0);
    send(h, req);
    response got = next();
    if (id % 3 == 0) got = next();
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
  }
}

// The task that read a request runs its call; a call that waits does not
// hold up the reading, and the answers keep coming.
TEST_F(ServeDispatchTest, ReadingTaskRunsTheCallAndPassesTheReadingOn) {
  EchoRequest waits;
  waits.set_delay_ms(1);  // the handler waits for its cancellation
  send(request(1001, "/ServeTest.Echo"), waits);
  for (uint64_t id = 1002; id < 1012; ++id) {
    SCOPED_TRACE(id);
    EchoRequest req;
    req.set_payload("p" + std::to_string(id));
    send(request(id, "/ServeTest.Echo"), req);
    response got = next();
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_EQ(got.body.payload(), req.payload());
  }
  ::RPC_Request cancel = request(1001, "");
  cancel.set_type(::RPC_Request::CANCEL_REQUEST);
  send(cancel, EchoRequest());
  response cancelled = next();
  EXPECT_EQ(cancelled.hdr.id(), 1001u);
  EXPECT_TRUE(rs::IsCode(cancelled.status, rs::kCancelled))
      << cancelled.status.Text();
  while (calls_->active() != 0) std::this_thread::yield();
  std::lock_guard l(g_threadsMu);
  for (uint64_t id = 1001; id < 1012; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(g_readers.count(id) && g_handlers.count(id));
    EXPECT_EQ(g_readers[id], g_handlers[id]);
  }
}

TEST_F(ServeDispatchTest, ServerHookEventsFollowTheCall) {
  servetest::EventRecorder rec;
  EchoRequest req;
  req.set_responses(2);
  ::RPC_Request h = request(1101, "/ServeTest.Stream");
  h.set_streaming(true);
  send(h, req);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(next().hdr.seqno(), i);
  while (calls_->active() != 0) std::this_thread::yield();
  EXPECT_EQ(rec.events(),
            (std::vector<hookEvent>{kServerRequestReceived, kServerResponseSent,
                                    kServerCallFinished}));
}

// A connection that runs one call at a time.
class OneCallDispatchTest : public DispatchTest {
 protected:
  OneCallDispatchTest() { maxCalls_ = 1; }
};

TEST_F(OneCallDispatchTest, RequestsBeyondTheLimitAreRefusedAtOnce) {
  EchoRequest waits;
  waits.set_delay_ms(1);  // the handler waits for its cancellation
  send(request(51, "/ServeTest.Echo"), waits);
  send(request(52, "/ServeTest.Echo"), EchoRequest());
  response refused = next();
  EXPECT_EQ(refused.hdr.id(), 52u);
  EXPECT_TRUE(rs::IsCode(refused.status, rs::kEarlyRejected))
      << refused.status.Text();
  ::RPC_Request cancel = request(51, "");
  cancel.set_type(::RPC_Request::CANCEL_REQUEST);
  send(cancel, EchoRequest());
  EXPECT_EQ(next().hdr.id(), 51u);
}

// Whether `cond` holds within `bound`.
template <typename F>
bool within(std::chrono::milliseconds bound, F cond) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- Tasks the system refuses ----

// What a call the server has no task for is answered with.
constexpr std::string_view kNoTask =
    "rpc: cannot start a task: Resource temporarily unavailable";

// Ends a test's refused task starts however it ends.
struct RefuseTaskStarts {
  RefuseTaskStarts(int n, int after = 0) {
    testpoints::TaskStart().FailNext(n, after);
  }
  ~RefuseTaskStarts() { testpoints::TaskStart().FailNext(0); }
};

// A call, or a stream's call, for which no task can be started fails at
// once with the refusal; the connection goes on, and once tasks start
// again its calls are served.
TEST_F(DispatchTest, CallThatGetsNoTaskFailsAndLaterCallsAreServed) {
  struct row {
    const char* name;
    const char* method;
  };
  uint64_t id = 1600;
  for (const row& r :
       {row{"call", "/ServeTest.Echo"}, row{"stream", "/ServeTest.Bidi"}}) {
    SCOPED_TRACE(r.name);
    {
      RefuseTaskStarts refuse(1);
      send(request(++id, r.method), EchoRequest());
      response refused = next();
      EXPECT_EQ(refused.hdr.id(), id);
      EXPECT_TRUE(rs::IsCode(refused.status, rs::kEarlyRejected))
          << refused.status.Text();
      EXPECT_THAT(refused.status.Text(), ::testing::HasSubstr(kNoTask));
    }
    EchoRequest req;
    req.set_payload("served");
    send(request(++id, "/ServeTest.Echo"), req);
    response served = next();
    EXPECT_TRUE(served.status.ok()) << served.status.Text();
    EXPECT_EQ(served.body.payload(), "served");
  }
  EXPECT_TRUE(within(std::chrono::milliseconds(5000), [&] {
    return calls_->active() == 0;
  })) << calls_->active();
}

// Under serve, where the reading task starts (the first task start) but
// the task that would read on after the first call does not.
class NoSecondTaskServeTest : public ServeDispatchTest {
 protected:
  NoSecondTaskServeTest() : refuse_(1, 1) {}
  RefuseTaskStarts refuse_;
};

// Under serve, the task that read a call hands the reading on before it
// runs the call; when no task can take the reading, the call fails and the
// task reads on, so that no request waits unread for a task.
TEST_F(NoSecondTaskServeTest,
       CallReadWhenNoTaskCanReadOnFailsAndReadingGoesOn) {
  {
    send(request(1701, "/ServeTest.Echo"), EchoRequest());
    response refused = next();
    EXPECT_EQ(refused.hdr.id(), 1701u);
    EXPECT_TRUE(rs::IsCode(refused.status, rs::kEarlyRejected))
        << refused.status.Text();
    EXPECT_THAT(refused.status.Text(), ::testing::HasSubstr(kNoTask));
  }
  EchoRequest req;
  req.set_payload("served");
  send(request(1702, "/ServeTest.Echo"), req);
  response served = next();
  EXPECT_EQ(served.hdr.id(), 1702u);
  EXPECT_EQ(served.body.payload(), "served");
}

// ---- A call's deadline function and the end of its connection ----

// Holds the deadline function of the next server call inside its cancel,
// on the timer task, until released; notes the task that frees that call,
// and when a finishing call waits for its deadline function (the server
// call test point). The timer task is kept busy until the hold is in
// place, so that the deadline cannot fire before it.
class DeadlineHold {
 public:
  DeadlineHold() {
    saved_ = internal::SwapHooksForTest(
        {[s = s_](hookEvent e, Call& c, const rpctrace::Payload&) {
          if (e != kServerRequestReceived || s->taken.exchange(true)) return;
          s->heldConn = c.conn;
          c.pre_resp_hook =
              [freed = std::make_shared<probe>(s)](std::chrono::nanoseconds) {};
          (void)c.ctx->Done()->Register([s] {
            s->timerTask = std::this_thread::get_id();
            s->entered.Close();
            s->release.Wait();
          });
          s->placed.Close();
        }},
        {});
    testpoints::ServerCall().SetDeadlineWait([s = s_] { s->waiting.Close(); });
    ::qcm::util::time::timer::Timer::AfterFunc(std::chrono::nanoseconds(0),
                                               [s = s_] { s->placed.Wait(); });
  }
  ~DeadlineHold() {
    s_->placed.Close();
    s_->release.Close();
    testpoints::ServerCall().SetDeadlineWait(nullptr);
    internal::SwapHooksForTest(saved_.first, saved_.second);
  }

  // Closed once the held function is inside its cancel.
  Signal& entered() { return s_->entered; }
  // Closed once a finishing call waits for its deadline function.
  Signal& waiting() { return s_->waiting; }
  // Closed once the held call is freed.
  Signal& freed() { return s_->freed; }
  void release() { s_->release.Close(); }
  // After entered(): the held call's connection.
  std::weak_ptr<conn> heldConn() const { return s_->heldConn; }
  // After entered() and freed(): the timer task, and the task that freed
  // the call.
  std::thread::id timerTask() const { return s_->timerTask; }
  std::thread::id freedOn() const { return s_->freedOn; }

 private:
  struct state {
    std::atomic<bool> taken{false};
    Signal placed, entered, release, waiting, freed;
    std::weak_ptr<conn> heldConn;
    std::thread::id timerTask, freedOn;
  };
  // Kept by the held call until it is freed.
  struct probe {
    explicit probe(std::shared_ptr<state> s) : s(std::move(s)) {}
    ~probe() {
      s->freedOn = std::this_thread::get_id();
      s->freed.Close();
    }
    std::shared_ptr<state> s;
  };
  const std::shared_ptr<state> s_ = std::make_shared<state>();
  std::pair<std::vector<EventHook>, std::vector<SizeHook>> saved_;
};

// A deadline function that cancels its call holds the call on the timer
// task. The call's own task waits for it, so that the last hold of the call
// (and with it perhaps its connection, whose end waits for the socket
// writer) is let go there, before close returns, and never on the timer
// task.
TEST_F(DispatchTest, DeadlineFunctionNeverLetsGoOfTheLastHoldOfItsCall) {
  DeadlineHold hold;
  ::RPC_Request h = request(61, "/ServeTest.Echo");
  h.set_deadline(0.001);
  EchoRequest waits;
  waits.set_delay_ms(1);  // the handler waits for its cancellation
  send(h, waits);
  hold.entered().Wait();
  Signal closed;
  bool freedWhenClosed = false;
  std::jthread closer([&] {
    calls_->close(rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "closed"));
    freedWhenClosed = hold.freed().Closed();
    closed.Close();
  });
  Signal::WaitAny({&hold.waiting(), &closed});
  hold.release();
  closer.join();
  hold.freed().Wait();
  EXPECT_TRUE(freedWhenClosed) << "close returned while the deadline "
                                  "function still held the call";
  EXPECT_NE(hold.freedOn(), hold.timerTask())
      << "the call was freed on the timer task";
}

// ---- The test peer serves Echo through the dispatch ----

// Records, until destroyed, how many server calls read their request and
// the statuses the server calls finished with.
class ServerCallRecorder {
 public:
  ServerCallRecorder() {
    saved_ = internal::SwapHooksForTest(
        {[this](hookEvent e, Call& c, const rpctrace::Payload&) {
          std::lock_guard l(mu_);
          if (e == kServerRequestReceived) ++received_;
          if (e == kServerCallFinished) finished_.push_back(c.status);
        }},
        {});
  }
  ~ServerCallRecorder() {
    internal::SwapHooksForTest(saved_.first, saved_.second);
  }
  int received() {
    std::lock_guard l(mu_);
    return received_;
  }
  // How many finished with code.
  int finishedWith(rs::Code code) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const Status& s : finished_) n += rs::IsCode(s, code) ? 1 : 0;
    return n;
  }
  size_t finished() {
    std::lock_guard l(mu_);
    return finished_.size();
  }

 private:
  std::mutex mu_;
  int received_ = 0;
  std::vector<Status> finished_;
  std::pair<std::vector<EventHook>, std::vector<SizeHook>> saved_;
};

// The peer's Count method while a test holds it: each execution counts
// itself and waits until the test opens the gate (or its call ends), then
// answers with its execution's number, the size of the request's payload
// and 2 MiB of filler (more than the duplicate cache keeps); with
// failFirst, the first execution fails with a server error instead, an
// outcome the duplicate cache does not keep. The peer's own handler comes
// back when the holder goes.
struct HeldCount {
  explicit HeldCount(bool failFirst) : failFirst(failFirst) {
    method->handler = &Handler;
    held = this;
  }
  ~HeldCount() {
    gate->Close();
    method->handler = saved;
    held = nullptr;
  }
  static Status Handler(const std::any&, void* call,
                        const google::protobuf::Message& m) {
    Call& c = *static_cast<Call*>(call);
    const std::shared_ptr<Signal> done = Context(&c).Done();
    const int n = ++held->started;
    if (Signal::WaitAny({held->gate.get(), done.get()}) == 1) {
      return rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "cancelled");
    }
    if (n == 1 && held->failFirst) {
      return rs::NewStatus(rs::RPCSpace(), rs::kServerError,
                           "held count: the first execution fails");
    }
    auto& r = static_cast<EchoResponse&>(*c.pay_value);
    r.set_executions(n);
    r.set_text(
        std::to_string(static_cast<const EchoRequest&>(m).payload().size()));
    r.set_payload(std::string(2 << 20, 'a'));
    return OkStatus();
  }

  static inline HeldCount* held = nullptr;
  MethodDesc* const method = testecho::FindMethod(testecho::kCount);
  const MethodHandler saved = method->handler;
  const bool failFirst;
  const std::shared_ptr<Signal> gate = std::make_shared<Signal>();
  std::atomic<int> started{0};
};

// A request of the Echo service's `method` asking for duplicate
// suppression as `client`, with a deadline of `deadline` seconds when
// positive.
::RPC_Request suppressed(uint64_t id, std::string_view method,
                         const std::string& client, double deadline) {
  ::RPC_Request h;
  h.set_id(id);
  h.set_method("/Echo." + std::string(method));
  h.set_suppress_dups(true);
  if (deadline > 0) h.set_deadline(deadline);
  h.mutable_request_extensions()
      ->MutableExtension(::rpc::DupSuppressionClient::message_set_extension)
      ->set_id(client);
  return h;
}

class TestPeerServeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RegisterRpc();
    std::string addr =
        GetParam() == "tcp"
            ? "tcp:127.0.0.1:0"
            : "unix:" + ::qcm::util::testutil::UnixSocketPath("peer");
    testpeer::PeerOptions o;
    o.testAuth = testAuth_;
    auto p = testpeer::TestPeer::Listen(addr, o);
    ASSERT_TRUE(p.ok()) << p.status().Text();
    peer_ = std::move(*p);
  }

  // Connections of a peer with the test AuthInfo have it at both ends.
  std::unique_ptr<dialedConn> dial() {
    auto d = dialAddress(peer_->Addr(), {});
    EXPECT_TRUE(d.ok()) << d.status().Text();
    if (!d.ok()) return nullptr;
    if (testAuth_) {
      (*d)->c->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
    }
    return std::move(*d);
  }
  static void send(conn& c, const ::RPC_Request& h, const EchoRequest& req) {
    servetest::writeRequest(c, h, req);
  }
  static response next(conn& c) { return decode(servetest::readAnswer(c)); }
  static ::RPC_Request call(uint64_t id, std::string_view method) {
    ::RPC_Request h;
    h.set_id(id);
    h.set_method("/Echo." + std::string(method));
    return h;
  }

  // `n` connections of their own, each sending one empty copy of `h`
  // wrapped as `sec`.
  std::vector<std::unique_ptr<dialedConn>> copiesOn(
      int n, const ::RPC_Request& h,
      servetest::security sec = servetest::security::kNone) {
    std::vector<std::unique_ptr<dialedConn>> out;
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<dialedConn> d = dial();
      if (d == nullptr) break;
      const EchoRequest empty;
      servetest::writeSecured(*d->c, h, &empty, {}, sec);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Records server calls until the test's end, when the peer's tasks,
  // which run the hooks, have all been joined.
  ServerCallRecorder& recordCalls() {
    recorder_ = std::make_unique<ServerCallRecorder>();
    return *recorder_;
  }

  // Holds the peer's Count method until the test's end (see HeldCount).
  HeldCount& holdCount(bool failFirst) {
    held_.reset();
    held_ = std::make_unique<HeldCount>(failFirst);
    return *held_;
  }

  void TearDown() override {
    peer_.reset();
    recorder_.reset();
    held_.reset();  // once the peer's tasks were joined
    testpoints::ServerCallTestPoint& point = testpoints::ServerCall();
    point.SetRequestUnpacked(nullptr);
    point.SetAnswerWrite(nullptr);
    point.SetDuplicateAnswers(nullptr);
    point.SetDuplicateWaits(nullptr);
    point.SetPayloadCompressed(nullptr);
    setDecompressionBudget(kDefaultDecompressionBudget);
    dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
  }

  // Whether the peer and its clients sign and encrypt with the test
  // AuthInfo.
  bool testAuth_ = false;
  std::unique_ptr<testpeer::TestPeer> peer_;
  std::unique_ptr<ServerCallRecorder> recorder_;
  std::unique_ptr<HeldCount> held_;
};

TEST_P(TestPeerServeTest, EchoAnswersAsTheRequestAsks) {
  std::unique_ptr<dialedConn> d = dial();
  ASSERT_NE(d, nullptr);
  struct row {
    const char* name;
    EchoRequest req;
    rs::Code code;  // of the "RPC" space; -1 for the application error
  };
  auto req = [](auto set) {
    EchoRequest r;
    r.set_payload("pay");
    r.set_text("private text");
    set(r);
    return r;
  };
  const row rows[] = {
      {"plain", req([](EchoRequest&) {}), rs::kOK},
      {"delayed", req([](EchoRequest& r) { r.set_delay_ms(20); }), rs::kOK},
      {"failing",
       req([](EchoRequest& r) { r.set_fail_code(rs::kServerError); }),
       rs::kServerError},
      {"application error", req([](EchoRequest& r) { r.set_app_code(42); }),
       -1},
      {"needs privacy", req([](EchoRequest& r) {
         r.set_needed_security_level(
             ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
       }),
       rs::kInsufficientSecurity},
  };
  uint64_t id = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    send(*d->c, call(++id, testecho::kEcho), r.req);
    response got = next(*d->c);
    EXPECT_EQ(got.hdr.id(), id);
    if (r.code < 0) {
      EXPECT_EQ(rs::IsApplicationError(got.status).code, 42);
    } else {
      EXPECT_TRUE(rs::IsCode(got.status, r.code)) << got.status.Text();
    }
    EXPECT_EQ(got.body.payload(), r.code == rs::kOK ? "pay" : "");
    EXPECT_EQ(got.body.text(), r.code == rs::kOK ? "private text" : "");
    EXPECT_EQ(
        st::HasExtension(
            got.status, ::rpc::NeedsBetterSecurityLevel::message_set_extension),
        r.code == rs::kInsufficientSecurity);
  }
}

TEST_P(TestPeerServeTest, LegacyStreamSendsItsResponsesInOrder) {
  std::unique_ptr<dialedConn> d = dial();
  ASSERT_NE(d, nullptr);
  EchoRequest req;
  req.set_responses(4);
  req.set_payload("s");
  ::RPC_Request h = call(5, testecho::kEchoStream);
  h.set_streaming(true);
  send(*d->c, h, req);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    response got = next(*d->c);
    EXPECT_EQ(got.hdr.seqno(), i);
    EXPECT_EQ(got.body.seq(), i);
    EXPECT_EQ(got.hdr.final_response(), i == 3);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
  }
}

TEST_P(TestPeerServeTest, CancelRequestsAreRecorded) {
  std::unique_ptr<dialedConn> d = dial();
  ASSERT_NE(d, nullptr);
  EchoRequest req;
  req.set_delay_ms(60'000);
  send(*d->c, call(77, testecho::kEcho), req);
  ::RPC_Request cancel;
  cancel.set_type(::RPC_Request::CANCEL_REQUEST);
  cancel.set_id(77);
  send(*d->c, cancel, EchoRequest());
  response got = next(*d->c);  // the delayed call ends at once
  EXPECT_TRUE(rs::IsCode(got.status, rs::kCancelled)) << got.status.Text();
  EXPECT_EQ(peer_->CancelRequests(), std::vector<uint64_t>{77});
}

// The peer closes a connection's socket only once nothing can write to it:
// a deadline function still cancelling a call of the connection holds the
// connection, which would otherwise outlive its socket (and write to its
// number once the system handed it out again).
TEST_P(TestPeerServeTest, SocketOutlivesEverythingThatHoldsItsConnection) {
  std::unique_ptr<dialedConn> d = dial();
  ASSERT_NE(d, nullptr);
  DeadlineHold hold;
  EchoRequest req;
  // Its echo, which the client never reads, is more than the sockets
  // hold: the call is still writing (or has not begun) when its deadline
  // passes.
  req.set_payload(std::string(16 << 20, 'e'));
  ::RPC_Request h = call(88, testecho::kEcho);
  h.set_deadline(0.001);
  send(*d->c, h, req);
  hold.entered().Wait();
  bool heldWhenClosed = false;
  std::jthread releaser([&] {
    while (!hold.waiting().Closed() && peer_->OpenConnections() != 0)
      std::this_thread::yield();
    if (!hold.waiting().Closed()) heldWhenClosed = !hold.heldConn().expired();
    hold.release();
  });
  d.reset();  // the client leaves; the peer's reading ends
  releaser.join();
  while (peer_->OpenConnections() != 0) std::this_thread::yield();
  EXPECT_FALSE(heldWhenClosed)
      << "the socket was closed while a deadline function held its connection";
  EXPECT_TRUE(hold.heldConn().expired());
}

TEST_P(TestPeerServeTest, CountRunsOncePerClientAndId) {
  std::unique_ptr<dialedConn> a = dial();
  std::unique_ptr<dialedConn> b = dial();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EchoRequest req;
  req.set_text("count-" + GetParam());
  ::RPC_Request h = call(1234, testecho::kCount);
  h.set_suppress_dups(true);
  std::vector<int64_t> seen;
  for (dialedConn* d : {a.get(), a.get(), b.get()}) {
    send(*d->c, h, req);
    seen.push_back(next(*d->c).body.executions());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1, 2}));
  EXPECT_EQ(peer_->Executions(req.text()), 2);
}

// A client's resend of an id finds the first execution from any
// connection; another client reusing the id, or a request that names no
// client (or one too long to key by), runs it itself.
TEST_P(TestPeerServeTest, DuplicatesAreKeyedByTheClientNotTheConnection) {
  std::unique_ptr<dialedConn> conns[3] = {dial(), dial(), dial()};
  for (auto& d : conns) ASSERT_NE(d, nullptr);
  struct row {
    int conn;
    std::string client;
    int64_t executions;
  };
  const row rows[] = {
      {0, "client-1", 1},
      {1, "client-1", 1},  // the same client over another connection
      {2, "client-2", 2},  // another client reusing the id
      {2, "client-2", 2},
      {1, "", 3},  // no client value: keyed by its connection
      {1, "", 3},
      {0, std::string(kMaxDupClientID + 1, 'x'), 4},
      {1, std::string(kMaxDupClientID, 'x'), 5},
      {2, std::string(kMaxDupClientID, 'x'), 5},
  };
  // The process's cache outlives the peer: every run takes a fresh id.
  static std::atomic<uint64_t> lastID{4320};
  const uint64_t id = ++lastID;
  EchoRequest req;
  req.set_text("by-client-" + std::to_string(id));
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "conn " << r.conn << " client " << r.client.substr(0, 10));
    ::RPC_Request h = call(id, testecho::kCount);
    h.set_suppress_dups(true);
    if (!r.client.empty()) {
      h.mutable_request_extensions()
          ->MutableExtension(::rpc::DupSuppressionClient::message_set_extension)
          ->set_id(r.client);
    }
    send(*conns[r.conn]->c, h, req);
    EXPECT_EQ(next(*conns[r.conn]->c).body.executions(), r.executions);
  }
}

// A duplicate waits for the first execution only while its own call
// lasts: its cancel request answers it at once, its deadline ends it
// then, and closing its connection gives back the connection's tasks and
// descriptor at once. The first execution (an Echo waiting a minute) goes
// on.
TEST_P(TestPeerServeTest, WaitingDuplicateEndsWithItsOwnCall) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  ServerCallRecorder& calls = recordCalls();
  static std::atomic<uint64_t> lastID{8640};
  const uint64_t id = ++lastID;
  const std::string client = "waiting-" + GetParam() + std::to_string(id);
  auto request = [&](double deadline) {
    return suppressed(id, testecho::kEcho, client, deadline);
  };
  ::RPC_Request cancel;
  cancel.set_type(::RPC_Request::CANCEL_REQUEST);
  cancel.set_id(id);
  EchoRequest slow;
  slow.set_delay_ms(60'000);
  std::unique_ptr<dialedConn> first = dial();
  ASSERT_NE(first, nullptr);
  send(*first->c, request(0), slow);
  const dupKey key{"/client:" + client, "/Echo.Echo", id};
  ASSERT_TRUE(within(milliseconds(5000),
                     [&] { return processDupCache().contains(key); }));

  enum class ends { kCancel, kDeadline, kClose };
  for (ends how : {ends::kCancel, ends::kDeadline, ends::kClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::unique_ptr<dialedConn> dup = dial();
    ASSERT_NE(dup, nullptr);
    const int received = calls.received();
    const auto sent = steady_clock::now();
    send(*dup->c, request(how == ends::kDeadline ? 0.3 : 0), slow);
    // The duplicate reached the server, which looks its entry up next.
    ASSERT_TRUE(within(milliseconds(5000),
                       [&] { return calls.received() > received; }));
    switch (how) {
      case ends::kCancel: {
        send(*dup->c, cancel, EchoRequest());
        dup->src->SetDeadline(sent + milliseconds(5000));
        response got = next(*dup->c);
        EXPECT_EQ(got.hdr.id(), id);
        EXPECT_TRUE(rs::IsCode(got.status, rs::kCancelled))
            << got.status.Text();
        break;
      }
      case ends::kDeadline:
        EXPECT_TRUE(within(milliseconds(5000), [&] {
          return calls.finishedWith(rs::kDeadlineExceeded) > 0;
        }));
        EXPECT_GE(steady_clock::now() - sent, milliseconds(300));
        break;
      case ends::kClose:
        // The earlier duplicates' connections are gone.
        EXPECT_TRUE(within(milliseconds(5000),
                           [&] { return peer_->OpenConnections() == 2; }));
        dup.reset();
        EXPECT_TRUE(within(milliseconds(5000), [&] {
          return peer_->OpenConnections() == 1;
        })) << "the waiting duplicate holds its closed connection";
        break;
    }
  }

  // The first execution went on all along; its own cancel ends it.
  EXPECT_TRUE(processDupCache().contains(key));
  send(*first->c, cancel, EchoRequest());
  first->src->SetDeadline(steady_clock::now() + milliseconds(5000));
  response got = next(*first->c);
  EXPECT_TRUE(rs::IsCode(got.status, rs::kCancelled)) << got.status.Text();
}

#ifdef PROBE_PATH
TEST_P(TestPeerServeTest, ProbeSeesDuplicatesKeptPerClient) {
  std::string out;
  FILE* p =
      ::popen((std::string(PROBE_PATH) + " dup " + peer_->Addr()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "dup: first=1 second=1 other=2\n");
}
#endif

// ---- Compressed calls within the cap, against an idle peer ----

constexpr size_t kMiB = size_t{1} << 20;

// A connection whose requests go out zstd-compressed, waiting no longer
// than a minute for an answer.
std::unique_ptr<dialedConn> dialZstd(const std::string& addr) {
  auto d = dialAddress(addr, {});
  EXPECT_TRUE(d.ok()) << d.status().Text();
  if (!d.ok()) return nullptr;
  (*d)->c->setMaxSupportedCompressionFormat(kFormatZstd);
  (*d)->src->SetDeadline(std::chrono::steady_clock::now() +
                         std::chrono::seconds(60));
  return std::move(*d);
}

void sendZstd(conn& c, const ::RPC_Request& h, const EchoRequest& req) {
  servetest::writePacket(c, h, &req, {}, false, kFormatZstd);
}

// A Count request of `size` payload bytes counted under `text`.
EchoRequest countOf(size_t size, std::string text) {
  EchoRequest req;
  req.set_payload(std::string(size, 'c'));
  req.set_text(std::move(text));
  return req;
}

// Whether the bytes charged against the budget come down to `n` (within a
// few seconds: a call gives its charge back after its answer left).
bool heldComesTo(int64_t n) {
  return within(std::chrono::milliseconds(5000),
                [n] { return decompressionHeld() == n; });
}

// One compressed call alone on an idle peer, of any size within the cap,
// is answered by its handler, and gives its charge back.
TEST_P(TestPeerServeTest, CompressedCallWithinTheCapSucceedsAlone) {
  static std::atomic<int> run{0};
  const int r = ++run;
  for (size_t mib : {8, 12, 16, 32, 60}) {
    SCOPED_TRACE(::testing::Message() << mib << " MiB");
    std::unique_ptr<dialedConn> d = dialZstd(peer_->Addr());
    ASSERT_NE(d, nullptr);
    const EchoRequest req =
        countOf(mib * kMiB, "alone-" + GetParam() + std::to_string(r) + "-" +
                                std::to_string(mib));
    sendZstd(*d->c, call(mib, testecho::kCount), req);
    response got = next(*d->c);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.body.payload().size(), req.payload().size());
    EXPECT_EQ(got.body.executions(), 1);
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
  }
}

// Compressed calls on one connection whose responses all wait at once (the
// client reads nothing until every handler ran) are all answered by their
// handlers while the process holds nothing else.
TEST_P(TestPeerServeTest, OverlappingCompressedCallsOnOneConnectionSucceed) {
  static std::atomic<int> run{0};
  const int r = ++run;
  struct Case {
    int calls;
    size_t mib;
  } cases[] = {{2, 8}, {4, 4}, {8, 4}, {8, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.calls << " x " << c.mib << " MiB");
    std::unique_ptr<dialedConn> d = dialZstd(peer_->Addr());
    ASSERT_NE(d, nullptr);
    const EchoRequest req =
        countOf(c.mib * kMiB, "overlap-" + GetParam() + std::to_string(r) +
                                  "-" + std::to_string(c.calls) + "x" +
                                  std::to_string(c.mib));
    for (int i = 1; i <= c.calls; ++i)
      sendZstd(*d->c, call(i, testecho::kCount), req);
    EXPECT_TRUE(within(std::chrono::milliseconds(30000), [&] {
      return peer_->Executions(req.text()) == c.calls;
    }));
    std::set<uint64_t> answered;
    for (int i = 1; i <= c.calls; ++i) {
      response got = next(*d->c);
      EXPECT_TRUE(got.status.ok()) << got.status.Text();
      EXPECT_EQ(got.body.payload().size(), req.payload().size());
      answered.insert(got.hdr.id());
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(c.calls));
    d.reset();
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
  }
}

// A compressed call asking for duplicate suppression, sent three times
// with one id, runs once; while it runs other peers come to hold the whole
// budget. Its handler having run, it and its duplicates are all answered
// with what the handler produced.
TEST_P(TestPeerServeTest, SuppressedCallThatRanIsAnsweredByItsHandlerOnce) {
  static std::atomic<uint64_t> lastID{17280};
  const uint64_t id = ++lastID;
  ServerCallRecorder& calls = recordCalls();
  std::unique_ptr<dialedConn> d = dialZstd(peer_->Addr());
  ASSERT_NE(d, nullptr);
  EchoRequest req =
      countOf(12 * kMiB, "once-" + GetParam() + std::to_string(id));
  req.set_delay_ms(1000);
  ::RPC_Request h = call(id, testecho::kCount);
  h.set_suppress_dups(true);
  for (int i = 0; i < 3; ++i) sendZstd(*d->c, h, req);
  // The three requests were admitted: the first runs for a second, the
  // others wait for it.
  EXPECT_TRUE(within(std::chrono::milliseconds(30000),
                     [&] { return calls.received() == 3; }));
  decompressCharge others(std::make_shared<decompressAccount>());
  others.force(decompressionBudget());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    response got = next(*d->c);
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.body.executions(), 1);
    EXPECT_EQ(got.body.payload().size(), req.payload().size());
  }
  EXPECT_EQ(peer_->Executions(req.text()), 1);
  others.release();
  EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
}

// A suppressed call whose answer could not be written (its deadline passed
// while an unread response held the connection) keeps that answer for its
// duplicates: a resend over another connection gets what the handler
// produced, not an empty response.
TEST_P(TestPeerServeTest, DuplicateOfAnUnwrittenAnswerGetsTheHandlersAnswer) {
  static std::atomic<uint64_t> lastID{25920};
  const uint64_t id = ++lastID;
  const std::string client = "unwritten-" + GetParam() + std::to_string(id);
  std::unique_ptr<dialedConn> first = dial();
  std::unique_ptr<dialedConn> resend = dial();
  ASSERT_TRUE(first != nullptr && resend != nullptr);
  // An answer larger than the socket buffers take: once it is on the way,
  // the connection's later writes wait for a reader.
  EchoRequest filler;
  filler.set_payload(std::string(32 * kMiB, 'f'));
  send(*first->c, call(1, testecho::kEcho), filler);
  ASSERT_TRUE(within(std::chrono::milliseconds(30000), [&] {
    int queued = 0;
    return ::ioctl(first->fd, FIONREAD, &queued) == 0 && queued > 0;
  }));
  const EchoRequest req = countOf(1000, client);
  auto request = [&](double deadline) {
    return suppressed(id, testecho::kCount, client, deadline);
  };
  send(*first->c, request(0.3), req);
  const dupKey key{"/client:" + client, "/Echo.Count", id};
  ASSERT_TRUE(within(std::chrono::milliseconds(30000),
                     [&] { return processDupCache().contains(key); }));
  resend->src->SetDeadline(std::chrono::steady_clock::now() +
                           std::chrono::seconds(60));
  send(*resend->c, request(0), req);
  response got = next(*resend->c);
  EXPECT_EQ(got.hdr.id(), id);
  EXPECT_TRUE(got.status.ok()) << got.status.Text();
  EXPECT_EQ(got.body.executions(), 1);
  EXPECT_EQ(got.body.payload().size(), req.payload().size());
  EXPECT_EQ(peer_->Executions(client), 1);
}

// Under the sanitizers the large calls below, and the budget they meet,
// are an eighth of their size.
size_t Scaled(size_t n) {
  return ::qcm::util::testutil::kSanitizerReservesAddressSpace ? n / 8 : n;
}

// The packet of `h` carrying `req` zstd-compressed and stating its size,
// built once and written as often as a test sends it.
std::string zstdPacket(::RPC_Request h, const EchoRequest& req) {
  const std::string plain = req.SerializeAsString();
  std::string z;
  EXPECT_TRUE(compressPayload(kFormatZstd, plain, z).ok());
  h.set_payload_format(kFormatZstd);
  h.set_original_payload_size(static_cast<int64_t>(plain.size()));
  return loopbacktest::rawPacket(h, z);
}

void writeBytes(dialedConn& d, std::string_view bytes) {
  EXPECT_TRUE(d.writer->Write(bytes).ok());
}

// Whether an answer waits unread on the client's socket.
bool answerWaits(const dialedConn& d) {
  int queued = 0;
  return ::ioctl(d.fd, FIONREAD, &queued) == 0 && queued > 0;
}

// A resend of a compressed call that asked for duplicate suppression needs
// none of its payload while the first execution runs: whether or not the
// budget would take its decode while the first holds its request, it waits
// for that execution holding nothing decoded and gets its answer, or, when
// that execution's outcome is not kept, runs itself, decoded then. Once
// nothing of the id is kept (an answer past 1 MiB is not), a resend the
// budget cannot take is refused as any call.
TEST_P(TestPeerServeTest, ResendOfARunningCompressedCallGetsItsAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    size_t size;      // the request's payload
    bool sameConn;    // sent twice at once on one connection
    bool firstFails;  // the first execution fails (its outcome is not kept)
  } cases[] = {
      {"50 MiB resent on another connection", 50 * kMiB, false, false},
      {"50 MiB sent twice at once on one connection", 50 * kMiB, true, false},
      {"50 MiB resent, the first execution fails", 50 * kMiB, false, true},
      {"8 MiB sent twice at once on one connection", 8 * kMiB, true, false},
  };
  setDecompressionBudget(
      static_cast<int64_t>(Scaled(kDefaultDecompressionBudget)));
  ServerCallRecorder& calls = recordCalls();
  static std::atomic<uint64_t> lastID{34560};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldCount& held = holdCount(c.firstFails);
    const uint64_t id = ++lastID;
    const std::string client = "resent-" + GetParam() + std::to_string(id);
    const ::RPC_Request h = suppressed(id, testecho::kCount, client, 0);
    const EchoRequest req = countOf(Scaled(c.size), client);
    const int64_t size = static_cast<int64_t>(req.payload().size());
    const std::string packet = zstdPacket(h, req);
    std::unique_ptr<dialedConn> first = dialZstd(peer_->Addr());
    std::unique_ptr<dialedConn> other =
        c.sameConn ? nullptr : dialZstd(peer_->Addr());
    ASSERT_TRUE(first != nullptr && (c.sameConn || other != nullptr));
    dialedConn& resend = c.sameConn ? *first : *other;
    const int received = calls.received();
    writeBytes(*first, packet);
    if (!c.sameConn) {
      ASSERT_TRUE(
          within(milliseconds(30000), [&] { return held.started > 0; }));
    }
    writeBytes(resend, packet);
    // The resend reached its call while the first execution waits (a
    // refusal would be answered at once), and lets its payload go.
    ASSERT_TRUE(within(milliseconds(30000), [&] {
      return calls.received() == received + 2 || answerWaits(resend);
    }));
    EXPECT_TRUE(within(milliseconds(5000),
                       [&] { return decompressionHeld() < 2 * size; }))
        << decompressionHeld() << " bytes held";
    held.gate->Close();
    std::vector<response> got;
    got.push_back(next(*first->c));
    got.push_back(next(*resend.c));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "first" : "resend");
      const bool failed = i == 0 && c.firstFails;
      EXPECT_EQ(got[i].hdr.id(), id);
      EXPECT_EQ(rs::IsCode(got[i].status, rs::kServerError), failed)
          << got[i].status.Text();
      if (failed) continue;
      EXPECT_TRUE(got[i].status.ok()) << got[i].status.Text();
      EXPECT_EQ(got[i].body.executions(), c.firstFails ? 2 : 1);
      EXPECT_EQ(got[i].body.text(), std::to_string(size));
    }
    EXPECT_EQ(held.started, c.firstFails ? 2 : 1);

    const dupKey key{"/client:" + client, "/Echo.Count", id};
    EXPECT_TRUE(within(milliseconds(5000),
                       [&] { return !processDupCache().contains(key); }));
    decompressCharge others(std::make_shared<decompressAccount>());
    others.force(decompressionBudget());
    writeBytes(resend, zstdPacket(h, countOf(1000, client)));
    const response refused = next(*resend.c);
    EXPECT_TRUE(rs::IsCode(refused.status, rs::kEarlyRejected))
        << refused.status.Text();
    EXPECT_EQ(held.started, c.firstFails ? 2 : 1);
    others.release();
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
  }
}

// A signal that a test point's hook waits on, closed at the latest when
// the test's scope ends, so that a failing test leaves no peer task
// waiting.
struct HookGate {
  std::shared_ptr<Signal> s = std::make_shared<Signal>();
  ~HookGate() { s->Close(); }
};

// The copy of a compressed suppressed call that arrives on another
// connection while the first one's payload has been decoded but not yet
// handed on (the first one's reader is held there) waits for the first
// execution: the budget the first decode holds never refuses it, since it
// is not decoded at all. Both get what the handler produced, which ran
// once.
TEST_P(TestPeerServeTest, CopyArrivingWhileTheFirstIsDecodedWaitsForIt) {
  using std::chrono::milliseconds;
  // A share of 2 MiB: the first 4 MiB decode is admitted alone, a second
  // one beside it would pass the budget less a share.
  setDecompressionBudget(static_cast<int64_t>(8 * kMiB));
  ServerCallRecorder& calls = recordCalls();
  static std::atomic<uint64_t> lastID{51840};
  const uint64_t id = ++lastID;
  const std::string client = "decoding-" + GetParam() + std::to_string(id);
  const EchoRequest req = countOf(4 * kMiB, client);
  const std::string packet =
      zstdPacket(suppressed(id, testecho::kCount, client, 0), req);
  HookGate unpacked, go;
  auto seen = std::make_shared<std::atomic<int>>(0);
  testpoints::ServerCall().SetRequestUnpacked(
      [seen, unpacked = unpacked.s, go = go.s] {
        if (seen->fetch_add(1) != 0) return;
        unpacked->Close();
        go->Wait();
      });
  std::unique_ptr<dialedConn> first = dialZstd(peer_->Addr());
  std::unique_ptr<dialedConn> copy = dialZstd(peer_->Addr());
  ASSERT_TRUE(first != nullptr && copy != nullptr);
  writeBytes(*first, packet);
  ASSERT_TRUE(
      within(milliseconds(30000), [&] { return unpacked.s->Closed(); }));
  const int received = calls.received();
  writeBytes(*copy, packet);
  // The copy reached its call, or was answered at once.
  ASSERT_TRUE(within(milliseconds(30000), [&] {
    return calls.received() > received || answerWaits(*copy);
  }));
  go.s->Close();
  for (dialedConn* d : {first.get(), copy.get()}) {
    SCOPED_TRACE(d == first.get() ? "first" : "copy");
    response got = next(*d->c);
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.body.executions(), 1);
    EXPECT_EQ(got.body.payload().size(), req.payload().size());
  }
  EXPECT_EQ(peer_->Executions(client), 1);
}

// Copies of a suppressed call that wait for its first execution (empty
// requests on another connection) are answered once its handler returns,
// all with one buffer, its answer, and build and write their responses one
// at a time: while one copy's response is held back before it is built,
// the others wait for it, holding no response of their own. Each gets what
// the handler produced, which ran once.
TEST_P(TestPeerServeTest, WaitingCopiesShareOneAnswerAndAnswerOneAtATime) {
  using std::chrono::milliseconds;
  constexpr int kCopies = 4;
  ServerCallRecorder& calls = recordCalls();
  HeldCount& held = holdCount(false);
  static std::atomic<uint64_t> lastID{60480};
  const uint64_t id = ++lastID;
  const std::string client = "shared-" + GetParam() + std::to_string(id);
  const ::RPC_Request h = suppressed(id, testecho::kCount, client, 0);
  std::unique_ptr<dialedConn> first = dial();
  std::unique_ptr<dialedConn> copies = dial();
  ASSERT_TRUE(first != nullptr && copies != nullptr);
  send(*first->c, h, countOf(1000, client));
  ASSERT_TRUE(within(milliseconds(30000), [&] { return held.started > 0; }));
  for (int i = 0; i < kCopies; ++i) send(*copies->c, h, EchoRequest());
  ASSERT_TRUE(within(milliseconds(30000),
                     [&] { return calls.received() == 1 + kCopies; }));

  struct Seen {
    std::mutex mu;
    std::set<const char*> answers;  // the bytes each copy sends
    int building = 0;
    int waiting = 0;
  };
  auto seen = std::make_shared<Seen>();
  HookGate build;
  testpoints::ServerCall().SetDuplicateAnswers(
      [seen, build = build.s](std::string_view answer) {
        {
          std::lock_guard l(seen->mu);
          seen->answers.insert(answer.data());
          ++seen->building;
        }
        build->Wait();
      });
  testpoints::ServerCall().SetDuplicateWaits([seen] {
    std::lock_guard l(seen->mu);
    ++seen->waiting;
  });
  held.gate->Close();
  // Every copy has its answer: it builds its response, or waits for the
  // one building.
  ASSERT_TRUE(within(milliseconds(30000), [&] {
    std::lock_guard l(seen->mu);
    return seen->building + seen->waiting == kCopies;
  }));
  {
    std::lock_guard l(seen->mu);
    EXPECT_EQ(seen->building, 1) << "copies building their responses at once";
    EXPECT_EQ(seen->answers.size(), 1u) << "copies of the answer held";
  }
  build.s->Close();
  copies->src->SetDeadline(std::chrono::steady_clock::now() +
                           std::chrono::seconds(60));
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE(i);
    response got = next(*copies->c);
    EXPECT_EQ(got.hdr.id(), id);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.body.executions(), 1);
    EXPECT_EQ(got.body.text(), "1000");
    EXPECT_EQ(got.body.payload().size(), 2 * kMiB);
  }
  response got = next(*first->c);
  EXPECT_TRUE(got.status.ok()) << got.status.Text();
  EXPECT_EQ(got.body.executions(), 1);
  EXPECT_EQ(held.started, 1);
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->answers.size(), 1u);
}

// A copy of a suppressed call gets the first execution's answer once its
// handler returned, while that execution's own response is still
// unwritten (held here before its write, as behind a client that never
// reads).
TEST_P(TestPeerServeTest, CopyGetsTheAnswerBeforeTheFirstResponseIsWritten) {
  using std::chrono::milliseconds;
  static std::atomic<uint64_t> lastID{69120};
  const uint64_t id = ++lastID;
  const std::string client = "unsent-" + GetParam() + std::to_string(id);
  const ::RPC_Request h = suppressed(id, testecho::kCount, client, 0);
  const EchoRequest req = countOf(1000, client);
  HookGate writing, write;
  testpoints::ServerCall().SetAnswerWrite(
      [writing = writing.s, write = write.s] {
        writing->Close();
        write->Wait();
      });
  std::unique_ptr<dialedConn> first = dial();
  std::unique_ptr<dialedConn> copy = dial();
  ASSERT_TRUE(first != nullptr && copy != nullptr);
  send(*first->c, h, req);
  ASSERT_TRUE(within(milliseconds(30000), [&] { return writing.s->Closed(); }));
  copy->src->SetDeadline(std::chrono::steady_clock::now() +
                         std::chrono::seconds(30));
  send(*copy->c, h, req);
  response got = next(*copy->c);
  EXPECT_EQ(got.hdr.id(), id);
  EXPECT_TRUE(got.status.ok()) << got.status.Text();
  EXPECT_EQ(got.body.executions(), 1);
  EXPECT_EQ(got.body.payload().size(), req.payload().size());
  write.s->Close();
  got = next(*first->c);
  EXPECT_TRUE(got.status.ok()) << got.status.Text();
  EXPECT_EQ(got.body.executions(), 1);
  EXPECT_EQ(peer_->Executions(client), 1);
}

// Copies of a suppressed call on several connections, each asking for a
// compressed answer, share one compression of the first execution's
// answer: it is compressed once (it was once per copy), and every copy's
// answer decodes to the handler's.
TEST_P(TestPeerServeTest, CopiesAskingForCompressedAnswersCompressItOnce) {
  using std::chrono::milliseconds;
  constexpr int kCopies = 3;
  ServerCallRecorder& calls = recordCalls();
  HeldCount& held = holdCount(false);
  static std::atomic<uint64_t> lastID{77760};
  const uint64_t id = ++lastID;
  const std::string client = "packed-" + GetParam() + std::to_string(id);
  ::RPC_Request h = suppressed(id, testecho::kCount, client, 0);
  h.set_desired_format(kFormatZstd);
  std::unique_ptr<dialedConn> first = dial();
  ASSERT_NE(first, nullptr);
  send(*first->c, h, countOf(1000, client));
  ASSERT_TRUE(within(milliseconds(30000), [&] { return held.started > 0; }));
  std::vector<std::unique_ptr<dialedConn>> copies = copiesOn(kCopies, h);
  ASSERT_EQ(copies.size(), size_t{kCopies});
  ASSERT_TRUE(within(milliseconds(30000),
                     [&] { return calls.received() == 1 + kCopies; }));
  auto compressed = std::make_shared<std::atomic<int>>(0);
  testpoints::ServerCall().SetPayloadCompressed(
      [compressed] { ++*compressed; });
  held.gate->Close();
  copies.push_back(std::move(first));
  for (auto& d : copies) {
    d->src->SetDeadline(std::chrono::steady_clock::now() +
                        std::chrono::seconds(60));
    response got = next(*d->c);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_NE(got.hdr.payload_format(), kFormatNone);
    EXPECT_EQ(got.body.executions(), 1);
    EXPECT_EQ(got.body.payload(), std::string(2 * kMiB, 'a'));
  }
  EXPECT_EQ(compressed->load(), 1) << "compressions of the one answer";
}

// A connection whose own task, or whose reading task, the system refuses
// ends at once; the peer goes on and, once tasks start again, serves the
// next connection.
TEST_P(TestPeerServeTest, ConnectionWhoseTaskCannotStartEndsAndNextIsServed) {
  using std::chrono::milliseconds;
  struct row {
    const char* name;
    int after;  // task starts that succeed first
  };
  uint64_t id = 0;
  for (const row& r : {row{"connection task", 0}, row{"reading task", 1}}) {
    SCOPED_TRACE(r.name);
    {
      RefuseTaskStarts refuse(1, r.after);
      auto d = dialAddress(peer_->Addr(), {});
      if (d.ok()) {
        (*d)->src->SetDeadline(std::chrono::steady_clock::now() +
                               std::chrono::seconds(30));
        send(*(*d)->c, call(++id, testecho::kEcho), EchoRequest());
        readRPCReq got =
            (*d)->c->startReadRPC(std::make_unique<::RPC_Response>());
        EXPECT_FALSE(got.err.ok()) << "the connection was served";
        msgfree(got.msg);
      }
      EXPECT_TRUE(within(milliseconds(5000),
                         [&] { return peer_->OpenConnections() == 0; }));
    }
    std::unique_ptr<dialedConn> next_conn = dial();
    ASSERT_NE(next_conn, nullptr);
    EchoRequest req;
    req.set_text("served");
    send(*next_conn->c, call(++id, testecho::kEcho), req);
    response got = next(*next_conn->c);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    EXPECT_EQ(got.body.text(), "served");
  }
}

// A connection whose writer task the system refuses ends both ways: the
// peer stops reading it (rather than reading on and running calls whose
// answers can no longer leave), and lets it go without its client closing.
// The refusal is armed just before the answer is written, after the
// reading was handed on, so the one task start it meets is the writer's
// (the answer is more than the socket takes while the client does not
// read).
TEST_P(TestPeerServeTest, ConnectionWhoseWriterCannotStartEndsItsReading) {
  using std::chrono::milliseconds;
  RefuseTaskStarts none(0);  // disarms a refusal left unmet
  testpoints::ServerCall().SetAnswerWrite(
      [] { testpoints::TaskStart().FailNext(1); });
  std::unique_ptr<dialedConn> d = dialZstd(peer_->Addr());
  ASSERT_NE(d, nullptr);
  EchoRequest req;
  req.set_payload(std::string(6 * kMiB, 'w'));
  sendZstd(*d->c,
           suppressed(1, testecho::kEcho, "unwritable-" + GetParam(), 0),
           req);
  EXPECT_TRUE(within(milliseconds(10000), [&] {
    return peer_->OpenConnections() == 0;
  })) << "the peer reads on a connection whose answers cannot be written";
  readRPCReq got = d->c->startReadRPC(std::make_unique<::RPC_Response>());
  EXPECT_FALSE(got.err.ok()) << "the answer was written whole";
  msgfree(got.msg);
}

// Keeps the process's timer task busy until released, so that no timer
// (a call's deadline among them) fires before the test lets it.
class TimerHold {
 public:
  TimerHold() {
    ::qcm::util::time::timer::Timer::AfterFunc(std::chrono::nanoseconds(0),
                                               [s = held_] { s->Wait(); });
  }
  ~TimerHold() { release(); }
  void release() { held_->Close(); }

 private:
  const std::shared_ptr<Signal> held_ = std::make_shared<Signal>();
};

// The descriptors this process has open.
size_t openDescriptors() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Once its reader has ended the connection (the client half-closed, or
// sent what the framing refuses), the peer lets the connection go at once
// whatever the client reads: the answer being written to a client that
// never reads fails, whether the call's deadline passed while it was
// written or the call has none, and the peer's connection and its
// descriptor are gone. A client that keeps its socket open and reads late
// still gets the whole answer.
TEST_P(TestPeerServeTest,
       ConnectionEndsOnceItsReaderEndedWhateverThePeerReads) {
  using std::chrono::milliseconds;
  enum class then { kHalfClose, kJunk, kReadLate };
  struct Case {
    const char* name;
    then client;
    bool deadline;  // passes while the answer is being written
  } cases[] = {
      {"half-close, deadline passed while writing", then::kHalfClose, true},
      {"junk, deadline passed while writing", then::kJunk, true},
      {"half-close, no deadline", then::kHalfClose, false},
      {"reads late, deadline passed while writing", then::kReadLate, true},
  };
  ServerCallRecorder& calls = recordCalls();
  EchoRequest req;
  // More than the sockets hold while nobody reads (loopback TCP takes about
  // 4 MiB, a unix socket about 200 KiB): the answer's write waits for the
  // client.
  req.set_payload(std::string((GetParam() == "tcp" ? 6 : 1) * kMiB, 'e'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t descriptors = openDescriptors();
    const size_t finished = calls.finished();
    std::optional<TimerHold> timers;
    if (c.deadline) timers.emplace();
    std::unique_ptr<dialedConn> d = dial();
    ASSERT_NE(d, nullptr);
    ::RPC_Request h = call(90, testecho::kEcho);
    if (c.deadline) h.set_deadline(0.001);
    send(*d->c, h, req);
    // The answer is on its way; the deadline passes only now, and ends
    // the call's wait for the write.
    ASSERT_TRUE(within(milliseconds(30000), [&] { return answerWaits(*d); }));
    if (c.deadline) {
      timers.reset();
      ASSERT_TRUE(within(milliseconds(30000),
                         [&] { return calls.finished() == finished + 1; }));
    }
    switch (c.client) {
      case then::kHalfClose:
        ASSERT_EQ(::shutdown(d->fd, SHUT_WR), 0);
        break;
      case then::kJunk:
        writeBytes(*d, "junk-junk-12");
        break;
      case then::kReadLate: {
        d->src->SetDeadline(std::chrono::steady_clock::now() +
                            std::chrono::seconds(60));
        const response got = next(*d->c);
        EXPECT_TRUE(got.status.ok()) << got.status.Text();
        EXPECT_EQ(got.body.payload().size(), req.payload().size());
        EXPECT_EQ(peer_->OpenConnections(), 1u);
        d.reset();
        break;
      }
    }
    EXPECT_TRUE(within(milliseconds(5000), [&] {
      return peer_->OpenConnections() == 0;
    })) << "the peer holds the connection its reader ended";
    // Only the client's own socket is left, while it has one.
    const size_t left = descriptors + (d != nullptr ? 1 : 0);
    EXPECT_TRUE(
        within(milliseconds(5000), [&] { return openDescriptors() == left; }))
        << openDescriptors() - descriptors << " descriptors more than before";
    EXPECT_TRUE(within(milliseconds(5000),
                       [&] { return calls.finished() == finished + 1; }));
    // The next row starts with nothing of this one left.
    d.reset();
    within(milliseconds(5000), [&] { return peer_->OpenConnections() == 0; });
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TestPeerServeTest,
                         ::testing::Values("tcp", "unix"));

// The peer and its clients with the test AuthInfo.
class TestAuthPeerServeTest : public TestPeerServeTest {
 protected:
  TestAuthPeerServeTest() { testAuth_ = true; }
};

// Copies of a suppressed call on signed connections refer to the shared
// answer as plain copies do (the signature covers the packet's pieces), so
// they hold nothing of the budget; on encrypted connections each copy's
// packet holds its own ciphertext, and is admitted like a decode (charged
// twice the answer, for the copy it is built of) until it is written: with
// a budget of 8 MiB and a 2 MiB answer the one copy whose packet the
// budget takes gets the whole answer and the others are refused with the
// budget's status. The copies are held before they write, so that what
// they hold is seen.
TEST_P(TestAuthPeerServeTest, CopiesOnSecuredConnectionsStayWithinTheBudget) {
  using std::chrono::milliseconds;
  using servetest::security;
  constexpr int kCopies = 4;
  setDecompressionBudget(8 * kMiB);  // TearDown sets it back
  ServerCallRecorder& calls = recordCalls();
  struct row {
    const char* name;
    security sec;
    int whole;  // copies answered whole; the others are refused
  };
  static std::atomic<uint64_t> lastID{86400};
  for (const row& r : {row{"signed", security::kSigned, kCopies},
                       row{"encrypted", security::kEncrypted, 1}}) {
    SCOPED_TRACE(r.name);
    HeldCount& held = holdCount(false);
    const uint64_t id = ++lastID;
    const std::string client = "secured-" + GetParam() + r.name;
    const ::RPC_Request h = suppressed(id, testecho::kCount, client, 0);
    const int received = calls.received();
    std::unique_ptr<dialedConn> first = dial();
    ASSERT_NE(first, nullptr);
    send(*first->c, h, countOf(1000, client));
    ASSERT_TRUE(within(milliseconds(30000), [&] { return held.started > 0; }));
    std::vector<std::unique_ptr<dialedConn>> copies =
        copiesOn(kCopies, h, r.sec);
    ASSERT_EQ(copies.size(), size_t{kCopies});
    ASSERT_TRUE(within(milliseconds(30000), [&] {
      return calls.received() == received + 1 + kCopies;
    }));
    HookGate write;
    auto building = std::make_shared<std::atomic<int>>(0);
    testpoints::ServerCall().SetDuplicateAnswers(
        [building, write = write.s](std::string_view) {
          ++*building;
          write->Wait();
        });
    const int refused = calls.finishedWith(rs::kEarlyRejected);
    held.gate->Close();
    // Every copy is admitted or refused while the admitted ones still hold
    // their charge: the refused ones finish, the admitted ones wait to
    // build.
    ASSERT_TRUE(within(milliseconds(30000), [&] {
      return building->load() == r.whole &&
             calls.finishedWith(rs::kEarlyRejected) ==
                 refused + kCopies - r.whole;
    }));
    if (r.sec == security::kSigned) {
      EXPECT_EQ(decompressionHeld(), 0) << "signed copies hold the answer";
    }
    EXPECT_LE(decompressionHeld(), decompressionBudget());
    write.s->Close();
    int whole = 0;
    for (auto& d : copies) {
      d->src->SetDeadline(std::chrono::steady_clock::now() +
                          std::chrono::seconds(60));
      response got = next(*d->c);
      EXPECT_EQ(got.hdr.id(), id);
      if (got.status.ok()) {
        ++whole;
        EXPECT_EQ(got.body.executions(), 1);
        EXPECT_EQ(got.body.payload(), std::string(2 * kMiB, 'a'));
      } else {
        EXPECT_TRUE(rs::IsCode(got.status, rs::kEarlyRejected))
            << got.status.Text();
        EXPECT_THAT(got.status.Text(),
                    ::testing::HasSubstr("rpc: decompressed payloads held by "
                                         "this process would pass the limit"));
      }
    }
    EXPECT_EQ(whole, r.whole);
    response got = next(*first->c);
    EXPECT_TRUE(got.status.ok()) << got.status.Text();
    testpoints::ServerCall().SetDuplicateAnswers(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TestAuthPeerServeTest,
                         ::testing::Values("tcp", "unix"));

// A peer with the test AuthInfo answers an encrypted call that a plain one
// is refused for.
TEST(TestAuthPeerTest, EncryptedCallsMeetTheNeededLevel) {
  RegisterRpc();
  testpeer::PeerOptions o;
  o.testAuth = true;
  auto peer = testpeer::TestPeer::Listen("tcp:127.0.0.1:0", o);
  ASSERT_TRUE(peer.ok()) << peer.status().Text();
  auto d = dialAddress((*peer)->Addr(), {});
  ASSERT_TRUE(d.ok()) << d.status().Text();
  (*d)->c->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
  EchoRequest req;
  req.set_payload("secret");
  req.set_needed_security_level(
      ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  ::RPC_Request h;
  h.set_method("/Echo.Secure");
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    h.set_id(encrypt ? 2 : 1);
    servetest::writeRequest(*(*d)->c, h, req, encrypt);
    response got = decode(servetest::readAnswer(*(*d)->c));
    EXPECT_EQ(got.hdr.id(), h.id());
    EXPECT_EQ(rs::IsCode(got.status, rs::kInsufficientSecurity), !encrypt)
        << got.status.Text();
    EXPECT_EQ(got.body.encrypted(), encrypt);
    EXPECT_EQ(got.body.payload(), encrypt ? "secret" : "");
  }
  d->reset();
  peer->reset();
  dolmarz::WaitForFamilyTasks();  // joins the request log's family tasks
}

// ---- A server the system lets start no more tasks ----

// A server that started serving before the system refused it more tasks
// still runs timers (a handler's wait, a call's deadline) and the request
// log of a method not called before: the process timer's task started with
// the package's other tasks, and the request log makes the family later
// when its task is refused. (A first timer, or a first call to a method,
// started a task there and ended the process when it was refused.) Each
// row runs in a fresh child: an unprivileged user's process limit, reached
// by the child's own tasks, refuses every later start. A call whose
// reading finds no idle task to hand on to is refused for that (its
// handler does not run) and sent again.
TEST(TaskLimitTest, ServerRunsTimersAndNewMethodsWhenNoTaskCanStart) {
  struct row {
    const char* name;
    const char* method;
    int64_t delayMs;  // the handler waits this long (a timer)
    double deadline;  // seconds; 0 for none
    bool ok;          // answered OK; else "no such method"
  };
  for (const row& r : {row{"a handler's wait and a deadline", "/Echo.Echo",
                           20, 30, true},
                       row{"a method never called", "/Unheard.Of", 0, 0,
                           false}}) {
    SCOPED_TRACE(r.name);
    const ::qcm::util::testutil::RunResult child =
        ::qcm::util::testutil::RunChild([r] {
          auto die = [](const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            std::fflush(stderr);
            std::_Exit(1);
          };
          RegisterRpc();
          auto peer = testpeer::TestPeer::Listen("tcp:127.0.0.1:0", {});
          if (!peer.ok()) die(peer.status().Text());
          auto d = dialAddress((*peer)->Addr(), {});
          if (!d.ok()) die(d.status().Text());
          conn& c = *(*d)->c;
          (*d)->src->SetDeadline(std::chrono::steady_clock::now() +
                                 std::chrono::seconds(30));
          ::RPC_Request h;
          h.set_id(1);
          h.set_method("/Echo.Echo");
          servetest::writeRequest(c, h, EchoRequest());
          if (Status s = servetest::readAnswer(c).status; !s.ok()) {
            die("the first call: " + s.Text());
          }
          if (!::qcm::util::testutil::RefuseEveryLaterTask()) {
            std::_Exit(::qcm::util::testutil::kCannotLimit);
          }
          EchoRequest req;
          req.set_delay_ms(r.delayMs);
          h.set_method(r.method);
          if (r.deadline > 0) h.set_deadline(r.deadline);
          for (uint64_t id = 2; id < 500; ++id) {
            h.set_id(id);
            servetest::writeRequest(c, h, req);
            const Status got = servetest::readAnswer(c).status;
            if (got.Text().find(kNoTask) != std::string::npos) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              continue;
            }
            if (r.ok ? !got.ok() : !rs::IsCode(got, rs::kNoSuchMethod)) {
              die("answered " + got.Text());
            }
            std::_Exit(0);
          }
          die("no call was run");
        });
    if (child.status == ::qcm::util::testutil::kCannotLimit) {
      GTEST_SKIP() << "cannot put a child under a process limit here";
    }
    EXPECT_EQ(child.signal, 0) << child.err;
    EXPECT_EQ(child.status, 0) << child.err;
  }
}

// ---- The decompression budget, against a test peer on loopback ----

using loopbacktest::rawPacket;

// A request of `method` whose payload is `format`-compressed and whose
// header states `stated` as its size (none when negative).
::RPC_Request compressedRequest(uint64_t id, std::string_view method,
                                int format, int64_t stated) {
  ::RPC_Request h;
  h.set_id(id);
  h.set_method(std::string(method));
  h.set_payload_format(format);
  if (stated >= 0) h.set_original_payload_size(stated);
  return h;
}

std::string compressed(int format, std::string_view bytes) {
  std::string z;
  EXPECT_TRUE(compressPayload(format, bytes, z).ok());
  return z;
}

// An Echo request whose encoding is exactly `n` bytes (n >= 3).
EchoRequest echoOfSize(size_t n) {
  size_t k = n - 2;
  while (1 + google::protobuf::io::CodedOutputStream::VarintSize64(k) + k > n)
    --k;
  EchoRequest r;
  r.set_payload(std::string(k, 'e'));
  return r;
}

// The test peer's Echo service on loopback TCP; clients dial it and write
// hand-built packets on their connections.
class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rs::RegisterRpcstatus();  // stream statuses travel by space name
    RegisterRpc();
    auto p =
        testpeer::TestPeer::Listen("tcp:127.0.0.1:0", testpeer::PeerOptions());
    ASSERT_TRUE(p.ok()) << p.status().Text();
    peer_ = std::move(*p);
  }
  void TearDown() override {
    peer_.reset();
    setDecompressionBudget(kDefaultDecompressionBudget);
  }

  std::unique_ptr<dialedConn> dial() { return dialZstd(peer_->Addr()); }
  static void write(dialedConn& d, std::string_view bytes) {
    EXPECT_TRUE(d.writer->Write(bytes).ok());
  }

  // The packet of Echo request `req`, zstd-compressed and stating its size.
  static std::string compressedEcho(const EchoRequest& req) {
    const std::string plain = req.SerializeAsString();
    return rawPacket(compressedRequest(1, "/Echo.Echo", kFormatZstd,
                                       static_cast<int64_t>(plain.size())),
                     compressed(kFormatZstd, plain));
  }

  // `n` connections to the peer (fewer when a dial failed).
  std::vector<std::unique_ptr<dialedConn>> dialMany(int n) {
    std::vector<std::unique_ptr<dialedConn>> conns;
    for (int i = 0; i < n; ++i) {
      if (auto d = dial()) conns.push_back(std::move(d));
    }
    return conns;
  }

  // Writes `packet` on each connection in turn, `gap` apart, so that no
  // request is refused only because another was being decoded at that
  // moment.
  static void writeEach(std::vector<std::unique_ptr<dialedConn>>& conns,
                        std::string_view packet,
                        std::chrono::milliseconds gap) {
    for (auto& d : conns) {
      write(*d, packet);
      std::this_thread::sleep_for(gap);
    }
  }

  // An honest zstd call on a connection of its own goes through.
  void honestCallSucceeds() {
    std::unique_ptr<dialedConn> d = dial();
    ASSERT_NE(d, nullptr);
    EchoRequest req;
    req.set_payload(std::string(256 << 10, 'h'));
    servetest::writePacket(*d->c, compressedRequest(7, "/Echo.Echo", 0, -1),
                           &req, {}, false, kFormatZstd);
    servetest::answer a = servetest::readAnswer(*d->c);
    EXPECT_TRUE(a.status.ok()) << a.status.Text();
    EchoResponse r;
    EXPECT_TRUE(r.ParseFromString(a.payload));
    EXPECT_EQ(r.payload().size(), req.payload().size());
  }

  std::unique_ptr<testpeer::TestPeer> peer_;
};

// Whatever size a compressed request's header states, and whatever pool
// class its decoded size falls in, its charge ends with the call: nothing
// of it stays charged in the buffer pool or at a stated size, and later
// compressed calls go through. A request stating the cap is admitted on an
// idle process; a zstd payload whose later frame asks for a window past the
// cap is refused alone.
TEST_F(BudgetTest, DecompressedRequestsGiveTheirChargeBack) {
  using namespace zstdframes;
  const std::string small = echoOfSize(1000).SerializeAsString();
  struct Case {
    const char* name;
    int format;
    std::string plain;    // the decoded request
    std::string payload;  // as sent; compressed from `plain` when empty
    int64_t stated;
    rs::Code code;
  } cases[] = {
      {"zstd 1 KiB stating its size", kFormatZstd,
       echoOfSize(1 << 10).SerializeAsString(), "", 1 << 10, rs::kOK},
      {"zstd 64 KiB stating nothing", kFormatZstd,
       echoOfSize(64 << 10).SerializeAsString(), "", -1, rs::kOK},
      {"zstd 4 MiB stating its size", kFormatZstd,
       echoOfSize(4 << 20).SerializeAsString(), "", 4 << 20, rs::kOK},
      {"snappy 2 KiB", kFormatSnappy, echoOfSize(2 << 10).SerializeAsString(),
       "", 2 << 10, rs::kOK},
      {"brotli 1 KiB stating its size", kFormatBrotli,
       echoOfSize(1 << 10).SerializeAsString(), "", 1 << 10, rs::kOK},
      {"zstd 1 KiB stating 16 MiB", kFormatZstd,
       echoOfSize(1 << 10).SerializeAsString(), "", 16 << 20, rs::kOK},
      {"zstd 1 KiB stating 64 MiB", kFormatZstd,
       echoOfSize(1 << 10).SerializeAsString(), "", 64 << 20, rs::kOK},
      {"zstd 4 KiB stating 8 KiB", kFormatZstd,
       echoOfSize(4 << 10).SerializeAsString(), "", 8 << 10, rs::kOK},
      {"zstd 64 KiB stating 1 KiB", kFormatZstd,
       echoOfSize(64 << 10).SerializeAsString(), "", 1 << 10, rs::kOK},
      {"zstd skippable frame, then a 128 MiB window", kFormatZstd, small,
       zstdSkippable(16) + zstdFrame(small, 27), -1,
       rs::kPayloadOverRequestedLimit},
      {"zstd small frame, then a 128 MiB window", kFormatZstd, small,
       zstdSmallFrame(small.substr(0, 100)) + zstdFrame(small.substr(100), 27),
       -1, rs::kPayloadOverRequestedLimit},
  };
  std::unique_ptr<dialedConn> hostile = dial();
  ASSERT_NE(hostile, nullptr);
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload =
        c.payload.empty() ? compressed(c.format, c.plain) : c.payload;
    write(*hostile,
          rawPacket(compressedRequest(++id, "/Echo.Echo", c.format, c.stated),
                    payload));
    servetest::answer a = servetest::readAnswer(*hostile->c);
    EXPECT_EQ(a.hdr.id(), id);
    EXPECT_TRUE(rs::IsCode(a.status, c.code)) << a.status.Text();
    if (c.code == rs::kOK) {
      EchoRequest sent;
      ASSERT_TRUE(sent.ParseFromString(c.plain));
      EchoResponse r;
      EXPECT_TRUE(r.ParseFromString(a.payload));
      EXPECT_EQ(r.payload(), sent.payload());
    }
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
    honestCallSucceeds();
  }
}

// Compressed stream messages a client leaves queued wait as they arrived:
// however large they decode, they hold nothing of the decompression budget,
// so they lock nobody out. Each is decoded, and charged, only when its
// handler takes it.
TEST_F(BudgetTest, QueuedCompressedStreamMessagesHoldNoDecodedBytes) {
  setDecompressionBudget(12 << 20);  // a share of 3 MiB
  for (size_t size : {size_t{5} << 19, size_t{6} << 20}) {
    SCOPED_TRACE(size);
    std::unique_ptr<dialedConn> hostile = dial();
    ASSERT_NE(hostile, nullptr);
    const EchoRequest plain = echoOfSize(size);
    const std::string large =
        compressed(kFormatZstd, plain.SerializeAsString());
    // Each stream's handler waits for tokens to answer its first message,
    // so the large second one stays queued.
    for (uint64_t stream : {1, 2}) {
      ::RPC_Request open =
          compressedRequest(stream, "/Echo.BidiMessage", 0, -1);
      open.mutable_stream_header()->set_initial_server_tokens(0);
      open.mutable_stream_header()->set_token_unit(
          ::rpc::StreamHeader::MESSAGE);
      write(*hostile, rawPacket(open, EchoRequest().SerializeAsString()));
      ::RPC_Request next = compressedRequest(stream, "", kFormatZstd,
                                             static_cast<int64_t>(size));
      next.set_type(::RPC_Request::STREAM_MESSAGE);
      next.mutable_stream_header()->set_sequence(1);
      write(*hostile, rawPacket(next, large));
    }
    // The peer reads a connection's packets in order: once this call is
    // answered, both large messages are queued.
    write(*hostile, rawPacket(compressedRequest(9, "/Echo.Echo", 0, -1),
                              EchoRequest().SerializeAsString()));
    servetest::answer a = servetest::readAnswer(*hostile->c);
    ASSERT_EQ(a.hdr.id(), 9u);
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes held";
    honestCallSucceeds();
    // Granted credit, each handler takes its large message and echoes it.
    for (uint64_t stream : {1, 2}) {
      ::RPC_Request grant;
      grant.set_type(::RPC_Request::STREAM_MESSAGE);
      grant.set_id(stream);
      grant.mutable_stream_header()->set_sequence(2);
      grant.mutable_stream_header()->set_tokens(2);
      grant.mutable_stream_header()->set_pure_control_message(true);
      write(*hostile, rawPacket(grant, ""));
      for (;;) {
        a = servetest::readAnswer(*hostile->c);
        ASSERT_EQ(a.hdr.id(), stream);
        ASSERT_TRUE(a.status.ok()) << a.status.Text();
        ASSERT_FALSE(a.hdr.stream_header().has_status())
            << st::FromProto(a.hdr.stream_header().status()).Text();
        EchoResponse r;
        ASSERT_TRUE(r.ParseFromString(a.payload));
        if (r.payload().empty()) continue;
        EXPECT_EQ(r.payload(), plain.payload());
        break;
      }
      // Its charge ends as the handler waits for more.
      EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes held";
    }
    hostile.reset();
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
  }
}

// Connections each sending a packet of a few KB that decodes to a valid
// Echo request of many MiB (each call waits a second before its answer, so
// that they all overlap): one of them is admitted and holds its request,
// then its response, charged until it ends, so every other is refused. The
// process's memory rises by no more than the budget and what that call
// holds (the sender's answer included, since it reads in this process).
TEST_F(BudgetTest, CompressedRequestsHoldNoMoreThanTheBudget) {
  struct Case {
    const char* name;
    int64_t budget;
    int connections;
    size_t size;    // each request, decoded
    int64_t bound;  // of the peak RSS growth
  } cases[] = {
      {"12 x 6 MiB, budget 16 MiB", 16 << 20, 12, 6 << 20, 64 << 20},
      {"8 x 60 MiB, the default budget", kDefaultDecompressionBudget, 8,
       60 << 20, int64_t{512} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDecompressionBudget(c.budget);
    EchoRequest big;
    big.set_payload(std::string(c.size, '\0'));
    big.set_delay_ms(1000);
    const std::string packet = compressedEcho(big);
    big.Clear();
    std::vector<std::unique_ptr<dialedConn>> conns = dialMany(c.connections);
    ASSERT_EQ(conns.size(), static_cast<size_t>(c.connections));
    int admitted = 0;
    const std::optional<int64_t> peak = loopbacktest::PeakRSSGrowth([&] {
      writeEach(conns, packet, std::chrono::milliseconds(50));
      for (auto& d : conns) {
        const Status s = servetest::readAnswer(*d->c).status;
        if (s.ok()) {
          ++admitted;
        } else {
          EXPECT_TRUE(rs::IsCode(s, rs::kEarlyRejected)) << s.Text();
        }
      }
    });
    EXPECT_EQ(admitted, 1);
    EXPECT_TRUE(heldComesTo(0));
    if (peak.has_value()) {
      EXPECT_LT(*peak, c.bound) << "peak RSS growth in bytes";
    }
  }
}

// Calls whose requests arrive compressed hold what is parsed from them,
// and then their responses, against the budget until they end (the
// decoded bytes are given back once parsed). Connections whose requests
// each fit their share, but whose calls overlap, are refused by the budget
// once the calls running hold it.
TEST_F(BudgetTest, RunningCallsHoldWhatTheirRequestsParsedTo) {
  constexpr int64_t kBudget = 16 << 20;  // shares of 4 MiB
  constexpr int kConnections = 20;
  setDecompressionBudget(kBudget);
  EchoRequest req = echoOfSize(1 << 20);
  req.set_delay_ms(2000);
  std::vector<std::unique_ptr<dialedConn>> conns = dialMany(kConnections);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kConnections));
  writeEach(conns, compressedEcho(req), std::chrono::milliseconds(20));
  // The calls are all still waiting: the requests they parsed are held.
  EXPECT_GE(decompressionHeld(), 8 << 20);
  int refused = 0;
  for (auto& d : conns) {
    const Status s = servetest::readAnswer(*d->c).status;
    if (rs::IsCode(s, rs::kEarlyRejected)) {
      ++refused;
    } else {
      EXPECT_TRUE(s.ok()) << s.Text();
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
  honestCallSucceeds();
}

// ---- What a writer holds once its call or stream has ended ----

// What a hostile client sends on a connection it never reads: a request
// that arrives compressed, or an encrypted copy of a running suppressed
// call, each with a deadline, so that its call or stream ends while its
// answer waits in the connection's writer.
enum class unread { kCall, kEncryptedCopy, kStream, kLegacyStream };

// The packet of an `unread` request (not for copies): `answer` bytes echoed
// back, zstd-compressed, ending `deadline` seconds after it arrives (none
// when not positive).
std::string unreadRequest(unread kind, size_t answer, double deadline) {
  EchoRequest req;
  req.set_payload(std::string(answer, 'u'));
  const char* method = "/Echo.Echo";
  if (kind == unread::kStream) method = "/Echo.BidiMessage";
  if (kind == unread::kLegacyStream) {
    method = "/Echo.EchoStream";
    req.set_responses(3);
  }
  const std::string plain = req.SerializeAsString();
  ::RPC_Request h = compressedRequest(1, method, kFormatZstd,
                                      static_cast<int64_t>(plain.size()));
  if (deadline > 0) h.set_deadline(deadline);
  if (kind == unread::kStream) {
    h.mutable_stream_header()->set_initial_server_tokens(4);
    h.mutable_stream_header()->set_token_unit(::rpc::StreamHeader::MESSAGE);
  }
  return rawPacket(h, compressed(kFormatZstd, plain));
}

// Clients that never read, whose calls or streams end at their deadlines,
// leave the packets they were answered with in their connections' writers:
// those stay charged until written or until their connections end, so once
// they fill the budget the next request is refused with its status,
// however many connections come one after another (each found the budget
// empty before, and an 8 MiB answer was held per connection without end).
// A budget of 48 MiB and 8 MiB answers; each deadline passes once the
// answer is on its way, and each call or stream has ended before the next
// connection sends. Closing the connections gives every byte back.
TEST_P(TestAuthPeerServeTest, WhatWritersHoldAfterTheirCallsEndedStaysCharged) {
  using std::chrono::milliseconds;
  constexpr size_t kAnswer = 8 * kMiB;
  constexpr double kDeadline = 0.001;  // passes once the timers are let go
  // Six answers fill the budget.
  constexpr int kMostConnections = 12;
  setDecompressionBudget(48 * kMiB);  // TearDown sets it back
  ServerCallRecorder& calls = recordCalls();
  struct row {
    const char* name;
    unread kind;
  };
  static std::atomic<uint64_t> lastID{172800};
  for (const row& r : {row{"calls", unread::kCall},
                       row{"encrypted copies", unread::kEncryptedCopy},
                       row{"streams", unread::kStream},
                       row{"legacy streams", unread::kLegacyStream}}) {
    SCOPED_TRACE(r.name);
    auto dialZstdHere = [&] {
      std::unique_ptr<dialedConn> d = dial();
      if (d != nullptr) d->c->setMaxSupportedCompressionFormat(kFormatZstd);
      return d;
    };
    // Copies get the answer of a first execution whose client never reads
    // it either, so that it stays running.
    std::unique_ptr<dialedConn> first;
    ::RPC_Request copy;
    if (r.kind == unread::kEncryptedCopy) {
      const std::string client = "unread-" + GetParam();
      copy = suppressed(++lastID, testecho::kEcho, client, 0);
      HookGate answered;
      testpoints::ServerCall().SetAnswerWrite([s = answered.s] { s->Close(); });
      first = dialZstdHere();
      ASSERT_NE(first, nullptr);
      EchoRequest req;
      req.set_payload(std::string(kAnswer, 'u'));
      servetest::writePacket(*first->c, copy, &req, {}, false, kFormatZstd);
      ASSERT_TRUE(
          within(milliseconds(30000), [&] { return answered.s->Closed(); }));
      testpoints::ServerCall().SetAnswerWrite(nullptr);
      copy.set_deadline(kDeadline);
    }
    const std::string packet = r.kind == unread::kEncryptedCopy
                                   ? std::string()
                                   : unreadRequest(r.kind, kAnswer, kDeadline);
    std::vector<std::unique_ptr<dialedConn>> conns;
    bool refused = false;
    while (!refused && conns.size() < kMostConnections) {
      const int received = calls.received();
      const size_t finished = calls.finished();
      const int refusedRunning = calls.finishedWith(rs::kEarlyRejected);
      std::unique_ptr<dialedConn> d = dialZstdHere();
      ASSERT_NE(d, nullptr);
      std::optional<TimerHold> timers(std::in_place);
      if (r.kind == unread::kEncryptedCopy) {
        const EchoRequest empty;
        servetest::writeSecured(*d->c, copy, &empty, {},
                                servetest::security::kEncrypted);
      } else {
        ASSERT_TRUE(d->writer->Write(packet).ok());
      }
      // An answer comes before the deadline can pass: to a request refused
      // as it was read when no call was received (a call is received before
      // it answers), else to the call, admitted or refused while it ran.
      ASSERT_TRUE(within(milliseconds(30000), [&] { return answerWaits(*d); }));
      if (calls.received() == received) {
        const Status got = servetest::readAnswer(*d->c).status;
        EXPECT_TRUE(rs::IsCode(got, rs::kEarlyRejected)) << got.Text();
        refused = true;
      } else {
        timers.reset();  // the deadline passes now
        ASSERT_TRUE(within(milliseconds(30000),
                           [&] { return calls.finished() == finished + 1; }));
        refused = calls.finishedWith(rs::kEarlyRejected) > refusedRunning;
      }
      conns.push_back(std::move(d));
    }
    EXPECT_TRUE(refused) << "every request found the budget empty";
    EXPECT_LE(decompressionHeld(), decompressionBudget());
    EXPECT_GE(decompressionHeld(), static_cast<int64_t>(kAnswer))
        << "what the writers hold is not charged";
    conns.clear();
    first.reset();
    EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
    // The next row counts its own calls' ends only.
    EXPECT_TRUE(within(milliseconds(30000), [&] {
      return calls.finished() == static_cast<size_t>(calls.received());
    }));
  }
}

// The answer a suppressed call's copies share is charged once, as long as
// any packet holds it, when the first execution's request arrived
// compressed: a copy whose client never reads keeps it charged after the
// first execution's own answer was read and its call ended.
TEST_P(TestPeerServeTest, SharedAnswerStaysChargedWhileACopyHoldsIt) {
  using std::chrono::milliseconds;
  constexpr size_t kAnswer = 8 * kMiB;
  ServerCallRecorder& calls = recordCalls();
  const ::RPC_Request h =
      suppressed(259200, testecho::kEcho, "shared-charge-" + GetParam(), 0);
  HookGate answered;
  testpoints::ServerCall().SetAnswerWrite([s = answered.s] { s->Close(); });
  std::unique_ptr<dialedConn> first = dial();
  ASSERT_NE(first, nullptr);
  first->c->setMaxSupportedCompressionFormat(kFormatZstd);
  EchoRequest req;
  req.set_payload(std::string(kAnswer, 's'));
  servetest::writePacket(*first->c, h, &req, {}, false, kFormatZstd);
  ASSERT_TRUE(
      within(milliseconds(30000), [&] { return answered.s->Closed(); }));
  // The copy's packet is in its writer once part of it arrived.
  std::vector<std::unique_ptr<dialedConn>> copy = copiesOn(1, h);
  ASSERT_EQ(copy.size(), 1u);
  ASSERT_TRUE(
      within(milliseconds(30000), [&] { return answerWaits(*copy[0]); }));
  const size_t finished = calls.finished();
  first->src->SetDeadline(std::chrono::steady_clock::now() +
                          std::chrono::seconds(60));
  const response got = next(*first->c);
  EXPECT_TRUE(got.status.ok()) << got.status.Text();
  EXPECT_EQ(got.body.payload().size(), kAnswer);
  ASSERT_TRUE(within(milliseconds(30000),
                     [&] { return calls.finished() == finished + 1; }));
  EXPECT_GE(decompressionHeld(), static_cast<int64_t>(kAnswer))
      << "the copy's writer holds the answer uncharged";
  copy.clear();
  EXPECT_TRUE(heldComesTo(0)) << decompressionHeld() << " bytes still held";
}

#ifdef TESTPEER_PATH
// ---- What copies of a large answer cost the peer program ----

// Expects the peak resident size of `peer` to have grown from `before`
// (bytes) by less than `boundMiB`.
void expectPeakGrowthBelow(const loopbacktest::PeerProgram& peer,
                           int64_t before, int64_t boundMiB) {
  const int64_t growth = peer.statusBytes("VmHWM") - before;
  EXPECT_LT(growth, boundMiB << 20)
      << "the peer's resident size grew by " << (growth >> 20) << " MiB";
}

// Copies of a suppressed call whose answer is 16 MiB hold about one answer
// in the peer's resident size, however many connections they come on,
// whether their clients read, and whether their connections sign the
// answers: every such response is written from the shared answer, and the
// answers freed go back to the system. (Each copy built a packet of its
// own, 256 MiB and more here.) While signed copies wait unread, an honest
// compressed call on another connection is served. Encrypted copies, whose
// packets hold their own ciphertext, hold what the decompression budget
// admits (128 MiB): the others are refused. Measured in a peer program of
// its own: its resident size is what an operator sees.
TEST(PeerProgramTest, CopiesOfALargeAnswerHoldAboutOneAnswer) {
  if (::qcm::util::testutil::kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
  }
  using servetest::security;
  struct row {
    const char* name;
    int conns;   // connections of copies
    int copies;  // copies on each
    bool read;   // whether their clients read the answers
    security sec;
    int64_t boundMiB;  // the growth of the peer's peak resident size
  };
  constexpr size_t kAnswer = 16 << 20;
  for (const row& r :
       {row{"copies on connections that never read", 24, 1, false,
            security::kNone, 128},
        row{"copies on one connection that reads", 1, 48, true,
            security::kNone, 128},
        row{"signed copies on connections that never read", 24, 1, false,
            security::kSigned, 128},
        row{"encrypted copies on connections that never read", 24, 1, false,
            security::kEncrypted, 192}}) {
    SCOPED_TRACE(r.name);
    const bool secured = r.sec != security::kNone;
    loopbacktest::PeerProgram peer(
        TESTPEER_PATH,
        std::string("--listen=tcp:127.0.0.1:0") + (secured ? " --testauth" : ""));
    ASSERT_FALSE(peer.addr().empty());
    auto dialPeer = [&] {
      std::unique_ptr<dialedConn> d = dialZstd(peer.addr());
      if (d != nullptr && secured) {
        d->c->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
      }
      return d;
    };
    const int64_t before = peer.statusBytes("VmRSS");
    const ::RPC_Request h = suppressed(4242, testecho::kEcho, r.name, 0);
    EchoRequest req;
    req.set_payload(std::string(kAnswer, 'c'));
    if (r.read) req.set_delay_ms(1000);  // the copies wait for it
    std::unique_ptr<dialedConn> first = dialPeer();
    ASSERT_NE(first, nullptr);
    sendZstd(*first->c, h, req);
    // Never read: the first answer stays unwritten; its copies still get
    // it.
    if (!r.read) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::unique_ptr<dialedConn>> conns;
    for (int i = 0; i < r.conns; ++i) {
      conns.push_back(dialPeer());
      ASSERT_NE(conns.back(), nullptr);
      for (int k = 0; k < r.copies; ++k) {
        const EchoRequest empty;
        servetest::writeSecured(*conns.back()->c, h, &empty, {}, r.sec);
      }
    }
    if (r.read) {
      for (auto& d : conns) {
        for (int k = 0; k < r.copies; ++k) {
          servetest::answer got = servetest::readAnswer(*d->c);
          EXPECT_TRUE(got.status.ok()) << got.status.Text();
          EXPECT_GT(got.payload.size(), kAnswer);
        }
      }
    } else {
      // What the copies hold while their writes wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    if (r.sec == security::kSigned) {
      std::unique_ptr<dialedConn> honest = dialPeer();
      ASSERT_NE(honest, nullptr);
      ::RPC_Request call;
      call.set_id(1);
      call.set_method("/Echo." + std::string(testecho::kEcho));
      EchoRequest payload;
      payload.set_payload(std::string(8 << 20, 'h'));
      sendZstd(*honest->c, call, payload);
      servetest::answer got = servetest::readAnswer(*honest->c);
      EXPECT_TRUE(got.status.ok()) << got.status.Text();
    }
    expectPeakGrowthBelow(peer, before, r.boundMiB);
  }
}

// Clients that never read and whose calls, copies or streams end at their
// deadlines hold no more of the peer's resident size than the budget
// (128 MiB) and what the requests in flight hold, however many connections
// come one after another: what each leaves in its connection's writer, a
// 16 MiB answer, stays charged, so the budget refuses the later ones. (The
// budget saw none of it: 24 connections grew the peer by 420 MiB, and
// encrypted copies, admitted against what the running ones held, by
// 230 MiB.)
TEST(PeerProgramTest, UnreadAnswersPastTheirDeadlinesHoldAtMostTheBudget) {
  if (::qcm::util::testutil::kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
  }
  using std::chrono::milliseconds;
  constexpr size_t kAnswer = 16 << 20;
  constexpr int kConnections = 24;
  constexpr double kDeadline = 0.5;
  // A few requests run at once at most: each found the budget free of what
  // the others ran with (two answers each) before their deadlines.
  constexpr milliseconds kGap(250);
  struct row {
    const char* name;
    unread kind;
    int64_t boundMiB;  // the growth of the peer's peak resident size
  };
  for (const row& r : {row{"calls", unread::kCall, 224},
                       row{"encrypted copies", unread::kEncryptedCopy, 144},
                       row{"streams", unread::kStream, 224}}) {
    SCOPED_TRACE(r.name);
    loopbacktest::PeerProgram peer(TESTPEER_PATH,
                                   "--listen=tcp:127.0.0.1:0 --testauth");
    ASSERT_FALSE(peer.addr().empty());
    auto dialPeer = [&] {
      std::unique_ptr<dialedConn> d = dialZstd(peer.addr());
      if (d != nullptr) {
        d->c->setAuthInfo(std::make_unique<testauth::TestAuthInfo>());
      }
      return d;
    };
    const int64_t before = peer.statusBytes("VmRSS");
    // Copies get the answer of a first execution whose client never reads
    // it either, so that it stays running.
    std::unique_ptr<dialedConn> first;
    ::RPC_Request copy = suppressed(4343, testecho::kEcho, r.name, 0);
    if (r.kind == unread::kEncryptedCopy) {
      first = dialPeer();
      ASSERT_NE(first, nullptr);
      EchoRequest req;
      req.set_payload(std::string(kAnswer, 'f'));
      sendZstd(*first->c, copy, req);
      std::this_thread::sleep_for(milliseconds(500));
      copy.set_deadline(kDeadline);
    }
    const std::string packet = r.kind == unread::kEncryptedCopy
                                   ? std::string()
                                   : unreadRequest(r.kind, kAnswer, kDeadline);
    std::vector<std::unique_ptr<dialedConn>> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(dialPeer());
      ASSERT_NE(conns.back(), nullptr);
      if (r.kind == unread::kEncryptedCopy) {
        const EchoRequest empty;
        servetest::writeSecured(*conns.back()->c, copy, &empty, {},
                                servetest::security::kEncrypted);
      } else {
        ASSERT_TRUE(conns.back()->writer->Write(packet).ok());
      }
      std::this_thread::sleep_for(kGap);
    }
    expectPeakGrowthBelow(peer, before, r.boundMiB);
  }
}

// ---- What the test peer keeps of the requests it served ----

// Count calls each decoding to a distinct 16 MiB text, after options
// packets each decoding to 16 MiB of fields the peer does not know, leave
// the peer program's resident size about where it was once their clients
// left: it keeps a digest of each text and the newest options without
// their unknown fields. (It kept every text and options packet whole, 768
// MiB here; the newest options with their unknown fields, four of them
// large beside each connection's own, would be 64 MiB.) Each text is
// still counted on its own.
TEST(PeerProgramTest, RecordsOfLargeRequestsLeaveTheResidentSize) {
  if (::qcm::util::testutil::kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
  }
  constexpr int kClients = 24;
  constexpr size_t kLarge = 16 << 20;
  constexpr int64_t kBoundMiB = 32;
  loopbacktest::PeerProgram peer(TESTPEER_PATH, "--listen=tcp:127.0.0.1:0");
  ASSERT_FALSE(peer.addr().empty());
  const int64_t before = peer.statusBytes("VmRSS");
  ::RPC_ClientChannelOptions opts;
  opts.mutable_unknown_fields()->AddLengthDelimited(1000,
                                                    std::string(kLarge, 'o'));
  ::RPC_Request optsHdr;
  optsHdr.set_type(::RPC_Request::CHANNEL_OPTIONS);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<dialedConn> d = dialZstd(peer.addr());
    ASSERT_NE(d, nullptr);
    servetest::writePacket(*d->c, optsHdr, &opts, {}, false, kFormatZstd);
    ::RPC_Request h;
    h.set_id(1);
    h.set_method("/Echo." + std::string(testecho::kCount));
    EchoRequest req;
    req.set_text(std::to_string(i) + std::string(kLarge, 't'));
    sendZstd(*d->c, h, req);
    // The answer echoes the text: read, so that its write ends.
    servetest::answer got = servetest::readAnswer(*d->c);
    ASSERT_TRUE(got.status.ok()) << got.status.Text();
    EchoResponse r;
    ASSERT_TRUE(r.ParseFromString(got.payload));
    EXPECT_EQ(r.executions(), 1);
  }
  // The last connection's task may still be giving its buffers back.
  int64_t growth = 0;
  auto withinBound = [&] {
    growth = peer.statusBytes("VmRSS") - before;
    return growth < (kBoundMiB << 20);
  };
  EXPECT_TRUE(within(std::chrono::milliseconds(10000), withinBound))
      << "the peer's resident size grew by " << (growth >> 20) << " MiB";
}

// Each of the test peer's records keeps its newest entries up to its cap:
// past it, the entries sent first are dropped and the others kept in
// order. (Each kept every entry.)
TEST(TestPeerRecordsTest, EachRecordKeepsOnlyItsNewestEntries) {
  using testpeer::TestPeer;
  RegisterRpc();
  auto peer = TestPeer::Listen("tcp:127.0.0.1:0", testpeer::PeerOptions());
  ASSERT_TRUE(peer.ok()) << peer.status().Text();
  auto text = [](int64_t i) { return "text-" + std::to_string(i); };
  struct row {
    const char* name;
    size_t cap;
    // Sends entry `i` (from 1) on the connection.
    std::function<void(conn&, int64_t i)> send;
    // The entries of 1..n the peer keeps, in its order.
    std::function<std::vector<int64_t>(const TestPeer&, int64_t n)> kept;
  };
  const row rows[] = {
      {"counts", TestPeer::kCountedTexts,
       [&](conn& c, int64_t i) {
         ::RPC_Request h;
         h.set_id(static_cast<uint64_t>(i));
         h.set_method("/Echo." + std::string(testecho::kCount));
         EchoRequest req;
         req.set_text(text(i));
         servetest::writeRequest(c, h, req);
         EXPECT_TRUE(servetest::readAnswer(c).status.ok());
       },
       [&](const TestPeer& p, int64_t n) {
         std::vector<int64_t> out;
         for (int64_t i = 1; i <= n; ++i) {
           if (p.Executions(text(i)) == 1) out.push_back(i);
         }
         return out;
       }},
      {"cancel requests", TestPeer::kKeptCancels,
       [](conn& c, int64_t i) {
         ::RPC_Request h;
         h.set_type(::RPC_Request::CANCEL_REQUEST);
         h.set_id(static_cast<uint64_t>(i));
         servetest::writeRequest(c, h, EchoRequest());
       },
       [](const TestPeer& p, int64_t) {
         const std::vector<uint64_t> ids = p.CancelRequests();
         return std::vector<int64_t>(ids.begin(), ids.end());
       }},
      // Each connection sends its own options, number 0, when dialled.
      {"client options", TestPeer::kKeptOptions,
       [](conn& c, int64_t i) {
         ::RPC_Request h;
         h.set_type(::RPC_Request::CHANNEL_OPTIONS);
         ::RPC_ClientChannelOptions o;
         o.set_sequence_number(i);
         servetest::writeRequest(c, h, o);
       },
       [](const TestPeer& p, int64_t) {
         std::vector<int64_t> out;
         for (const auto& o : p.ClientOptions())
           out.push_back(o.sequence_number());
         return out;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = dialAddress((*peer)->Addr(), {});
    ASSERT_TRUE(d.ok()) << d.status().Text();
    conn& c = *(*d)->c;
    const int64_t n = static_cast<int64_t>(r.cap) + 1;
    for (int64_t i = 1; i <= n; ++i) r.send(c, i);
    // The peer reads a connection's packets in turn: once a later call
    // is answered, it has handled every one before.
    ::RPC_Request last;
    last.set_id(static_cast<uint64_t>(n) + 1);
    last.set_method("/Echo." + std::string(testecho::kEcho));
    servetest::writeRequest(c, last, EchoRequest());
    EXPECT_TRUE(servetest::readAnswer(c).status.ok());
    std::vector<int64_t> want;
    for (int64_t i = 2; i <= n; ++i) want.push_back(i);
    EXPECT_EQ(r.kept(**peer, n), want);
  }
}
#endif

}  // namespace
}  // namespace qcm::net::rpc
