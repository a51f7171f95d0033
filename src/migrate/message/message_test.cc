/*
 * Checks byte for byte how messages are written out and how header text is normalised. The Raw
 * tests fill a top-level header and a body header, then compare the serialised result with a
 * literal. The message tests look up fields and show that the body's header is not consulted. The
 * text tests cover helpers the migrator relies on, such as ServiceValue for matching search hits
 * and EscapeBytes for quoting bytes in warnings.
 */
#include "migrate/message/message.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace qcm::migrate::message {
namespace {

struct Field {
  std::string name;
  std::string value;
};

// Fields go in through Add, in list order, so a name given twice stays twice; the duplicate cases
// depend on that.
Header Make(const std::vector<Field>& fields) {
  Header h;
  for (const Field& f : fields) h.Add(f.name, f.value);
  return h;
}

// Fields are ordered by canonical name: x-b becomes X-B, and '-' (0x2D) sorts before 'a' (0x61),
// so X-A and X-B precede Xa. The blank line is written even when there are no fields.
TEST(RawTest, Serialization) {
  struct Case {
    const char* name;
    std::vector<Field> top;
    std::vector<Field> body;
    std::string text;
    std::string want;
  } cases[] = {
      {"fields sorted by name whatever their source order",
       {{"Subject", "hi"}, {"Date", "Mon, 1 Jan 2024 00:00:00 +0000"}},
       {{"Content-Type", "text/plain"}},
       "body\r\n",
       "Content-Type: text/plain\r\nDate: Mon, 1 Jan 2024 00:00:00 "
       "+0000\r\nSubject: "
       "hi\r\n\r\nbody\r\n"},
      {"duplicates keep their relative order",
       {{"Received", "from b"}, {"X-A", "1"}, {"Received", "from a"}},
       {},
       "",
       "Received: from b\r\nReceived: from a\r\nX-A: 1\r\n\r\n"},
      {"a field in both headers is written twice, top-level first",
       {{"Content-Type", "multipart/mixed"}},
       {{"content-type", "text/plain"}, {"Content-Id", "<x>"}},
       "t",
       "Content-Id: <x>\r\nContent-Type: multipart/mixed\r\nContent-Type: "
       "text/plain\r\n\r\nt"},
      {"empty headers and text", {}, {}, "", "\r\n"},
      {"values are written as stored, folding and bytes intact",
       {{"Subject", "a\r\n b \xff"}, {"X-Empty", ""}},
       {},
       "\r\n\r\nx",
       "Subject: a\r\n b \xff\r\nX-Empty: \r\n\r\n\r\n\r\nx"},
      {"canonical names compare by bytes (upper case first)",
       {{"x-b", "1"}, {"Xa", "2"}},
       {{"X-a", "3"}},
       "",
       "X-A: 3\r\nX-B: 1\r\nXa: 2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.header = Make(c.top);
    m.body.header = Make(c.body);
    m.body.text = c.text;
    EXPECT_EQ(m.Raw(), c.want);
    // A body alone must serialise exactly like a message whose top-level header is empty.
    EXPECT_EQ(m.body.Raw(), Raw(Header(), m.body.header, c.text));
  }
}

TEST(RawTest, BodyRawOmitsTopLevelHeader) {
  Message m;
  m.header.Add("Subject", "secret subject");
  m.body.header.Add("Content-Type", "text/plain");
  m.body.text = "hello";
  EXPECT_EQ(m.body.Raw(), "Content-Type: text/plain\r\n\r\nhello");
}

// A missing id reads as an empty string, not an error; Migrate depends on this when it decides
// whether to derive one.
TEST(MessageTest, MessageIDIsCaseInsensitiveAndFirstValue) {
  Message m;
  EXPECT_EQ(m.MessageID(), "");
  m.header.Add("Message-ID", "<a@b>");
  m.header.Add("message-id", "<c@d>");
  EXPECT_EQ(m.MessageID(), "<a@b>");
  EXPECT_EQ(m.Get("MESSAGE-ID"), "<a@b>");
}

TEST(MessageTest, DateAndAddressListParseTopLevelFields) {
  Message m;
  EXPECT_TRUE(m.Date().status().Is(ErrHeaderNotPresent()));
  EXPECT_TRUE(m.AddressList("To").status().Is(ErrHeaderNotPresent()));
  m.header.Add("Date", "Mon, 2 Jan 2006 15:04:05 -0700");
  m.header.Add("To", "A <a@x.com>, b@y.com");
  m.body.header.Add("Cc", "c@z.com");  // a body field is not a message field
  StatusOr<util::mail::MailDate> d = m.Date();
  ASSERT_TRUE(d.ok());
  // 15:04:05 at -0700 is 22:04:05 UTC: the seconds are already in UTC, and the offset is kept
  // beside them.
  EXPECT_EQ(d->unix_seconds, 1136239445);
  EXPECT_EQ(d->offset_seconds, -7 * 3600);
  StatusOr<std::vector<util::mail::Address>> to = m.AddressList("to");
  ASSERT_TRUE(to.ok());
  ASSERT_EQ(to->size(), 2u);
  EXPECT_EQ((*to)[0].name, "A");
  EXPECT_EQ((*to)[1].address, "b@y.com");
  EXPECT_TRUE(m.AddressList("Cc").status().Is(ErrHeaderNotPresent()));
}

TEST(MessageTest, OrErrorCarriesOneOfMessageOrError) {
  Message m;
  m.header.Add("Message-Id", "<x>");
  OrError ok = m;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->MessageID(), "<x>");
  OrError bad = Status::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().Text(), "boom");
}

