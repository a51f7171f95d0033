/*
 * Checks DecompressRTF on good and damaged streams and DeEncapsulateRTF on HTML, plain text,
 * ordinary RTF and unbalanced braces. The tests walk tables of named cases, and SCOPED_TRACE puts
 * the case name into a failure message. Several damaged inputs are good streams with a few bytes
 * patched, so the expected message depends on which check in DecompressRTF runs first.
 */
#include "testing/fennick/common/archive/pst/rtf.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/pstwriter/ltp.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

namespace pw = ::qcm::testing::pstwriter;
using ::testing::HasSubstr;

// Builds the string one value at a time, since a plain literal would end at the first zero byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The published example stream: literals and dictionary references into the
// preloaded dictionary, ended by the end marker.
const std::string kExample =
    Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a,
           0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00,
           0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a,
           0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77,
           0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});

TEST(RTFTest, DecompressesValidStreams) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"references", kExample,
       "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
      {"literals", pw::CompressRTF("{\\rtf1 abcdefghijklmnop}"),
       "{\\rtf1 abcdefghijklmnop}"},
      {"empty", pw::CompressRTF(""), ""},
      {"stored",
       Bytes({18, 0, 0, 0, 6, 0, 0, 0, 'M', 'E', 'L', 'A', 0, 0, 0, 0}) +
           "{\\rtf}",
       "{\\rtf}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<std::string> out = DecompressRTF(c.in);
    ASSERT_TRUE(out.ok()) << out.status().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(RTFTest, RefusesDamagedStreams) {
  std::string flipped = kExample;
  // Byte 20 lies in the payload, behind the 16-byte header, so the header checks pass and the CRC
  // check fails.
  flipped[20] ^= 0x01;
  std::string big = kExample;
  big[7] = 0x7F;  // declares 2 GiB
  std::string cut = pw::CompressRTF("{\\rtf1 some text that is long enough}");
  cut[4] =
      static_cast<char>(cut[4] + 40);  // declares more than the stream holds
  // With the CRC field zeroed as well, the checksum is refused before the missing data can be
  // noticed, which is why this case expects the CRC message.
  cut.replace(12, 4, std::string(4, '\0'));
  struct Case {
    std::string name, in, error;
  } cases[] = {
      {"short header", "LZFu", "shorter than its 16-byte header"},
      {"crc", flipped, "CRC mismatch"},
      {"size over limit", big, "more than the limit"},
      {"truncated", kExample.substr(0, 30),
       "header declares 45 bytes, but 26 are stored"},
      {"type", kExample.substr(0, 8) + "ABCD" + kExample.substr(12),
       "unknown compression type"},
      {"ends early", cut, "CRC mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<std::string> out = DecompressRTF(c.in);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().Text(), HasSubstr(c.error));
  }
  // A stream whose CRC holds but whose data stops before the declared size.
  std::string shortened = pw::CompressRTF("{\\rtf1 abc}");
  // Byte 4 is the low byte of the declared size. The CRC covers the payload alone, so it still
  // matches, and expansion stops after the 11 characters of the original text.
  shortened[4] = 50;
  StatusOr<std::string> out = DecompressRTF(shortened);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().Text(),
              HasSubstr("stream ends after 11 of 50 bytes"));
}

TEST(RTFTest, DeEncapsulatesHTMLAndText) {
  struct Case {
    std::string name, rtf;
    RTFKind kind;
    std::string text;
  } cases[] = {
      {"html",
       "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss "
       "Arial;}}"
       "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <body>}\\htmlrtf {\\htmlrtf0 "
       "caf\\'e9 \\u8211?\\htmlrtf }\\htmlrtf0 {\\*\\htmltag0 \\par }"
       "{\\*\\mhtmltag84 <img src=\"cid:x\">}{\\*\\htmltag84 <img src=\"x\">}"
       "\\htmlrtf \\par bold in rtf only\\htmlrtf0 {\\*\\htmltag35 </body>}}",
       RTFKind::kHTML, "<html><body>café –\r\n<img src=\"x\"></body>"},
      {"text",
       "{\\rtf1\\ansi\\ansicpg1251\\fromtext \\deff0{\\fonttbl{\\f0 Courier;}}"
       "{\\*\\generator Exchange;}\\pard\\plain Hello \\'cf\\'f0\\'e8\\par "
       "line\\tab two}",
       RTFKind::kText, "Hello При\r\nline\ttwo"},
      {"rtf of its own", "{\\rtf1\\ansi Plain {\\b bold}\\par}", RTFKind::kRTF,
       ""},
      {"unbalanced", "{\\rtf1\\fromtext }}}} tail {{{", RTFKind::kText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTFBody body = DeEncapsulateRTF(c.rtf);
    EXPECT_EQ(body.kind, c.kind);
    EXPECT_EQ(body.text, c.text);
  }
}

}  // namespace
}  // namespace qcm::testing::fennick::common::archive::pst
