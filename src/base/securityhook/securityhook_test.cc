/*
 * Checks that empty slots allow operations and that a dial checker decides from its registration
 * until its slot is emptied.
 */
#include "base/securityhook/securityhook.h"

#include <gtest/gtest.h>

namespace qcm::base::securityhook {
namespace {

TEST(SecurityHookTest, AllowsEverythingUntilACheckerIsRegistered) {
  EXPECT_TRUE(CheckFileOperation(1, "/etc/passwd", 0, {}).ok());
  EXPECT_TRUE(CheckNetConnection("tcp", "127.0.0.1:1").ok());
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static const Status denied = Status::New("denied");
  SetDialHook([](std::string_view, std::string_view address) {
    return address == "bad:1" ? denied : Status();
  });
  EXPECT_TRUE(CheckNetConnection("tcp", "bad:1").Is(denied));
  EXPECT_TRUE(CheckNetConnection("tcp", "good:1").ok());
  SetDialHook(nullptr);
  EXPECT_TRUE(CheckNetConnection("tcp", "bad:1").ok());
}

}  // namespace
}  // namespace qcm::base::securityhook
