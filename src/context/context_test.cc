#include "context/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qcm::context
