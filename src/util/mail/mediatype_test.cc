/*
 * Drives the media type parser and formatter with literal strings. Each table row runs under a
 * trace naming its input, so a failing row can be told from its neighbours. Refused inputs are
 * matched on the full error text and formatted output on the full string, which pins parameter
 * order, quoting and escaping.
 */
#include "util/mail/mediatype.h"

#include <gtest/gtest.h>

namespace qcm::util::mail {
namespace {

using Params = std::map<std::string, std::string>;

// In the split value, the charset stands only in the first segment: E2 82 AC decodes to the euro
// sign and %20 to a blank, giving "€ x". A backslash in a quoted value stays before a letter but
// goes before a double quote.
TEST(ParseMediaTypeTest, Valid) {
  struct Case {
    const char* in;
    const char* type;
    Params params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {" Text/HTML ; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
      {"application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m",
       "application/pkcs7-mime",
       {{"name", "smime.p7m"}, {"smime-type", "enveloped-data"}}},
      {"attachment; filename=\"a b.txt\"", "attachment", {{"filename", "a b.txt"}}},
      {"text/plain;", "text/plain", {}},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}},
      {"a/b; f=\"C:\\dir\\x.txt\"", "a/b", {{"f", "C:\\dir\\x.txt"}}},
      {"a/b; f=\"q\\\"x\"", "a/b", {{"f", "q\"x"}}},
      {"a/b; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "a/b",
       {{"title", "This is ***fun***"}}},
      {"a/b; t*0=\"one \"; t*1=two", "a/b", {{"t", "one two"}}},
      {"a/b; t*0*=utf-8''%E2%82%AC; t*1*=%20x", "a/b", {{"t", "€ x"}}},
      // An unsupported charset drops the parameter, not the type.
      {"a/b; t*=koi8-r''%E2", "a/b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<MediaType> m = ParseMediaType(c.in);
    ASSERT_TRUE(m.ok()) << m.status().Text();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->params, c.params);
  }
}

// Names collide after lower-casing, so a=1 and A=2 are duplicates; the repeat is refused because
// the values differ.
TEST(ParseMediaTypeTest, Invalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "mime: no media type"},
      {"; a=b", "mime: no media type"},
      {"text plain", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/plain/x", "mime: unexpected content after media subtype"},
      {"text/plain; a", "mime: invalid media parameter"},
      {"text/plain; a=\"unclosed", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<MediaType> m = ParseMediaType(c.in);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().Text(), c.err);
  }
}

TEST(FormatMediaTypeTest, Forms) {
  // The map sorts its keys, so name comes out first although smime-type is listed first here.
  EXPECT_EQ(FormatMediaType("application/pkcs7-mime", {{"smime-type", "enveloped-data"}, {"name", "smime.p7m"}}),
            "application/pkcs7-mime; name=smime.p7m; smime-type=enveloped-data");
  EXPECT_EQ(FormatMediaType("Text/Plain", {{"charset", "utf-8"}}), "text/plain; charset=utf-8");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "a \"b\".txt"}}), "attachment; filename=\"a \\\"b\\\".txt\"");
  // The euro sign is three UTF-8 bytes, each escaped, while ".txt" stays readable.
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "€.txt"}}), "attachment; filename*=utf-8''%E2%82%AC.txt");
  EXPECT_EQ(FormatMediaType("bad type", {}), "");
}

}  // namespace
}  // namespace qcm::util::mail
