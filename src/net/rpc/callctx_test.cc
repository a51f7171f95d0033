/*
 * Checks the call context's promises through its public functions: the first finish decides Err
 * and the stored status, the call's own keys hide the parent's, and parent and extractor answers
 * are cached. Lookups are counted by a fake parent or by static counters in registered functions,
 * so a repeated lookup shows up as a wrong count. Registrations are process-wide and outlast their
 * test, so each such test uses a static key of its own and resets its counter before counting.
 */
#include "net/rpc/callctx.h"

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/call.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/tallix/tallix/tallix.h"

namespace qcm::net::rpc {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace trace = ::qcm::rezadudiz::tracing::trace;
using context::contextkey::Key;

class CallContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRpc(); }

  std::shared_ptr<Call> call_ = std::make_shared<Call>();
};

// A parent that counts the lookups it answers and holds one value.
class CountingParent final : public context::ContextImpl {
 public:
  CountingParent(const Key* key, std::any value)
      : key_(key), value_(std::move(value)) {}
  std::optional<context::Time> Deadline() const override {
    return std::nullopt;
  }
  std::shared_ptr<Signal> Done() const override { return nullptr; }
  Status Err() const override { return OkStatus(); }
  const std::any* Value(const Key* key) const override {
    ++asked;
    return key == key_ ? &value_ : nullptr;
  }
  std::string String() const override { return "counting"; }

  // Mutable because Value is const, and atomic so that lookups from several tasks could be
  // counted.
  mutable std::atomic<int> asked{0};

 private:
  const Key* key_;
  std::any value_;
};

TEST_F(CallContext, ErrAndDoneFollowTheFirstFinish) {
  // The last row uses the same number, 4, as the RPC deadline code but in another space, so it
  // must give Canceled: the space counts as well as the code. The server's own deadline code is
  // likewise not taken for the call's deadline.
  struct Case {
    const char* name;
    Status first;
    Status want;
  } cases[] = {
      {"success", OkStatus(), context::Canceled()},
      {"deadline", rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, "late"),
       context::DeadlineExceeded()},
      {"server deadline",
       rs::NewStatus(rs::RPCSpace(), rs::kServerDeadlineExceeded, ""),
       context::Canceled()},
      {"unreachable", rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "down"),
       context::Canceled()},
      {"app code 4", rs::NewStatus(rs::AppSpace(), 4, ""), context::Canceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = newCallContext(call_, context::Background(), std::nullopt);
    context::Context ctx(cc);
    EXPECT_TRUE(ctx.Err().ok());
    EXPECT_FALSE(ctx.IsDone());
    EXPECT_FALSE(cc->finishStatus().has_value());

    cc->finish(c.first);
    EXPECT_TRUE(ctx.IsDone());
    EXPECT_TRUE(ctx.Err().SameAs(c.want)) << ctx.Err().Text();
    ASSERT_TRUE(cc->finishStatus().has_value());
    if (c.first.ok()) {
      EXPECT_TRUE(rs::IsCode(*cc->finishStatus(), rs::kCancelled));
    } else {
      EXPECT_TRUE(cc->finishStatus()->SameAs(c.first));
    }

    // A second finish changes nothing.
    const Status kept = *cc->finishStatus();
    // After a success this status would turn Err from Canceled into DeadlineExceeded if it were
    // stored, so the checks below would notice.
    cc->finish(rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded, "again"));
    EXPECT_TRUE(cc->finishStatus()->SameAs(kept));
    EXPECT_TRUE(ctx.Err().SameAs(c.want));
  }
}

TEST_F(CallContext, DoneWakesWaitersAtFinish) {
  auto cc = newCallContext(call_, context::Background(), std::nullopt);
  std::atomic<bool> errSeen{false};
  // The thread may reach Wait before or after finish runs. In either order it must see an error
  // from Err, because the status is stored before Done closes.
  std::thread waiter([&] {
    cc->Done()->Wait();
    errSeen = !cc->Err().ok();
  });
  cc->finish(OkStatus());
  waiter.join();
  EXPECT_TRUE(errSeen);
}

TEST_F(CallContext, CallKeysAnswerFromTheCallNotTheParent) {
  namespace tallix = ::qcm::stats::tallix::tallix;
  // The parent holds its own value for both the span and the tag key, so an accidental
  // fall-through to it would give a non-null but wrong pointer.
  trace::Span parentSpan;
  tallix::Handle::Fields fields;
  fields.originator = "parent";
  const tallix::Handle parentTags(fields);
  fields.originator = "call";
  const tallix::Handle callTags(fields);
  context::Context parent = context::Context::WithValue(
      context::Background(), &trace::SpanKey(), &parentSpan);
  parent =
      context::Context::WithValue(parent, &tallix::TallixKey(), &parentTags);
  auto cc = newCallContext(call_, parent, std::nullopt);
  context::Context ctx(cc);

  trace::Span* const* span = ctx.ValueAs<trace::Span*>(&trace::SpanKey());
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(*span, &call_->span);

  Call* const* inbound = ctx.ValueAs<Call*>(&InboundCallKey());
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(*inbound, call_.get());

  // Without a tag handle of its own the call answers none, not the
  // parent's; with one, its own.
  EXPECT_EQ(ctx.Value(&tallix::TallixKey()), nullptr);
  // The handle is set after a lookup that answered null. The next lookup must see it, so a null
  // for this key may not be cached.
  call_->tallix = &callTags;
  const tallix::Handle* const* tags =
      ctx.ValueAs<const tallix::Handle*>(&tallix::TallixKey());
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(*tags, &callTags);

  // Once the call is gone, its keys give none.
  call_.reset();
  // The fixture held the last strong reference and the context has only a weak one, so the call is
  // destroyed by now while the context lives on.
  EXPECT_EQ(ctx.Value(&InboundCallKey()), nullptr);
  EXPECT_EQ(ctx.Value(&trace::SpanKey()), nullptr);
}

