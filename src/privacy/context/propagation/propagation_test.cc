// The flag gates of the RPC framework's entry points.
#include "privacy/context/propagation/propagation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/flag/flag.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::privacy::context::propagation {
namespace {

namespace st = ::qcm::util::task::status;

using FlagOverride = util::testutil::ScopedFlag;

// The flags are declared before any test runs.
[[maybe_unused]] const bool kRegistered = (wrapper::RegisterWrapper(), true);

// Each call starts from the background context, so holders are not shared between tests or loop
// rounds.
Context WithHolder() {
  return privacycontext::WithPrivacyContextWrapper(::qcm::context::Background(),
                                                   false);
}

// A count is used because merging adds it up, which makes the number of merges readable.
PrivacyContext WithResults(int64_t n) {
  PrivacyContext pc;
  pc.mutable_policy_evaluation_results()->set_dma52_return_row_allowed_count(n);
  return pc;
}

// Returns -1 when the context can't be read, to keep that apart from a held count of 0.
int64_t Held(const Context& ctx) {
  auto v = privacycontext::Get(ctx, PrivacyContext::SUT_DEBUG_REASON);
  return v.ok() ? v.value()
                      .policy_evaluation_results()
                      .dma52_return_row_allowed_count()
                : -1;
}

TEST(PropagationTest, GettersNeedRpcPropagation) {
  Context ctx = WithHolder();
  PrivacyContext pc;
  pc.mutable_ddt();
  privacycontext::Holder(ctx)->Put(&pc);
  // Shows that the getter works on this context, so the failures below come from the flag.
  EXPECT_TRUE(GetForResponse(ctx).ok());
  FlagOverride off("ddt_rpc_propagation", "false");
  for (const auto& got : {GetForRequest(ctx), GetForResponse(ctx)}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(st::CanonicalCode(got.status()), 9);
    EXPECT_EQ(st::AsStatusRep(got.status())->msg(), "propagation disabled");
  }
}

// Each round turns off one flag while the other two stay on. The count goes 0 after the gated
// merge, 1 after the direct one and 2 once the flag is back.
TEST(PropagationTest, StreamResponseMergeNeedsAllThreeFlags) {
  const char* flags[] = {"ddt_rpc_propagation", "ddt_lib_backward_propagation",
                         "ddt_rpc_stream_backward_propagation"};
  PrivacyContext in = WithResults(1);
  for (const char* off_flag : flags) {
    SCOPED_TRACE(off_flag);
    Context ctx = WithHolder();
    // After this the holder can be read and gives 0; the checks below start from there.
    privacycontext::Holder(ctx)->Put(nullptr);
    {
      FlagOverride off(off_flag, "false");
      MergeFromStreamResponse(ctx, &in);
      EXPECT_EQ(Held(ctx), 0);
      // The direct merge is not gated by the stream flags.
      privacycontext::MergeFromResponse(ctx, &in);
      EXPECT_EQ(Held(ctx), 1);
    }
    // The override has gone out of scope, so all three flags are on again and the same call now
    // merges.
    MergeFromStreamResponse(ctx, &in);
    EXPECT_EQ(Held(ctx), 2);
  }
}

}  // namespace
}  // namespace qcm::privacy::context::propagation
