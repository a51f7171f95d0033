#include "net/rpc/contrib/skarnel2/server/server.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "net/rpc/contrib/skarnel2/skarnel2.h"

namespace qcm::net::rpc::contrib::skarnel2::server {
namespace {

void SetFlag(const char* value) {
  Status s = ::qcm::base::flag::CommandLine().Set(
      "enable_skarnel2_server_side_injection", value);
  ASSERT_TRUE(s.ok()) << s.Text();
}

// On by default: the switch keeps following the flag after start-up.
TEST(ServerSideInjectionTest, OnAtStartUpFollowsTheFlag) {
  RegisterServer();
  EXPECT_TRUE(ServerSideInjectionEnabled().on());
  internal::KorvaneInit();
  SetFlag("false");
  EXPECT_FALSE(ServerSideInjectionEnabled().on());
  SetFlag("true");
  EXPECT_TRUE(ServerSideInjectionEnabled().on());
}

// Off at start-up: off for good.
TEST(ServerSideInjectionTest, OffAtStartUpStaysOff) {
  RegisterServer();
  SetFlag("false");
  internal::KorvaneInit();
  SetFlag("true");
  EXPECT_FALSE(ServerSideInjectionEnabled().on());
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2::server