TEST_F(CallContext, ParentIsAskedOncePerKey) {
  static constexpr Key kHeld("callctx_test.held");
  static constexpr Key kMissing("callctx_test.missing");
  auto parent = std::make_shared<CountingParent>(&kHeld, std::string("v"));
  auto cc = newCallContext(call_, context::Context(parent), std::nullopt);

  // Three lookups but one question to the parent: its null answer is cached like a value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cc->Value(&kMissing), nullptr);
  EXPECT_EQ(parent->asked, 1);

  const std::any* first = cc->Value(&kHeld);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*first), "v");
  // The same address, not just an equal value: the cache hands out the parent's own object rather
  // than a copy.
  EXPECT_EQ(cc->Value(&kHeld), first);
  // One question for the missing key and one for the held key make 2; the second lookup of the
  // held key adds none.
  EXPECT_EQ(parent->asked, 2);
}

TEST_F(CallContext, ExtractorRunsOncePerCall) {
  static constexpr Key kExtracted("callctx_test.extracted");
  static std::atomic<int> runs{0};
  // The key is static because the registry keeps its address after this test has ended.
  RegisterValueExtractor(&kExtracted, [](Call& c) {
    ++runs;
    return std::any(c.method_name);
  });
  runs = 0;  // counts this run's lookups only (tests may repeat)
  call_->method_name = "Get";
  auto cc = newCallContext(call_, context::Background(), std::nullopt);

  std::vector<std::thread> tasks;
  std::atomic<int> right{0};
  // Four tasks race for the first lookup. Those that lose must get the winner's stored value, so
  // all four see "Get" while the extractor runs once.
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      const std::any* v = cc->Value(&kExtracted);
      if (v != nullptr && std::any_cast<std::string>(*v) == "Get") ++right;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(right, 4);
  EXPECT_EQ(runs, 1);

  auto otherCall = std::make_shared<Call>();
  auto other = newCallContext(otherCall, context::Background(), std::nullopt);
  ASSERT_NE(other->Value(&kExtracted), nullptr);
  // The cache belongs to one context, so a second call runs the extractor again: 1 + 1 = 2. Its
  // empty method name still comes back as a non-null value.
  EXPECT_EQ(runs, 2);
}

TEST_F(CallContext, ImporterErrorStopsTheWalk) {
  static constexpr Key kImported("callctx_test.imported");
  static std::atomic<int> runs{0};
  RegisterValueImporter(&kImported, [](Call& c, const std::any& v) {
    ++runs;
    const int* n = std::any_cast<int>(&v);
    if (n == nullptr || *n < 0) return Status::New("bad imported value");
    c.scheduling_hash = static_cast<uint64_t>(*n);
    return OkStatus();
  });
  runs = 0;

  // A context without the key runs nothing.
  EXPECT_TRUE(copyContextValuesIntoCall(context::Background(), *call_).ok());
  // The importer is registered, yet it is skipped because the context answers null for its key.
  EXPECT_EQ(runs, 0);

  EXPECT_TRUE(
      copyContextValuesIntoCall(
          context::Context::WithValue(context::Background(), &kImported, 7),
          *call_)
          .ok());
  EXPECT_EQ(call_->scheduling_hash, 7u);

  Status err = copyContextValuesIntoCall(
      context::Context::WithValue(context::Background(), &kImported, -1),
      *call_);
  EXPECT_EQ(err.Text(), "bad imported value");
  // The lookups with 7 and with -1 each ran the importer; the one without the key did not.
  EXPECT_EQ(runs, 2);
}

TEST_F(CallContext, StringShowsTheDeadline) {
  EXPECT_EQ(
      newCallContext(call_, context::Background(), std::nullopt)->String(),
      "rpc.callContext(no deadline)");
  const context::Time deadline =
      std::chrono::system_clock::now() + std::chrono::hours(1);
  auto cc = newCallContext(call_, context::Background(), deadline);
  // String reads the clock a little after the deadline was computed, so the time left is normally
  // just under an hour, such as 59m59.99s. The pattern also takes 1h for two equal clock readings.
  EXPECT_THAT(
      cc->String(),
      ::testing::MatchesRegex(
          R"(rpc\.callContext\([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\+00:00 )"
          R"(\[(59m[0-9.]+s|1h)\]\))"));
  ASSERT_TRUE(cc->Deadline().has_value());
  EXPECT_EQ(*cc->Deadline(), deadline);
}

}  // namespace
}  // namespace qcm::net::rpc
