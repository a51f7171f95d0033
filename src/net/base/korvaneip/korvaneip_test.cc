/*
 * Tests the classifier in two ways: against a hand-written list of addresses with known regions,
 * and by comparing the binary search with the linear scan. BoundaryAddresses supplies the
 * comparison with the places where an off-by-one would show, and the random test starts from the
 * same addresses. Further tests pin the shape of the built-in table, build a small table that
 * touches the top of the address space, and check that a malformed row ends the process.
 */
#include "net/base/korvaneip/korvaneip.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/base/ipaddress/ipaddress.h"

namespace qcm::net::base::korvaneip {
namespace {

namespace ipaddress = ::qcm::net::base::ipaddress;
using internal::lookup;
using internal::lookupSlow;
using internal::tableLookup;

// IPv4 text comes back in mapped form. If parsing fails, the expectation records it and 16 zero
// bytes let the caller carry on.
std::vector<uint8_t> IP16(const char* text) {
  std::optional<ipaddress::IP> ip = ipaddress::ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(ipaddress::IP(16));
}

// Pass IPv4 text only, as the result of To4 is dereferenced directly.
std::vector<uint8_t> IP4(const char* text) {
  return *ipaddress::To4(IP16(text));
}

TEST(LookupTest, Regions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    networkRegion want;
  };
  // Nested blocks are probed at their first and last addresses and just beyond, where the class
  // has to fall back to that of the enclosing row.
  const Case cases[] = {
      {"127.0.0.1 (4 bytes)", IP4("127.0.0.1"), regionLocal},
      {"127.0.0.1 (16 bytes)", IP16("127.0.0.1"), regionLocal},
      {"::1", IP16("::1"), regionLocal},
      {"10.1.2.3", IP4("10.1.2.3"), regionProduction},
      {"100.64.0.1", IP4("100.64.0.1"), regionCorporate},
      {"192.168.1.1", IP4("192.168.1.1"), regionCorporate},
      {"192.168.1.1 (16 bytes)", IP16("192.168.1.1"), regionCorporate},
      {"first of 172.16.0.0/12", IP4("172.16.0.0"), regionCorporate},
      {"in production sub-block", IP4("172.20.1.1"), regionProduction},
      {"last of production sub-block", IP4("172.20.255.255"), regionProduction},
      {"after production sub-block", IP4("172.21.0.0"), regionCorporate},
      {"in local sub-block", IP4("172.24.5.5"), regionLocal},
      {"after local sub-block", IP4("172.25.0.0"), regionCorporate},
      {"last of 172.16.0.0/12", IP4("172.31.255.255"), regionCorporate},
      {"after 172.31.255.255", IP4("172.32.0.0"), regionNone},
      {"after 172.31.255.255 (16 bytes)", IP16("172.32.0.0"), regionNone},
      {"6to4 image of 10/8", IP16("2002:0a00::1"), regionProduction},
      {"after the 6to4 image", IP16("2002:0b00::"), regionNone},
      {"corporate IPv6 block", IP16("2a0b:f0d0::1"), regionCorporate},
      {"unique-local block", IP16("fd4e:6b2c:91a0::1"), regionLocal},
      {"split block, seventh byte 0xBF", IP16("2a0b:f0e0:0:bf00::"),
       regionCorporate},
      {"split block, seventh byte 0xC0", IP16("2a0b:f0e0:0:c000::"),
       regionNone},
      {"split block, seventh byte 0", IP16("2620:10f:c000::1"),
       regionCorporate},
      {"::", IP16("::"), regionNone},
      {"0.0.0.0", IP4("0.0.0.0"), regionNone},
      {"192.0.2.1", IP4("192.0.2.1"), regionNone},
      {"2001:db8::1", IP16("2001:db8::1"), regionNone},
      {"255.255.255.255", IP4("255.255.255.255"), regionNone},
      {"ffff:...:ffff", IP16("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       regionNone},
      {"5 bytes", {10, 1, 2, 3, 4}, regionNone},
      {"empty", {}, regionNone},
  };
  // The lookups would build the table themselves; an explicit call also shows that registration
  // and lookup work together.
  RegisterKorvaneip();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(c.ip), c.want);
    EXPECT_EQ(IsKorvaneIP(c.ip), c.want != regionNone);
    EXPECT_EQ(IsCorporateIP(c.ip), c.want == regionCorporate);
  }
}

TEST(RangeTableTest, ShapeOfTheTable) {
  std::map<int, int> by_class;
  int v4 = 0;
  for (const RangeRow& r : RangeTable()) {
    ++by_class[r.region];
    // IPv6 text contains a colon in every form, so a row without one is IPv4.
    if (std::string(r.cidr).find(':') == std::string::npos) ++v4;
  }
  EXPECT_EQ(RangeTable().size(), 34u);
  EXPECT_EQ(v4, 13);
  EXPECT_EQ(by_class, (std::map<int, int>{{1, 22}, {2, 4}, {3, 4}, {4, 4}}));
  // 34 rows with a start and a following address each, plus ::, give 69 at most; neighbouring
  // blocks that share a point lower the number.
  EXPECT_LE(internal::TheRanges().points.size(), 69u);
  // Class-3 blocks are IPv6 of /48 or shorter, so the seventh byte is free.
  for (const internal::network& n : internal::Networks()) {
    if (n.region != regionCorporateSplit) continue;
    EXPECT_EQ(n.net.size(), 16u);
    // A row with prefix bits in this byte would clash with lookup, which uses the byte to split
    // the block.
    EXPECT_EQ(n.mask[6], 0);
  }
}

// The address one below `a` (16 bytes), or nullopt at ::.
std::optional<std::array<uint8_t, 16>> Below(std::array<uint8_t, 16> a) {
  for (int i = 15; i >= 0; --i) {
    // The test sees the value before the decrement: a nonzero byte absorbs the borrow, while a
    // zero becomes 0xff and passes it left. ::1:0 gives ::ffff, and :: runs out of bytes.
    if (a[i]-- != 0) return a;
  }
  return std::nullopt;
}

// Every boundary of every row, one below it and one above it, in 16-byte and
// (for IPv4-mapped points) 4-byte form.
std::vector<std::vector<uint8_t>> BoundaryAddresses() {
  std::vector<std::vector<uint8_t>> out;
  auto add = [&](const std::array<uint8_t, 16>& a) {
    std::vector<uint8_t> v(a.begin(), a.end());
    out.push_back(v);
    if (std::optional<ipaddress::IP> v4 = ipaddress::To4(v)) out.push_back(*v4);
  };
  for (const internal::netRange& p : internal::TheRanges().points) {
    std::array<uint8_t, 16> a{};
    // Reverses ipToUint64: the shift falls from 56 for the first byte to 0 for the eighth.
    for (int i = 0; i < 8; ++i) {
      a[i] = static_cast<uint8_t>(p.base1 >> (56 - 8 * i));
      a[8 + i] = static_cast<uint8_t>(p.base2 >> (56 - 8 * i));
    }
    add(a);
    if (std::optional<std::array<uint8_t, 16>> below = Below(a)) add(*below);
    std::array<uint8_t, 16> above = a;
    // The condition does the work, adding one and moving left only while a byte wraps to 0.
    for (int i = 15; i >= 0 && ++above[i] == 0; --i) {
    }
    add(above);
  }
  return out;
}

TEST(TableLookupTest, AgreesWithSlowScanAtEveryBoundary) {
  const std::vector<std::vector<uint8_t>> addrs = BoundaryAddresses();
  // Keeps the comparison from passing merely because the list came out empty or short.
  ASSERT_GT(addrs.size(), 200u);
  for (const std::vector<uint8_t>& ip : addrs) {
    SCOPED_TRACE(ipaddress::String(ip) + " in " + std::to_string(ip.size()) +
                 " bytes");
    // Both sides return the raw class, so split blocks compare as class 3 before lookup resolves
    // them.
    EXPECT_EQ(tableLookup(ip), lookupSlow(ip));
    EXPECT_NE(lookup(ip), regionCorporateSplit);
  }
}

TEST(TableLookupTest, AgreesWithSlowScanOnRandomAddresses) {
  // The fixed seed draws the same addresses on each run, which makes a failure repeatable.
  std::mt19937_64 rng(42);
  const std::vector<std::vector<uint8_t>> near = BoundaryAddresses();
  for (int i = 0; i < 20000; ++i) {
    // Fully random addresses would mostly miss the blocks. At least the first byte of a boundary
    // address survives, and sometimes all of it.
    std::vector<uint8_t> ip = near[rng() % near.size()];
    // Keep a boundary's prefix and randomise the rest.
    for (size_t j = 1 + rng() % ip.size(); j < ip.size(); ++j)
      ip[j] = static_cast<uint8_t>(rng());
    // Stops at the first mismatch instead of reporting up to 20000 of them.
    ASSERT_EQ(tableLookup(ip), lookupSlow(ip)) << ipaddress::String(ip);
    ASSERT_NE(lookup(ip), regionCorporateSplit);
  }
}

// ffff::/16 ends at the all-ones address, so adding one carries out of the first byte and no point
// follows. The IPv4 row ends at the top of the mapped stretch, yet still has a successor,
// ::1:0:0:0.
TEST(BuildRangesTest, NetworksAtTheTopHaveNoFollowingPoint) {
  const RangeRow rows[] = {{"ffff::/16", regionProduction},
                           {"255.255.255.0/24", regionLocal}};
  const internal::Ranges r = internal::buildRanges(rows);
  // ::, ::ffff:255.255.255.0, the address after ::ffff:255.255.255.255 and
  // ffff::; nothing after the top.
  ASSERT_EQ(r.points.size(), 4u);
  EXPECT_EQ(r.points.back().base1, 0xffff000000000000ULL);
  EXPECT_EQ(r.points.back().region, regionProduction);
  EXPECT_EQ(
      internal::afterNet(internal::newNetwork("ffff::/16", regionProduction)),
      std::nullopt);
  EXPECT_EQ(r.low4, 0u);
  EXPECT_EQ(r.high4, 2u);
}

TEST(NewNetworkDeathTest, BadRowIsFatal) {
  // This style runs the test binary afresh for the dying child instead of relying on a bare fork,
  // which matters if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::qcm::base::flag::SetOSArgs({"korvaneip_test"});
  ::qcm::base::log::RegisterLog();
  // In order: prefix too long for IPv4, no slash, three-part address, prefix too long for IPv6, a
  // sign and a trailing letter.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0/8", "::1/129",
                          "10.0.0.0/-1", "10.0.0.0/8x"}) {
    SCOPED_TRACE(bad);
    // The expected text is a regular expression, so the dots in a row match any character; an
    // entry with other special characters would need escaping.
    EXPECT_DEATH(
        internal::newNetwork(bad, regionProduction),
        std::string("korvaneip: error parsing network \"") + bad +
            "\": invalid CIDR address: " + bad);
  }
}

}  // namespace
}  // namespace qcm::net::base::korvaneip
