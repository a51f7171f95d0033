/*
 * Checks how client-side RPC hooks are run and what becomes of the action they pick. RunPoint
 * builds params and call data around one SharedAttachment, runs numbered hooks at the start, send
 * or receive point, and returns both the action handed back and the one left in the attachment. A
 * table drives it through the ways a context can end. The other tests cover the delay function
 * alone, the set-once rules for remote peer and request extension, and attribute lookup by key
 * address.
 */
#include "net/rpc/interceptor/intercept/intercept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::interceptor::intercept {
namespace {

using namespace std::chrono_literals;
using ::rezadudiz::tracing::RPCClientRequestInfo;
namespace codes = ::qcm::util::task::status;

// Each call makes a separate object, and shared_ptr equality compares addresses, so a test can
// tell the very action a hook returned from a new one with equal contents.
std::shared_ptr<const Action> Act(const char* err, Duration delay) {
  return std::make_shared<const Action>(
      err == nullptr ? Status() : codes::NewStatus(2, err), delay);
}

// How the context of a case ends while the hooks' delay runs.
enum class End { kNever, kCancel, kDeadline, kAlreadyCancelled };

struct Outcome {
  std::shared_ptr<const Action> result;
  std::shared_ptr<const Action> stored;
  std::vector<int> ran;
};

// Runs the hooks (each answers its action and records that it ran) at
// `point` ("start", "send" or "receive") under a context that ends as `end`
// says, 1 ms in.
Outcome RunPoint(const std::string& point,
                 std::vector<std::shared_ptr<const Action>> answers, End end) {
  context::Context ctx = context::Background();
  context::CancelFunc cancel = [] {};
  if (end == End::kDeadline) {
    std::tie(ctx, cancel) = context::WithTimeout(ctx, 1ms);
  } else if (end != End::kNever) {
    std::tie(ctx, cancel) = context::WithCancel(ctx);
  }
  if (end == End::kAlreadyCancelled) cancel();
  std::jthread canceller;
  if (end == End::kCancel) {
    // The thread holds its own copy of `cancel`, and jthread joins on destruction, so it cannot
    // outlive this call.
    canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(1ms);
      cancel();
    });
  }
  const Params params(7, "pkg", "Svc", "M", false, ctx, "dns:///x");
  SharedAttachment shared;
  Outcome r;
  // Each hook keeps its index by value but `r` and `answers` by reference, so it must not be kept
  // past this call. The `auto&` parameter lets one lambda serve all three points, whose data types
  // differ.
  auto hook = [&](size_t i) {
    return [&r, &answers, i](const Params& p, auto&) {
      EXPECT_EQ(p.GetCallID(), 7u);
      r.ran.push_back(static_cast<int>(i));
      return answers[i];
    };
  };
  // The call data gets the address of `shared`, where the chosen action is recorded, so `stored`
  // is read from that same object afterwards. A string other than "start" or "send" means receive.
  if (point == "start") {
    std::shared_ptr<::proto2::bridge::MessageSet> ext;
    StartCallData d(nullptr, &ext, &shared);
    std::vector<StartHook> hooks;
    for (size_t i = 0; i < answers.size(); ++i) hooks.push_back(hook(i));
    r.result = HandClientStart(params, d, hooks);
    r.stored = shared.GetClientStartAction();
  } else if (point == "send") {
    SendCallData d(nullptr, nullptr, 0, base::netqos::Class::BE1, nullptr,
                   nullptr, &shared);
    std::vector<SendHook> hooks;
    for (size_t i = 0; i < answers.size(); ++i) hooks.push_back(hook(i));
    r.result = HandClientSend(params, d, hooks);
    r.stored = shared.GetClientSendAction();
  } else {
    ReceiveCallData d(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      Status(), &shared);
    std::vector<ReceiveHook> hooks;
    for (size_t i = 0; i < answers.size(); ++i) hooks.push_back(hook(i));
    r.result = HandClientReceive(params, d, hooks);
    r.stored = shared.GetClientReceiveAction();
  }
  // Ends the context if it is still live. For kCancel and kAlreadyCancelled `cancel` is called
  // twice in all, so it must tolerate repeats.
  cancel();
  return r;
}

