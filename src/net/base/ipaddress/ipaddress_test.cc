/*
 * Checks parsing, text output, classification and the 32-bit conversion with small tables of
 * cases, where SCOPED_TRACE names the failing row. ParseIP also supplies input to the other tests,
 * so a parsing error can surface in them too.
 */
#include "net/base/ipaddress/ipaddress.h"

#include <gtest/gtest.h>

#include <optional>

namespace qcm::net::base::ipaddress {
namespace {

// Spells the mapped form out by hand, so the expected bytes do not come from the code under test.
IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(ToUint32Test, IPv4InBothFormsAndNonIPv4) {
  constexpr uint32_t kWant =
      192u * (1u << 24) + 168u * (1u << 16) + 1u * (1u << 8) + 2u;
  struct Case {
    const char* name;
    IP ip;
    uint32_t want;
    const char* error;  // null: no error
  };
  const Case cases[] = {
      {"4 bytes", {192, 168, 1, 2}, kWant, nullptr},
      {"mapped", Mapped(192, 168, 1, 2), kWant, nullptr},
      {"::1", *ParseIP("::1"), 0, "ipaddress.ToUint32: non-IPv4 address ::1"},
      {"empty", {}, 0, "ipaddress.ToUint32: non-IPv4 address <nil>"},
      {"5 bytes",
       {1, 2, 3, 4, 5},
       0,
       "ipaddress.ToUint32: non-IPv4 address ?0102030405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<uint32_t> got = ToUint32(c.ip);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.status().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.status().Text(), c.error);
    }
  }
}

TEST(ParseIPTest, FormsAndRejects) {
  EXPECT_EQ(ParseIP("10.1.2.3"), Mapped(10, 1, 2, 3));
  EXPECT_EQ(ParseIP("::ffff:10.1.2.3"), Mapped(10, 1, 2, 3));
  // In order: no text, three parts, five parts, a part above 255, a host name, a zone suffix and a
  // leading space.
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "300.1.2.3", "myhost",
                          "fe80::1%eth0", " 10.1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseIP(bad), std::nullopt);
  }
}

TEST(StringTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // fe80::abcd:0:0:0 has two runs of three zero groups and the first is shortened; in
  // fe80:0:0:abcd:0:0:0:0 the later run of four beats the earlier run of two.
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::abcd:0:0:0", "fe80::abcd:0:0:0"},
      {"fe80:0:0:abcd:0:0:0:0", "fe80:0:0:abcd::"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IP> ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(String(*ip), c.want);
  }
}

TEST(ClassifyTest, LoopbackAndGlobalUnicast) {
  struct Case {
    const char* ip;
    bool loopback;
    bool global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false}, {"127.255.0.9", true, false},
      {"::1", true, false},       {"0.0.0.0", false, false},
      {"::", false, false},       {"169.254.1.1", false, false},
      {"fe80::1", false, false},  {"224.0.0.1", false, false},
      {"ff02::1", false, false},  {"255.255.255.255", false, false},
      {"10.1.2.3", false, true},  {"2001:db8::1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    IP ip = *ParseIP(c.ip);
    EXPECT_EQ(IsLoopback(ip), c.loopback);
    EXPECT_EQ(IsGlobalUnicast(ip), c.global);
    // ParseIP yields 16 bytes, so the IPv4 rows are checked again here in 4-byte form and must
    // classify the same.
    if (std::optional<IP> v4 = To4(ip)) {
      EXPECT_EQ(IsLoopback(*v4), c.loopback);
      EXPECT_EQ(IsGlobalUnicast(*v4), c.global);
    }
  }
}

}  // namespace
}  // namespace qcm::net::base::ipaddress
