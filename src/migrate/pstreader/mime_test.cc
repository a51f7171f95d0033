/*
 * Pins the MIME writers to exact output bytes, so a change in line folding, escaping, field order
 * or delimiter layout fails here. The text encoders and header cleaners run through tables of
 * input and expected output, with rows placed on either side of a length limit. Multipart layout
 * is checked with a predictable boundary source, then with the default one to show that boundaries
 * differ between sources.
 */
#include "migrate/pstreader/mime.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/gofmt/format.h"

namespace qcm::migrate::pstreader {
namespace {

// The lambda is mutable, so the counter carries over between draws: after 30 bytes from 0 the next
// draw starts at 30. It wraps from 255 to 0.
BoundarySource Fixed(uint8_t start) {
  return [start](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) b = start++;
  };
}

// One column of the 76 is kept for the soft break's "=". An escape is not split: after 73
// characters "=3D" would end at column 76, so it moves to the next line, while after 72 it ends at
// 75 and stays.
TEST(QuotedPrintableTest, LinesBreaksAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a=b", "a=3Db"},
      {"café", "caf=C3=A9"},
      {"lf\nline", "lf\r\nline"},
      {"crlf\r\nline", "crlf\r\nline"},
      {"cr\rline", "cr\r\nline"},
      {"cr then escape\r=\n", "cr then escape\r\n=3D\r\n"},
      {"trailing \nblank\t", "trailing=20\r\nblank=09"},
      {std::string(76, 'x'), std::string(75, 'x') + "=\r\nx"},
      {std::string(73, 'x') + "=", std::string(73, 'x') + "=\r\n=3D"},
      {std::string(72, 'x') + "=", std::string(72, 'x') + "=3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuotedPrintable(c.in), c.want);
  }
}

// The wrapper "=?utf-8?q?" and "?=" takes 12 of the 75 characters, leaving 63. With 57 letters the
// 6 encoded characters of é just fit; with 62 they would need 68, so a new word starts.
TEST(QEncodeTest, PrintableStaysOtherwiseWords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my file.pdf", "my file.pdf"},
      {"tab\there", "tab\there"},
      {"Résumé.pdf", "=?utf-8?q?R=C3=A9sum=C3=A9.pdf?="},
      {"a b_c=d?é", "=?utf-8?q?a_b=5Fc=3Dd=3F=C3=A9?="},
      // 62 ASCII characters then é (6 encoded characters): the word splits
      // before the character, never inside it.
      {std::string(62, 'a') + "é",
       "=?utf-8?q?" + std::string(62, 'a') + "?= =?utf-8?q?=C3=A9?="},
      {std::string(57, 'a') + "é",
       "=?utf-8?q?" + std::string(57, 'a') + "=C3=A9?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QEncode(c.in), c.want);
  }
}

TEST(Base64LinesTest, FullLinesAndRest) {
  EXPECT_EQ(Base64Lines(""), "\r\n");
  std::string l57 = Base64Lines(std::string(57, 'a'));
  EXPECT_EQ(l57.size(), 78u);
  EXPECT_EQ(l57.substr(76), "\r\n");
  std::string l58 = Base64Lines(std::string(58, 'a'));
  // 57 bytes fill a line of 76 characters exactly; the 58th byte goes alone to a second line as
  // "YQ==".
  EXPECT_EQ(l58, l57.substr(0, 76) + "\r\n" + "YQ==\r\n");
}

TEST(MultipartTest, LayoutIsExact) {
  message::Body a, b;
  a.header.Set("Content-Type", "text/plain");
  a.text = "one\r\n";
  // Set in the reverse of the expected output order, which shows that part fields are written
  // sorted by name.
  b.header.Set("Content-Type", "text/html");
  b.header.Set("Content-Transfer-Encoding", "base64");
  b.text = "two\r\n";
  const message::Body parts[] = {a, b};
  message::Body m = MultipartBody(parts, "multipart/mixed", Fixed(0));
  std::string boundary;
  // 30 bytes from 0 give the 60 digits "000102...1d".
  for (int i = 0; i < 30; ++i) boundary += fmt::Sprintf("%02x", i);
  EXPECT_EQ(m.header.Get("Content-Type"),
            "multipart/mixed; boundary=" + boundary);
  EXPECT_FALSE(m.header.Has("Content-Transfer-Encoding"));
  // Each part's own final CRLF is kept, and another one precedes the next delimiter, hence the
  // empty line before each "--".
  EXPECT_EQ(m.text,
            "--" + boundary +
                "\r\nContent-Type: text/plain\r\n\r\none\r\n\r\n--" + boundary +
                "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: "
                "text/html\r\n\r\ntwo\r\n\r\n--" +
                boundary + "--\r\n");
  message::Body again =
      MultipartBody(parts, "multipart/mixed", DefaultBoundarySource());
  message::Body again2 =
      MultipartBody(parts, "multipart/mixed", DefaultBoundarySource());
  EXPECT_NE(again.header.Get("Content-Type"),
            again2.header.Get("Content-Type"));
}

TEST(PrintableContentTest, FieldsAndFinalBreak) {
  message::Body b = PrintableContent("text/html", "<p>hi</p>");
  EXPECT_EQ(b.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(b.header.Get("Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(b.text, "<p>hi</p>\r\n");
}

// Archive strings must not be able to end a header field or start another.
TEST(FieldSafetyTest, OutsideStringsStayInsideTheirField) {
  // The explicit length keeps the NUL and the "z" after it in the string. CR, LF and NUL each
  // become one blank, so the length stays 13.
  EXPECT_EQ(CleanFieldValue(std::string("a\r\nBcc: x@y\0z", 13)),
            "a  Bcc: x@y z");
  // Cleaning turns the line break into blanks, but the leftover text no longer reads as a media
  // type, so the whole value is replaced.
  struct Case {
    std::string stored, want;
  } types[] = {
      {"application/pdf", "application/pdf"},
      {"text/plain; charset=us-ascii", "text/plain; charset=us-ascii"},
      {"", "application/octet-stream"},
      {"pdf", "application/octet-stream"},
      {"text/plain\r\nBcc: evil@example.com", "application/octet-stream"},
      {"image/png; name=\"a", "application/octet-stream"},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(SafeMediaType(c.stored), c.want);
  }
  // Quoting is decided after cleaning and encoding: a line break has become blanks and needs no
  // quotes, while a semicolon survives inside an encoded word and does.
  struct Name {
    std::string name, want;
  } names[] = {
      {"my file.pdf", "attachment; filename=my file.pdf"},
      {"Résumé.pdf", "attachment; filename==?utf-8?q?R=C3=A9sum=C3=A9.pdf?="},
      {"a;b.txt", "attachment; filename=\"a;b.txt\""},
      {"q\"uote\\.txt", "attachment; filename=\"q\\\"uote\\\\.txt\""},
      {"tab\t.txt", "attachment; filename=\"tab\t.txt\""},
      {"x\r\nContent-Type: text/html",
       "attachment; filename=x  Content-Type: text/html"},
      {"é;x", "attachment; filename=\"=?utf-8?q?=C3=A9;x?=\""},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(AttachmentDisposition(n.name), n.want);
  }
}

}  // namespace
}  // namespace qcm::migrate::pstreader
