/*
 * Checks address formatting and normalization with tables of inputs and expected results. The
 * first table covers quoting alone, the second the full path from a raw string, and the third the
 * same path starting from ParseAddress.
 */
#include "apps/security/cse/addrnorm/addrnorm.h"

#include <string>

#include "gtest/gtest.h"

namespace qcm::apps::security::cse::addrnorm {
namespace {

// Quotes already present in the input are ordinary characters here: they are escaped and wrapped
// in a new pair. The "in@quotes" row also shows that only the last "@" splits.
TEST(AddrNormTest, FormatAngleAddr) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a.b@x.com", "<a.b@x.com>"},
      {"john doe@x", "<\"john doe\"@x>"},
      {".a@x", "<\".a\"@x>"},
      {"a.@x", "<\"a.\"@x>"},
      {"a..b@x", "<\"a..b\"@x>"},
      {"a\"b\\c@x", "<\"a\\\"b\\\\c\"@x>"},
      {"a\x01\tb@x", "<\"a\tb\"@x>"},
      {"\xc3\xa4@x", "<\xc3\xa4@x>"},
      {"\"in@quotes\"@x", "<\"\\\"in@quotes\\\"\"@x>"},
      {"nodomain", "<nodomain@>"},
      {"", "<@>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatAngleAddr(c.in), c.want);
  }
}

// These rows show what the second step adds: lower case, blanks and quoting removed, non-ASCII
// domains in xn-- form, and address literals without brackets or the "IPv6:" tag.
TEST(AddrNormTest, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"John.Doe@Example.COM", "john.doe@example.com"},
      {"John Doe@Example.com",
       "johndoe@example.com"},  // quoted, then blanks go
      {"a\"B@x.com", "a\"b@x.com"},
      {"NoDomain", "nodomain"},
      {"user@b\xc3\xbc"
       "cher.de",
       "user@xn--bcher-kva.de"},
      {"user@[IPv6:::1]", "user@::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

TEST(AddrNormTest, NormalizeParsedAddressDropsDisplayName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"John Doe <John.Doe@Example.COM>", "john.doe@example.com"},
      {"\"Two Words\"@Example.com", "twowords@example.com"},
      {"=?utf-8?q?J=C3=B6rg?= <J@B\xc3\xbc" "cher.de>", "j@xn--bcher-kva.de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<util::mail::Address> a = util::mail::ParseAddress(c.in);
    // Must stop the test here, because *a below needs a parsed value.
    ASSERT_TRUE(a.ok()) << a.status().Text();
    EXPECT_EQ(Normalize(*a), c.want);
  }
}

}  // namespace
}  // namespace qcm::apps::security::cse::addrnorm
