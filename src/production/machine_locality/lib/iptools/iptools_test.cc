/*
 * Compares encoded keys with expected bit strings, first for raw addresses, then for address and
 * mask pairs, and last for networks given as text. Text flattens a result into one string, so
 * successes and errors can sit in the same tables. The mapped rows matter most, because there the
 * mask counts 128 bits while the key holds only 32.
 */
#include "production/machine_locality/lib/iptools/iptools.h"

#include <gtest/gtest.h>

#include <string>

namespace qcm::production::machine_locality::lib::iptools {
namespace {

// Takes ints so that 0 and 255 can be written plainly; zero bytes are kept, where a C string
// literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

const std::string kV4 = Bytes({10, 1, 2, 3});
const std::string kMapped =
    Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3});
const std::string kMask8 = Bytes({255, 0, 0, 0});

std::string Text(const StatusOr<std::string>& s) {
  return s.ok() ? *s : "error: " + s.status().Text();
}

TEST(IptoolsTest, AddressKeys) {
  // After the '4' come 10, 1, 2 and 3 as eight bits each, 33 characters in all.
  EXPECT_EQ(Text(IPEncodedString(kV4)), "400001010000000010000001000000011");
  EXPECT_EQ(Text(IPEncodedString(kMapped)), Text(IPEncodedString(kV4)));
  const StatusOr<std::string> v6 = IPEncodedString(std::string(16, '\x80'));
  ASSERT_TRUE(v6.ok());
  // One version character plus 16 * 8 bits.
  EXPECT_EQ(v6->size(), 129u);
  // Each 80 byte is a one and seven zeros, so the tenth character is the top bit of the second
  // byte.
  EXPECT_EQ(v6->substr(0, 10), "6100000001");
  EXPECT_EQ(Text(IPEncodedString(Bytes({1, 2, 3, 4, 5}))),
            "error: generic::invalid_argument: invalid address");
}

TEST(IptoolsTest, NetworkKeys) {
  // Thirteen ff bytes make 104 ones, less 96 for the mapping, so that row equals 10/8. Eight ff
  // bytes give 64 - 96 = -32, an error. The mask ff 00 ff 00 has a gap and leaves only the version
  // character.
  struct Case {
    const char* name;
    IPNet net;
    const char* want;
  } cases[] = {
      {"10/8", {kV4, kMask8}, "400001010"},
      {"mapped address, IPv4 mask", {kMapped, kMask8}, "400001010"},
      {"non-contiguous mask", {kV4, Bytes({255, 0, 255, 0})}, "4"},
      {"mapped /104 counts IPv4 bits",
       {kMapped, std::string(13, '\xff') + std::string(3, '\0')},
       "400001010"},
      {"mapped /128",
       {kMapped, std::string(16, '\xff')},
       "400001010000000010000001000000011"},
      {"mapped /64 covers no IPv4 prefix",
       {kMapped, std::string(8, '\xff') + std::string(8, '\0')},
       "error: generic::invalid_argument: invalid address"},
      {"bad address",
       {Bytes({1, 2, 3}), kMask8},
       "error: generic::invalid_argument: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(IPNetEncodedString(c.net)), c.want);
  }
}

TEST(IptoolsTest, ParsedNetworks) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"10.0.0.0/8", "400001010"},
      {"10.1.2.3/0", "4"},
      {"::ffff:10.0.0.0/104", "400001010"},
      {"2001:db8::/16", "60010000000000001"},
      {"bad", "error: generic::invalid_argument: invalid address"},
      {"10.0.0.0", "error: generic::invalid_argument: invalid address"},
      {"10.0.0.0/33", "error: generic::invalid_argument: invalid address"},
      {"10.0.0.0/-1", "error: generic::invalid_argument: invalid address"},
      {"10.0.0.0/", "error: generic::invalid_argument: invalid address"},
      {"::ffff:10.0.0.0/95",
       "error: generic::invalid_argument: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(ParseIPNetToEncodedString(c.text)), c.want);
  }
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::iptools
