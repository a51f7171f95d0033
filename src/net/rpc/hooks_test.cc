// The hook chains: the clearing rule, the shared empty payload, chain order,
// the size query and the connection lists; the binary log's size hook.
#include "net/rpc/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "net/rpc/binlogqueue.h"
#include "net/rpc/flags.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::util::testutil::ScopedFlag;
using ::testing::ElementsAre;

// The chains only pass the call along; this stands in for one.
Call& SomeCall() {
  // No Call is constructed here, so a test may use nothing but the address. That is why the tests
  // go through runHookChain, which passes the call on unread, and not through runHooksLocked,
  // which reads its privacy fields.
  alignas(64) static unsigned char storage[64];
  return *reinterpret_cast<Call*>(storage);
}

// Each test runs with chains of its own; the package is registered once so
// that its flags exist.
class HookChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // SetUpTestSuite runs again when the tests are repeated within one process, while the
    // registration must happen once.
    std::call_once(once, [] { RegisterRpc(); });
  }
  // Sets aside whatever the chains hold at this point, so that the hook counts and limits expected
  // below come from the test's own hooks alone.
  void SetUp() override { saved_ = internal::SwapHooksForTest({}, {}); }
  void TearDown() override {
    internal::SwapHooksForTest(std::move(saved_.first),
                               std::move(saved_.second));
  }

  std::pair<std::vector<EventHook>, std::vector<SizeHook>> saved_;
};

struct Seen {
  hookEvent event;
  const Call* call;
  const rpctrace::Payload* payload;
  // A copy of the bytes as they were while the hook ran, independent of what later happens to the
  // payload.
  std::string pay;
  int64_t payLen;
};

// Of the four cases just one loses its bytes: encrypted, not boosted, flag false. Changing either
// the boost or the flag from there brings them back.
TEST_F(HookChainTest, PrivatePayloadBytesAreClearedUnlessBoostedOrTestFlag) {
  struct Case {
    bool encrypted, boosted;
    const char* logPrivate;
    std::string want;
  } cases[] = {
      {false, false, "false", "secret"},
      {true, true, "false", "secret"},
      {true, false, "false", ""},
      {true, false, "true", "secret"},
  };
  std::vector<Seen> seen;
  AddEventHook([&](hookEvent e, Call& c, const rpctrace::Payload& p) {
    seen.push_back({e, &c, &p, std::string(p.Pay), p.PayLen});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encrypted << c.boosted
                                      << c.logPrivate);
    ScopedFlag f("TEST_ONLY_log_private_payloads", c.logPrivate);
    rpctrace::Payload p;
    p.KeepCopy("secret");
    p.PayLen = 6;
    // The three lengths differ (6, 5 and 40), so a mix-up between the fields would show, and so
    // would a clearing that touched them.
    p.WirePayLen = 5;
    p.WireLen = 40;
    // The hook is added once, outside the loop, so the record of the previous case has to go
    // before the count of one is checked.
    seen.clear();
    runHookChain(kClientRequestSent, SomeCall(), &p,
                 PayloadPrivacy{c.encrypted, c.boosted});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pay, c.want);
    // The hook gets the caller's own object even when its bytes were cleared, not a substitute
    // such as the shared empty payload.
    EXPECT_EQ(seen[0].payload, &p);
    EXPECT_EQ(p.PayLen, 6);
    EXPECT_EQ(p.WirePayLen, 5);
    EXPECT_EQ(p.WireLen, 40);
  }
}

TEST_F(HookChainTest, EventsWithoutPayloadGetTheSharedEmptyOneInChainOrder) {
  std::vector<std::string> order;
  std::vector<const rpctrace::Payload*> payloads;
  for (const char* name : {"first", "second", "third"}) {
    AddEventHook([&, name](hookEvent e, Call& c, const rpctrace::Payload& p) {
      EXPECT_EQ(&c, &SomeCall());
      // Name and event number together: "first" at kClientCallStarted (0) gives "first0", at
      // kClientCallFinished (4) "first4". The list therefore shows both the hook order and which
      // event was running.
      order.push_back(std::string(name) + std::to_string(e));
      payloads.push_back(&p);
    });
  }
  // With a null payload the privacy is not looked at, so the encrypted setting here and the
  // default one in the next call must lead to the same empty payload.
  runHookChain(kClientCallStarted, SomeCall(), nullptr, {true, false});
  runHookChain(kClientCallFinished, SomeCall(), nullptr, {});
  EXPECT_THAT(order, ElementsAre("first0", "second0", "third0", "first4",
                                 "second4", "third4"));
  for (const rpctrace::Payload* p : payloads) {
    // Compares addresses, not contents: all six hook runs must see the one shared object.
    EXPECT_EQ(p, &emptyPayload());
  }
  EXPECT_TRUE(emptyPayload().Pay.empty());
  EXPECT_EQ(emptyPayload().PayLen, 0);
  EXPECT_EQ(emptyPayload().WireLen, 0);
}

SizeHook Fixed(int64_t limit, bool bounded) {
  // Captures by value, since the returned hook outlives the parameters of Fixed.
  return [=](const MethodDesc*, const StreamDesc*, int32_t) {
    return SizeLimit{limit, bounded};
  };
}

