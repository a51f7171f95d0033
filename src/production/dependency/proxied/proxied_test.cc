/*
 * Checks that exemption needs a true bool under the exact key object, and that a channel key is
 * recognised by type.
 */
#include "production/dependency/proxied/proxied.h"

#include <gtest/gtest.h>

#include <string>

namespace qcm::production::dependency::proxied {
namespace {

using ::qcm::context::Background;
using ::qcm::context::Context;

TEST(IsExemptTest, OnlyBoolTrueUnderTheKey) {
  // Same text as the real key but another object, so a lookup that compared text would wrongly
  // find it.
  static constexpr ::qcm::context::contextkey::Key kOther(
      "exempt_from_dependency_control_checks");
  struct Case {
    const char* name;
    Context ctx;
    bool want;
  };
  // The string "true" and the int 1 must both give false: values are not converted to bool.
  const Case cases[] = {
      {"no value", Background(), false},
      {"true", Context::WithValue(Background(), &ExemptKey(), true), true},
      {"false", Context::WithValue(Background(), &ExemptKey(), false), false},
      {"not a bool",
       Context::WithValue(Background(), &ExemptKey(), std::string("true")),
       false},
      {"int", Context::WithValue(Background(), &ExemptKey(), 1), false},
      {"same comment, other key",
       Context::WithValue(Background(), &kOther, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsExempt(c.ctx), c.want);
  }
}

TEST(IsKeyValidTest, OnlyClientKey) {
  EXPECT_TRUE(IsKeyValid(clientKey{}));
  // An empty std::any reports type void, so it does not match.
  EXPECT_FALSE(IsKeyValid(std::any()));
  EXPECT_FALSE(IsKeyValid(std::string("clientKey")));
}

}  // namespace
}  // namespace qcm::production::dependency::proxied
