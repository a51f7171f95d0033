/*
 * Checks Encode and Decode against fixed strings in both padding forms, and that Decode refuses
 * malformed text.
 */
#include "util/base64url/base64url.h"

#include <gtest/gtest.h>

namespace qcm::util::base64url {
namespace {

TEST(Base64UrlTest, RoundTripsWithAndWithoutPadding) {
  struct {
    std::string in, bare, padded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    EXPECT_EQ(Encode(c.in), c.bare);
    EXPECT_EQ(Encode(c.in, true), c.padded);
    EXPECT_EQ(Decode(c.bare), c.in);
    EXPECT_EQ(Decode(c.padded), c.in);
  }
}

TEST(Base64UrlTest, RefusesOtherInput) {
  // "+" and "/" belong to the standard alphabet only; a lone "Z" carries six bits, too few for a
  // byte.
  for (const char* bad : {"Zg+", "Zm/v", "Z", "Zm9v!", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace qcm::util::base64url