// When the delay is cut short, start and send drop the action and return null, while receive
// returns a fresh action whose error tells why the context ended. That is why the slow cases list
// their points separately.
TEST(HandClientTest, Table) {
  const auto first = Act("first", 0ns);
  const auto second = Act("second", 0ns);
  const auto slow = Act("slow", 10s);  // only ever cut short
  const auto none = std::shared_ptr<const Action>();
  struct Case {
    const char* name;
    std::vector<std::string> points;
    std::vector<std::shared_ptr<const Action>> answers;
    End end;
    // The expected result: the chosen action itself, none, or a new action
    // with an "RPC" status of this code.
    enum { kChosen, kNone, kNew } result;
    rpcstatus::Code code = 0;
  } cases[] = {
      {"first action wins, every hook runs",
       {"start", "send", "receive"},
       {none, first, second},
       End::kNever,
       Case::kChosen},
      {"no hooks", {"start", "send", "receive"}, {}, End::kNever, Case::kNone},
      {"hooks without actions",
       {"start", "send", "receive"},
       {none, none},
       End::kNever,
       Case::kNone},
      {"zero delay under a cancelled context returns the action",
       {"start", "send", "receive"},
       {first},
       End::kAlreadyCancelled,
       Case::kChosen},
      {"delay cut short by cancel",
       {"start", "send"},
       {slow},
       End::kCancel,
       Case::kNone},
      {"delay cut short by deadline",
       {"start", "send"},
       {slow},
       End::kDeadline,
       Case::kNone},
      {"receive delay cut by cancel",
       {"receive"},
       {slow},
       End::kCancel,
       Case::kNew,
       rpcstatus::kCancelled},
      {"receive delay cut by deadline",
       {"receive"},
       {slow},
       End::kDeadline,
       Case::kNew,
       rpcstatus::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    for (const std::string& point : c.points) {
      SCOPED_TRACE(std::string(c.name) + " at " + point);
      Outcome r = RunPoint(point, c.answers, c.end);
      // Finding an action does not stop the run: for {none, first, second} `ran` must be 0, 1, 2
      // although the action at index 1 is the one chosen.
      std::vector<int> all;
      for (size_t i = 0; i < c.answers.size(); ++i) all.push_back(int(i));
      EXPECT_EQ(r.ran, all);
      // The chosen action is stored whatever the delay made of it.
      std::shared_ptr<const Action> chosen;
      // The first non-null answer is the expected choice; with no hooks or only null answers
      // `chosen` stays null, and the attachment must hold null too.
      for (const auto& a : c.answers) {
        if (a != nullptr) {
          chosen = a;
          break;
        }
      }
      EXPECT_EQ(r.stored, chosen);
      switch (c.result) {
        case Case::kChosen:
          EXPECT_EQ(r.result, chosen);
          break;
        case Case::kNone:
          EXPECT_EQ(r.result, nullptr);
          break;
        case Case::kNew:
          ASSERT_NE(r.result, nullptr);
          // The replacement is a separate object without a delay; the attachment still holds the
          // slow action, as checked above.
          EXPECT_NE(r.result, chosen);
          EXPECT_EQ(r.result->GetProposeDelay(), 0ns);
          EXPECT_TRUE(rpcstatus::IsCode(r.result->GetError(), c.code));
          EXPECT_THAT(r.result->GetError().Text(),
                      ::testing::HasSubstr(c.code == rpcstatus::kCancelled
                                               ? "context canceled"
                                               : "context deadline exceeded"));
          break;
      }
    }
  }
}

// A live context lets the 1 ms delay run out and gives OK; one cancelled beforehand gives the
// cancellation error although 10 s were asked for.
TEST(ExecuteDelayTest, ContextErrorOrNone) {
  EXPECT_TRUE(executeDelay(context::Background(), 1ms).ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(executeDelay(ctx, 10s).Is(context::Canceled()));
}

TEST(CallDataTest, SetRemotePeerOnce) {
  SharedAttachment shared;
  SendCallData d(nullptr, nullptr, 1, base::netqos::Class::AF1, nullptr,
                 nullptr, &shared);
  EXPECT_TRUE(d.GetTallixTag().empty());
  auto a = std::make_shared<rpctypes::Peer>();
  a->user = "a";
  auto b = std::make_shared<rpctypes::Peer>();
  b->user = "b";
  EXPECT_TRUE(d.SetRemotePeer(a).ok());
  // The second peer is refused with an error and the first stays in place, so setting again cannot
  // replace a peer.
  Status s = d.SetRemotePeer(b);
  EXPECT_EQ(s.Text(), "RemotePeer is already set, should only be set once");
  EXPECT_EQ(d.GetRemotePeer()->user, "a");
}

TEST(CallDataTest, SetReqExt) {
  const auto* ext =
      ::proto2::bridge::MessageSet::descriptor()
          ->file()
          ->pool()
          ->FindExtensionByName(
              "rezadudiz.tracing.RPCClientRequestInfo.message_set_extension");
  ASSERT_NE(ext, nullptr);
  SharedAttachment shared;
  // Starts empty: the call data is given the slot's address, and GetReqExt stays null until the
  // first successful SetReqExt.
  std::shared_ptr<::proto2::bridge::MessageSet> slot;
  StartCallData d(nullptr, &slot, &shared);
  EXPECT_EQ(d.GetReqExt(), nullptr);

  RPCClientRequestInfo one;
  one.set_size_bytes_wire(1);
  ASSERT_TRUE(d.SetReqExt(ext, one).ok());
  ASSERT_NE(slot, nullptr);  // made in the call's slot
  EXPECT_EQ(d.GetReqExt(), slot.get());
  // Bytes taken before the refused call, to prove that it changes nothing: the size must still be
  // 1, not 2.
  const std::string before = slot->SerializeAsString();

  RPCClientRequestInfo two;
  two.set_size_bytes_wire(2);
  Status s = d.SetReqExt(ext, two);
  EXPECT_EQ(codes::CanonicalCode(s), 6);
  EXPECT_EQ(codes::SpaceName(s), "generic");
  EXPECT_THAT(
      s.Text(),
      ::testing::HasSubstr(
          "intercept: setting already-present extension "
          "rezadudiz.tracing.RPCClientRequestInfo.message_set_extension "
          "on request"));
  EXPECT_EQ(slot->SerializeAsString(), before);
  EXPECT_EQ(slot->GetExtension(RPCClientRequestInfo::message_set_extension)
                .size_bytes_wire(),
            1);

  // A message of another type than the extension's is refused.
  ::rezadudiz::tracing::RPCServerRequestInfo other;
  EXPECT_FALSE(d.SetReqExt(ext, other).ok());
  EXPECT_FALSE(d.SetReqExt(nullptr, one).ok());
}

// Keys are matched by address, not by text: `k` and `same_text` both hold "k", yet a value set
// under one is not found under the other. Setter and reader must therefore share one key object.
TEST(SharedAttachmentTest, AttributesByKeyIdentity) {
  SharedAttachment s;
  const AttrKey k{"k"};
  const AttrKey same_text{"k"};
  EXPECT_EQ(s.GetAttr(&k), nullptr);  // nothing ever set
  s.SetAttr(nullptr, 1);              // ignored
  EXPECT_EQ(s.GetAttr(nullptr), nullptr);
  s.SetAttr(&k, std::string("v"));
  ASSERT_NE(s.GetAttr(&k), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*s.GetAttr(&k)), "v");
  EXPECT_EQ(s.GetAttr(&same_text), nullptr);
}

}  // namespace
}  // namespace qcm::net::rpc::interceptor::intercept
