/*
 * Checks address parsing through tables of accepted and rejected inputs, then the single-address
 * entry point, then encoded-word decoding by itself. Rejected inputs are compared by their
 * complete error text, so the wording, and through it the branch that refused the input, is held
 * fixed too. A change to a message in the parser therefore needs a matching change here.
 */
#include "util/mail/address.h"

#include <gtest/gtest.h>

#include "util/mail/encoded_word.h"

namespace qcm::util::mail {
namespace {

// An empty want list still demands success: "Empty: ;" parses and yields no addresses, unlike
// blank input, which is an error.
TEST(ParseAddressListTest, Valid) {
  struct Case {
    const char* in;
    std::vector<Address> want;
  } cases[] = {
      {"a@b.com", {{"", "a@b.com"}}},
      {"  John Doe <John.Doe@Example.COM> ", {{"John Doe", "John.Doe@Example.COM"}}},
      {"\"Doe, John\" <j@x>", {{"Doe, John", "j@x"}}},
      {"j@x (John Doe)", {{"John Doe", "j@x"}}},
      {"<j@x>", {{"", "j@x"}}},
      {"\"john doe\"@x", {{"", "john doe@x"}}},
      {"\"a\\\"b\"@x", {{"", "a\"b@x"}}},
      {"a@[192.0.2.1]", {{"", "a@[192.0.2.1]"}}},
      {"a@[::1]", {{"", "a@[::1]"}}},
      {"a@b, c@d", {{"", "a@b"}, {"", "c@d"}}},
      {"a@b,, ,c@d,", {{"", "a@b"}, {"", "c@d"}}},
      {"a@b (x), c@d", {{"x", "a@b"}, {"", "c@d"}}},
      {"Team: a@b, c@d;, e@f", {{"", "a@b"}, {"", "c@d"}, {"", "e@f"}}},
      {"Empty: ;", {}},
      {"=?utf-8?q?J=C3=B6rg?= <j@x>", {{"Jörg", "j@x"}}},
      {"=?ISO-8859-1?B?SvZyZw==?= <j@x>", {{"Jörg", "j@x"}}},
      {"=?utf-8?q?a?= =?utf-8?q?b?= <j@x>", {{"ab", "j@x"}}},
      // A malformed encoded word is kept as written.
      {"=?utf-8?x?a?= <j@x>", {{"=?utf-8?x?a?=", "j@x"}}},
      // An unknown charset after a good word ends the phrase, not the address.
      {"Bob =?koi8-r?q?x?= <j@x>", {{"Bob", "j@x"}}},
      {"Jörg <jörg@bücher.de>", {{"Jörg", "jörg@bücher.de"}}},
      {"Mr. Smith <s@x>", {{"Mr. Smith", "s@x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<std::vector<Address>> got = ParseAddressList(c.in);
    // Stops the test before the result is dereferenced, and prints the parser's error text.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseAddressListTest, Invalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"john", "mail: missing '@' or angle-addr"},
      {"John Doe", "mail: no angle-addr"},
      {"a@b c@d", "mail: expected comma"},
      {"<a@b", "mail: unclosed angle-addr"},
      {"a.@b", "mail: missing '@' or angle-addr"},
      {"<a..b@c>", "mail: double dot in atom"},
      {"<.a@c>", "mail: leading dot in atom"},
      {"<a@c.>", "mail: trailing dot in atom"},
      {"<a>", "mail: missing @ in addr-spec"},
      {"<a@>", "mail: invalid string"},
      {"<a@", "mail: no domain in addr-spec"},
      {"<\"\"@x>", "mail: empty quoted-string in addr-spec"},
      {"\"unclosed <a@b>", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"<a@[1.2.3]>", "mail: invalid IP address in domain-literal: \"1.2.3\""},
      {"a@b (unclosed", "mail: misformatted parenthetical comment"},
      {"=?koi8-r?q?x?= <j@x>", "mail: missing word in phrase: charset not supported: \"koi8-r\""},
      {"j@x (=?koi8-r?q?x?=)", "charset not supported: \"koi8-r\""},
      {"A: B: c@d;;", "mail: missing '@' or angle-addr"},
      {"\xff@x", "mail: missing word in phrase: mail: invalid utf-8 in address: \"\\xff@x\""},
      {"G: a@b", "mail: expected comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<std::vector<Address>> got = ParseAddressList(c.in);
    ASSERT_FALSE(got.ok());
    // The text can come from the second attempt rather than the first. "a.@b" fails as an
    // addr-spec for its trailing dot, is read again as the phrase "a.", and is then reported as
    // missing an '@' or angle-addr.
    EXPECT_EQ(got.status().Text(), c.err);
  }
}

TEST(ParseAddressTest, ExactlyOne) {
  StatusOr<Address> a = ParseAddress("Owner <OWNER@Example.com>");
  ASSERT_TRUE(a.ok());
  // The address keeps its letter case, including the domain.
  EXPECT_EQ(*a, (Address{"Owner", "OWNER@Example.com"}));
  // The quoted leftover begins at the comma, because only blanks and comments are skipped after
  // the first address.
  EXPECT_EQ(ParseAddress("a@b, c@d").status().Text(), "mail: expected single address, got \", c@d\"");
  EXPECT_EQ(ParseAddress("G: ;").status().Text(), "mail: empty group");
  EXPECT_EQ(ParseAddress("G: a@b, c@d;").status().Text(), "mail: group with multiple addresses");
  // A group of one counts as a single address, and its name "G" is dropped.
  EXPECT_EQ(ParseAddress("G: a@b;")->address, "a@b");
}

TEST(EncodedWordTest, Decodes) {
  // In Q encoding an underscore stands for a space and =3D for the equals sign.
  EXPECT_EQ(*DecodeEncodedWord("=?UTF-8?Q?a_b=3Dc?="), "a b=c");
  // The base64 text is the single byte 0xFF, which is not ASCII and comes out as U+FFFD in UTF-8.
  EXPECT_EQ(*DecodeEncodedWord("=?us-ascii?B?/w==?="), "\xEF\xBF\xBD");
  EXPECT_EQ(*DecodeEncodedWord("=?utf-8?b?" "?="), "");
  EXPECT_FALSE(DecodeEncodedWord("=?utf-8?q?a?b?=").ok());
  EXPECT_FALSE(DecodeEncodedWord("=?utf-8?b?###?=").ok());
  Status s = DecodeEncodedWord("=?Big5?q?a?=").status();
  EXPECT_TRUE(IsUnsupportedCharset(s));
  // The charset is reported in lower case although the input wrote "Big5".
  EXPECT_EQ(s.Text(), "charset not supported: \"big5\"");
}

}  // namespace
}  // namespace qcm::util::mail
