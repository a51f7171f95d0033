/*
 * Checks CIDR parsing and matching against tables of good and bad input, then the state that
 * registration leaves behind.
 */
#include "net/unauthenticatedhttp/unauthenticatedhttp.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"

namespace qcm::net::unauthenticatedhttp {
namespace {

namespace ip = ::qcm::net::base::ipaddress;

TEST(ParseCIDRTest, MasksHostBitsAndMatches) {
  const struct {
    const char* cidr;
    const char* addr;
    bool in;
  } cases[] = {
      {"fd5e:7a1c:c3d:9b20::/64", "fd5e:7a1c:c3d:9b20:1:2:3:4", true},
      {"fd5e:7a1c:c3d:9b20:ffff::1/64", "fd5e:7a1c:c3d:9b20::9", true},
      {"fd5e:7a1c:c3d:9b20::/64", "fd5e:7a1c:c3d:9b21::1", false},
      {"10.1.0.0/16", "10.1.200.3", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"::/0", "192.0.2.1", true},
  };
  // The second case carries host bits (ffff::1) that must be cleared for the stored network; the
  // last shows that a zero length matches IPv4 too.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " " + c.addr);
    auto n = ParseCIDR(c.cidr);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->Contains(*ip::ParseIP(c.addr)), c.in);
  }
  // 129 and 33 are one past the largest length for their family, and +8 fails on the digit test.
  for (const char* bad : {"", "fd00::", "fd00::/", "fd00::/129", "10.0.0.0/33",
                          "10.0.0.0/-1", "10.0.0.0/+8", "x/8", "fd00::/6 4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCIDR(bad).ok());
  }
}

TEST(RegistrationTest, FlagsAndPrivateRange) {
  RegisterUnauthenticatedhttp();
  ASSERT_NE(TheSettings().allowlist, nullptr);
  EXPECT_EQ(::qcm::base::flag::Lookup("unauthenticated_http_always_verify")
                ->def_value,
            "false");
  // The constant is IPv6, so its length is kept as written, with no 96 added.
  EXPECT_EQ(PrivateNetworkRange().prefix_len, 64);
  EXPECT_TRUE(
      PrivateNetworkRange().Contains(*ip::ParseIP("fd5e:7a1c:c3d:9b20::1")));
}

}  // namespace
}  // namespace qcm::net::unauthenticatedhttp
