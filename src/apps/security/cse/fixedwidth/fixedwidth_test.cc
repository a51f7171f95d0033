/*
 * Pins down line breaking and base64 output byte for byte, and holds the one-pass layout to the
 * streaming result. Expected text comes from literals, from a single EVP_EncodeBlock call cut into
 * lines, or from the streaming pair itself. A sink with a byte limit provides the error cases.
 */
#include "apps/security/cse/fixedwidth/fixedwidth.h"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace qcm::apps::security::cse::fixedwidth {
namespace {

// Accepts `limit` bytes in all, then fails every write.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  WriteResult Write(std::string_view p) override {
    // `got` never grows past the limit, so the subtraction cannot wrap. The part that fits is
    // kept, which makes this a short write with an error.
    const size_t n = std::min(p.size(), limit_ - got.size());
    got.append(p.substr(0, n));
    if (n < p.size()) return {n, Status::New("disk full")};
    return {n, Status()};
  }
  std::string got;

 private:
  size_t limit_;
};

TEST(WriterTest, BreaksBeforeTheByteThatOverrunsAndCountsBreaks) {
  struct Case {
    const char* name;
    int width;
    std::vector<std::string> calls;
    // The expected n of each call, breaks included: "abcdef" at width 4 counts 6 + 1 = 7.
    std::vector<size_t> counts;
    std::string out;
  };
  // In "cursor carries over", "ab" leaves room for one byte, so "cd" writes "c", a break and "d"
  // (3). That leaves room for two, so "efgh" writes "ef", a break and "gh" (5).
  const Case cases[] = {
      {"one call over a line", 4, {"abcdef"}, {7}, "abcd|ef"},
      {"exact line then more", 4, {"abcd", "ef"}, {4, 3}, "abcd|ef"},
      {"exact line ends without break", 4, {"abcd"}, {4}, "abcd"},
      {"empty call writes nothing",
       4,
       {"ab", "", "cd", ""},
       {2, 0, 2, 0},
       "abcd"},
      {"several lines in one call", 2, {"abcdefg"}, {10}, "ab|cd|ef|g"},
      {"cursor carries over", 3, {"ab", "cd", "efgh"}, {2, 3, 5}, "abc|def|gh"},
      {"width below one is one", 0, {"abc"}, {5}, "a|b|c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    StringSink sink(&out);
    Writer w = NewWriter(&sink, c.width, "|");
    for (size_t i = 0; i < c.calls.size(); ++i) {
      WriteResult r = w.Write(c.calls[i]);
      EXPECT_TRUE(r.error.ok());
      EXPECT_EQ(r.n, c.counts[i]) << "call " << i;
    }
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriterTest, SinkErrorEndsTheCallWithTheCountSoFar) {
  struct Case {
    // The limits stop the sink in the first line, inside the break and in the last line, so each
    // case leaves Write by a different error return.
    size_t limit;
    size_t n;
    std::string got;
  };
  // "abcdef" at width 4 with break "\r\n" is "abcd\r\nef".
  const Case cases[] = {{2, 2, "ab"}, {5, 5, "abcd\r"}, {7, 7, "abcd\r\ne"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FailingSink sink(c.limit);
    Writer w(&sink, 4, "\r\n");
    WriteResult r = w.Write("abcdef");
    EXPECT_EQ(r.error.Text(), "disk full");
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(sink.got, c.got);
  }
}

std::string Base64Lines(std::string_view data) {
  std::string out;
  StringSink sink(&out);
  Writer w(&sink, 76, "\r\n");
  Base64Encoder enc(&w);
  // The encoder counts input bytes, unlike the Writer, whose count includes breaks.
  EXPECT_EQ(enc.Write(data).n, data.size());
  EXPECT_TRUE(enc.Close().ok());
  return out;
}

TEST(Base64LayoutTest, FiftySevenBytesMakeOneLineFiftyEightTwo) {
  // 57 bytes are 19 groups, or 76 characters: exactly one line. Bits that are all ones give index
  // 63, which is '/'.
  const std::string b57(57, '\xff');
  const std::string l57 = Base64Lines(b57);
  EXPECT_EQ(l57, std::string(76, '/'));
  const std::string l58 = Base64Lines(std::string(58, '\xff'));
  // The 58th byte splits into 111111 and 110000, indices 63 and 48, hence "/w" and two padding
  // characters.
  EXPECT_EQ(l58, std::string(76, '/') + "\r\n" + "/w==");
  EXPECT_EQ(Base64Lines(""), "");
  EXPECT_EQ(Base64Lines("f"), "Zg==");
  EXPECT_EQ(Base64Lines("fo"), "Zm8=");
  EXPECT_EQ(Base64Lines("foo"), "Zm9v");
}

TEST(Base64LayoutTest, PiecewiseWritesGiveTheOneShotEncoding) {
  // A fixed seed keeps a failure reproducible.
  std::mt19937 rng(7);
  std::string data(200000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Room for the NUL that EVP_EncodeBlock appends; the resize to its result drops it again.
  std::string ref(4 * ((data.size() + 2) / 3) + 1, '\0');
  ref.resize(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size())));
  std::string want;
  for (size_t i = 0; i < ref.size(); i += 76) {
    if (i > 0) want += "\r\n";
    want += ref.substr(i, 76);
  }
  // Pieces of 1 and 2 bytes build groups across calls, 49153 is one byte more than the encoder's
  // chunk, and 200000 passes everything in one call that spans several chunks.
  for (size_t piece : {1, 2, 5, 76, 4097, 49153, 200000}) {
    SCOPED_TRACE(piece);
    std::string out;
    StringSink sink(&out);
    Writer w(&sink, 76, "\r\n");
    Base64Encoder enc(&w);
    for (size_t i = 0; i < data.size(); i += piece) {
      ASSERT_TRUE(
          enc.Write(std::string_view(data).substr(i, piece)).error.ok());
    }
    ASSERT_TRUE(enc.Close().ok());
    EXPECT_EQ(out, want);
  }
}

// The one-pass layout must give the streaming pair's bytes exactly, for every
// length around line and vector-step boundaries and for every index value.
TEST(Base64LayoutTest, OnePassLayoutGivesTheStreamingBytes) {
  struct Case {
    int width;
    const char* newline;
  };
  // The first four widths are multiples of 4 and take the direct path; 6 and 0 go through the
  // streaming fallback.
  const Case cases[] = {{76, "\r\n"}, {64, "\n"}, {8, "|"},
                        {4, "\r\n"},  {6, "|"},   {0, "|"}};
  std::mt19937 rng(11);
  std::string data(600, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i < 256 ? i : rng());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    for (size_t len = 0; len <= data.size(); ++len) {
      SCOPED_TRACE(len);
      const std::string_view in = std::string_view(data).substr(0, len);
      // Existing text in both strings shows that the one-pass function appends and does not
      // overwrite; its 6 bytes are subtracted from the size below.
      std::string want = "prefix";
      StringSink sink(&want);
      Writer w(&sink, c.width, c.newline);
      Base64Encoder enc(&w);
      ASSERT_TRUE(enc.Write(in).error.ok());
      ASSERT_TRUE(enc.Close().ok());
      std::string got = "prefix";
      AppendBase64Lines(in, c.width, c.newline, &got);
      ASSERT_EQ(got, want);
      EXPECT_EQ(Base64LinesSize(len, c.width, c.newline), got.size() - 6);
    }
  }
}

TEST(Base64LayoutTest, SinkErrorIsReturned) {
  FailingSink sink(3);
  Base64Encoder enc(&sink);
  // Six bytes make one write of 8 characters, which fails after 3.
  EXPECT_EQ(enc.Write("abcdef").error.Text(), "disk full");
  FailingSink sink2(3);
  Base64Encoder enc2(&sink2);
  // Two bytes only wait for their group, so the sink is not touched yet. Close then writes the 4
  // characters "YWI=" and meets the limit.
  EXPECT_TRUE(enc2.Write("ab").error.ok());
  EXPECT_EQ(enc2.Close().Text(), "disk full");
}

}  // namespace
}  // namespace qcm::apps::security::cse::fixedwidth