// A truncated but otherwise well-formed sequence becomes a single U+FFFD (EF BF BD), as E2 82 does
// at the end of a string. Bytes that cannot form such a prefix are replaced one by one, so the
// surrogate ED A0 80 gives three.
TEST(TextTest, ToValidUTF8ReplacesInvalidSequences) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii", "hello", "hello"},
      {"valid 2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"latin-1 byte", "Caf\xe9", "Caf\xef\xbf\xbd"},
      {"latin-1 byte before ascii", "\xe9t\xe9", "\xef\xbf\xbdt\xef\xbf\xbd"},
      {"truncated sequence at the end", "a\xe2\x82", "a\xef\xbf\xbd"},
      {"truncated sequence before ascii", "\xf0\x9f\x98z", "\xef\xbf\xbdz"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone continuation", "\x80", "\xef\xbf\xbd"},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
  }
}

// The service drops a value's leading blanks: values are compared with
// its answers without them, at either end, and 8-bit bytes as it shows them.
TEST(TextTest, ServiceValueDropsEdgeBlanksOnly) {
  // Blanks here are space, tab, CR and LF. A value made only of them comes out empty, which
  // Migrate treats as having no Message-ID.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "Alpha", "Alpha"},
      {"leading blank", " Alpha", "Alpha"},
      {"leading tab, CR and LF", "\t\r\n Alpha", "Alpha"},
      {"trailing blanks", "Alpha \t\r\n", "Alpha"},
      {"inner blanks and line end kept", " Al  pha\r\n beta ",
       "Al  pha\r\n beta"},
      {"blanks only", " \t\r\n ", ""},
      {"empty", "", ""},
      {"8-bit byte", " Caf\xe9 ", "Caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceValue(c.in), c.want);
  }
}

TEST(TextTest, EscapeBytesQuotesControlAndBinaryBytes) {
  // The length 20 is passed because the literal holds a NUL; without it the string would end after
  // 13 bytes. The invalid FF is escaped, while the valid pair C3 A9 passes through.
  EXPECT_EQ(EscapeBytes(std::string("a\tb\r\n\x01\x1b[31m\x7f\\\0\xff\xc3\xa9 ok", 20)),
            "a\\tb\\r\\n\\x01\\x1b[31m\\x7f\\\\\\x00\\xff\xc3\xa9 ok");
  EXPECT_EQ(EscapeBytes(""), "");
}

// CR, LF and NUL each become one space; the trailing tab stays. Raw writes values as stored, so a
// line break left in could start a new field, here Bcc.
TEST(TextTest, CleanFieldValueBlanksLineBreaksAndNUL) {
  EXPECT_EQ(CleanFieldValue(std::string("x\rBcc: y\nz\0!\t", 13)), "x Bcc: y z !\t");
}

}  // namespace
}  // namespace qcm::migrate::message
