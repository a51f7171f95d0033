#include "util/mail/message.h"

#include <gtest/gtest.h>

namespace qcm::util::mail {
namespace {

TEST(ReadMessageTest, ParsesFieldsAndBody) {
  struct Case {
    const char* in;
    Header::Map want;
    const char* body;
  } cases[] = {
      {"Subject: hi\r\nfrom:  a@b\r\n\r\nbody\r\n", {{"From", {"a@b"}}, {"Subject", {"hi"}}}, "body\r\n"},
      // Folded lines join with one blank; leading white space of each
      // continuation goes, trailing blanks and tabs of every line go.
      {"Subject: a \r\n\t b\t\r\n  c\r\n\r\nx", {{"Subject", {"a b c"}}}, "x"},
      // A continuation that is blank adds a blank of its own.
      {"Subject: a\r\n   \r\nTo: b\r\n\r\n", {{"Subject", {"a "}}, {"To", {"b"}}}, ""},
      // Repeated fields keep their order; names become canonical.
      {"Received: 1\nRECEIVED: 2\nmessage-id: <m>\n\n", {{"Message-Id", {"<m>"}}, {"Received", {"1", "2"}}}, ""},
      // No empty line: the header runs to the end and the body is empty.
      {"To: x@y", {{"To", {"x@y"}}}, ""},
      // An empty name is dropped; an empty value is kept.
      {": orphan\nX-Empty:\n\nb", {{"X-Empty", {""}}}, "b"},
      // A CR that is not part of a line end stays in the value.
      {"Subject: a\rb\r\n\r\n", {{"Subject", {"a\rb"}}}, ""},
      // A body that starts with what looks like a field is body.
      {"A: 1\n\nB: 2\n", {{"A", {"1"}}}, "B: 2\n"},
      // An empty line alone is an empty header, not a failure.
      {"\nbody", {}, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<ParsedMessage> m = ReadMessage(c.in);
    ASSERT_TRUE(m.ok()) << m.status().Text();
    EXPECT_EQ(m->header.fields(), c.want);
    EXPECT_EQ(m->body, c.body);
  }
}

TEST(ReadMessageTest, RefusesMalformedHeaders) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "EOF"},
      {" Subject: x\n\n", "malformed initial line:  Subject: x"},
      {"\tx\n", "malformed initial line: \tx"},
      {"Subject: x\nno colon here\n\n", "malformed header line: no colon here"},
      // A blank-only continuation keeps the header open, so the body line
      // after it is read as a field.
      {"Subject: x\n \nbody\n", "malformed header line: body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<ParsedMessage> m = ReadMessage(c.in);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().Text(), c.err);
  }
}

TEST(ReadHeaderTest, IgnoresWhatFollows) {
  StatusOr<Header> h = ReadHeader("X-A: 1\r\n\r\nnot: a field\r\n");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->fields(), (Header::Map{{"X-A", {"1"}}}));
}

}  // namespace
}  // namespace qcm::util::mail
