#include "context/context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "context/contextkey/contextkey.h"
#include "context/detach/detach.h"

namespace qcm::context {
namespace {

constexpr contextkey::Key kTrace("trace");
constexpr contextkey::Key kOtherTrace("trace");  // same comment, other key

TEST(ContextTest, ValuesByKeyIdentity) {
  Context root = Background();
  Context a = Context::WithValue(root, &kTrace, std::string("span-1"));
  Context b = Context::WithValue(a, &kOtherTrace, 42);
  Context c = Context::WithValue(b, &kTrace, std::string("span-2"));
  EXPECT_EQ(root.Value(&kTrace), nullptr);
  EXPECT_EQ(*a.ValueAs<std::string>(&kTrace), "span-1");
  EXPECT_EQ(b.ValueAs<int>(&kTrace), nullptr);  // a string is stored there
  EXPECT_EQ(*b.ValueAs<int>(&kOtherTrace), 42);
  EXPECT_EQ(*c.ValueAs<std::string>(&kTrace), "span-2");  // nearest wins
  EXPECT_EQ(*b.ValueAs<std::string>(&kTrace), "span-1");  // parents unchanged
  EXPECT_EQ(kTrace.String(), "contextkey.Key{trace}");
  EXPECT_EQ(b.String(),
            "context.Background.WithValue(contextkey.Key{trace})"
            ".WithValue(contextkey.Key{trace})");
}

TEST(DetachTest, LaterRegistrationReplaces) {
  detach::RegisterPreserveFunc(&kTrace, [](const std::any& v) {
    return std::make_pair(std::any(1), std::function<void()>());
  });
  detach::RegisterPreserveFunc(&kTrace, [](const std::any& v) {
    return std::make_pair(std::any(2), std::function<void()>());
  });
  detach::PreserveFunc fn = detach::FindPreserveFunc(&kTrace);
  ASSERT_TRUE(fn);
  EXPECT_EQ(std::any_cast<int>(fn(std::any()).first), 2);
  EXPECT_FALSE(detach::FindPreserveFunc(&kOtherTrace));
}

constexpr contextkey::Key kKept("kept");
constexpr contextkey::Key kDropped("dropped");
constexpr contextkey::Key kUnregistered("unregistered");

// Both registrations and the detach happen in a child process: once a
// context was detached, this process may register no more functions.
TEST(DetachDeathTest, FromContextKeepsPreservedValuesOnly) {
  EXPECT_EXIT(
      {
        int ended = 0;
        detach::RegisterPreserveFunc(&kKept, [&ended](const std::any& v) {
          return std::make_pair(v, std::function<void()>([&ended] { ++ended; }));
        });
        detach::RegisterPreserveFunc(&kDropped, [](const std::any&) {
          return std::make_pair(std::any(), std::function<void()>());
        });
        Context c = Context::WithValue(Background(), &kKept, 7);
        c = Context::WithValue(c, &kDropped, 8);
        c = Context::WithValue(c, &kUnregistered, 9);
        detach::Detached d = detach::FromContext(c);
        bool ok = d.ctx.ValueAs<int>(&kKept) != nullptr &&
                  *d.ctx.ValueAs<int>(&kKept) == 7 &&
                  d.ctx.Value(&kDropped) == nullptr &&
                  d.ctx.Value(&kUnregistered) == nullptr && ended == 0;
        d.done();
        std::exit(ok && ended == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DetachDeathTest, RegisteringAfterDetachStops) {
  EXPECT_DEATH(
      {
        (void)detach::FromContext(Background());
        detach::RegisterPreserveFunc(&kKept, [](const std::any& v) {
          return std::make_pair(v, std::function<void()>());
        });
      },
      "detach.RegisterPreserveFunc called after detach.FromContext");
}

}  // namespace
}  // namespace qcm::context