TEST_F(HookChainTest, MaxPayloadSizeTakesTheLargestUnlessOneWantsAll) {
  // With no hooks the loop has nothing to ask and the starting value 0 is returned as bounded.
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, kClientRequest),
            (SizeLimit{0, true}));
  AddSizeHook(Fixed(256, true));
  // The largest limit is added in the middle, so that neither taking the first hook's answer nor
  // taking the last one's would pass.
  AddSizeHook(Fixed(1024, true));
  AddSizeHook(Fixed(10, true));
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, kClientRequest),
            (SizeLimit{1024, true}));
  // 5000 is above every earlier limit, yet the expected answer carries 0: an unbounded hook's own
  // number is dropped.
  AddSizeHook(Fixed(5000, false));
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, kClientRequest),
            (SizeLimit{0, false}));
}

// The binary log beside the request log's 1024 bytes: the writer keeps
// 1024, or everything when rpc_log_full_messages covers the kind.
TEST_F(HookChainTest, BinaryLogBesideRequestLog) {
  AddSizeHook(logSize);
  AddSizeHook(Fixed(1024, true));
  MethodDesc m;
  // The larger request wins, so this holds as long as logSize asks for at most 1024 bytes for a
  // method without limits of its own.
  EXPECT_EQ(maxPayloadSize(&m, nullptr, kClientRequest),
            (SizeLimit{1024, true}));
  // Names the request kind alone. The request query becomes unbounded at logSize, the first hook,
  // while the response query below still ends at 1024.
  ScopedFlag full("rpc_log_full_messages", "client_request");
  EXPECT_EQ(maxPayloadSize(&m, nullptr, kClientRequest),
            (SizeLimit{0, false}));
  EXPECT_EQ(maxPayloadSize(&m, nullptr, kClientResponse),
            (SizeLimit{1024, true}));
}

// The flag sizes (100 and 200) and the description limits (50, 60, 70 and 80) all differ, so each
// expected number tells which source was used. A description's limit beats the flag, as 50 beats
// 100. Without any description the server size 200 applies, even to a client request.
TEST_F(HookChainTest, LogSizeByKindDescriptionAndFlags) {
  ScopedFlag client("rpc_client_logging_size", "100");
  ScopedFlag server("rpc_server_logging_size", "200");
  MethodDesc plain;
  MethodDesc limited;
  limited.optional_fields =
      MethodDesc::kClientLoggingBit | MethodDesc::kServerLoggingBit;
  limited.client_logging = 50;
  limited.server_logging = 60;
  MethodDesc zero;
  // The presence bit with a value of 0 must give 0, not fall back to the client flag's 100;
  // absence and zero are different things.
  zero.optional_fields = MethodDesc::kClientLoggingBit;
  zero.client_logging = 0;
  MethodDesc negative;
  negative.optional_fields = MethodDesc::kClientLoggingBit;
  // A negative limit is expected to come out as 0, so -5 asks for no bytes.
  negative.client_logging = -5;
  StreamDesc stream;
  StreamDesc streamLimited;
  streamLimited.optional_fields =
      StreamDesc::kClientLoggingBit | StreamDesc::kServerLoggingBit;
  streamLimited.client_logging = 70;
  streamLimited.server_logging = 80;
  struct Case {
    const char* name;
    const MethodDesc* m;
    const StreamDesc* s;
    int32_t kind;
    const char* full;
    SizeLimit want;
  } cases[] = {
      {"client method", &plain, nullptr, kClientRequest, "", {100, true}},
      {"server method", &plain, nullptr, kServerResponse, "", {200, true}},
      {"no description", nullptr, nullptr, kClientRequest, "", {200, true}},
      {"method limit", &limited, nullptr, kClientResponse, "", {50, true}},
      {"method server limit", &limited, nullptr, kServerRequest, "",
       {60, true}},
      {"limit 0", &zero, nullptr, kClientRequest, "", {0, true}},
      {"negative limit", &negative, nullptr, kClientRequest, "", {0, true}},
      {"client stream", nullptr, &stream, kStreamClientRequest, "",
       {100, true}},
      {"server stream", nullptr, &stream, kStreamServerResponse, "",
       {200, true}},
      {"stream limit", nullptr, &streamLimited, kStreamClientResponse, "",
       {70, true}},
      {"stream server limit", nullptr, &streamLimited, kStreamServerRequest,
       "", {80, true}},
      {"full client", &limited, nullptr, kClientRequest, "client",
       {0, false}},
      {"full other side", &limited, nullptr, kServerRequest, "client",
       {60, true}},
      {"status kind", &plain, nullptr, 4, "all", {200, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case. With "client" the client request turns unbounded but the server
    // request keeps its 60; kind 4 stays at 200 even under "all".
    ScopedFlag full("rpc_log_full_messages", c.full);
    EXPECT_EQ(logSize(c.m, c.s, c.kind), c.want);
  }
}

TEST_F(HookChainTest, ConnectionListsRunInOrder) {
  std::vector<std::string> got;
  // The prefixes tell the two hooks apart, so the expected list proves that both ran, in the order
  // added, with the address handed through unchanged.
  AddConnectErrorHook([&](std::string_view a) { got.push_back("a:" + std::string(a)); });
  AddConnectErrorHook([&](std::string_view a) { got.push_back("b:" + std::string(a)); });
  AddConnectionFailureStatusHook([&] { got.push_back("status"); });
  runConnectErrorHook("10.0.0.1:80");
  runClientConnectionFailureStatusHook();
  EXPECT_THAT(got, ElementsAre("a:10.0.0.1:80", "b:10.0.0.1:80", "status"));
}

}  // namespace
}  // namespace qcm::net::rpc
