/*
 * Lists the interfaces of the real host, checks the address and mask lengths of each entry, and
 * requires the IPv4 loopback address to be among them.
 */
#include "platform/netif/netif.h"

#include <gtest/gtest.h>

#include <vector>

namespace qcm::platform::netif {
namespace {

// Every host has a loopback interface with 127.0.0.1/8.
TEST(InterfaceAddressesTest, ListsLoopbackWithItsMask) {
  StatusOr<std::vector<InterfaceAddress>> list = InterfaceAddresses();
  ASSERT_TRUE(list.ok()) << list.status().Text();
  bool found = false;
  for (const InterfaceAddress& a : *list) {
    ASSERT_TRUE(a.address.size() == 4 || a.address.size() == 16);
    ASSERT_TRUE(a.mask.empty() || a.mask.size() == a.address.size());
    if (a.address == std::vector<uint8_t>{127, 0, 0, 1}) {
      found = true;
      // A /8 prefix is eight one bits, so the first byte is 255 and the others 0.
      EXPECT_EQ(a.mask, (std::vector<uint8_t>{255, 0, 0, 0}));
      EXPECT_FALSE(a.interface.empty());
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qcm::platform::netif
