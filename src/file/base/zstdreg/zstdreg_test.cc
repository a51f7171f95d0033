/*
 * Checks the registered zstd reader end to end. ReadAll registers the hook, wraps the compressed
 * bytes in a StringReader and drains the decoder through a 1000-byte buffer. The tests vary how
 * finely the source splits its input and compare the text or the error that comes back.
 */
#include "file/base/zstdreg/zstdreg.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace qcm::file::base::zstdreg {
namespace {

// Serves a string in pieces of at most `step` bytes.
class StringReader final : public Reader {
 public:
  StringReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    // Once all is served the remainder is 0, which callers take as the end of the stream.
    size_t n = std::min({buf.size(), step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Compress(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3);
  out.resize(n);
  return out;
}

// Reads everything through the registered hook.
StatusOr<std::string> ReadAll(const std::string& compressed, size_t step) {
  RegisterZstdReg();
  StringReader src(compressed, step);
  ASSIGN_OR_RETURN(std::unique_ptr<ReadCloser> r, ZstdReaderHook()(&src));
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r->Read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  RETURN_IF_ERROR(r->Close());
  return out;
}

TEST(ZstdRegTest, DecodesFramesThroughHook) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  // Steps of 1 and 7 split frame headers across source reads; the last exceeds the whole input.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
    SCOPED_TRACE(step);
    StatusOr<std::string> one = ReadAll(Compress(text), step);
    ASSERT_TRUE(one.ok()) << one.status().Text();
    EXPECT_EQ(*one, text);
    // Two frames back to back: the end of the first must not end the stream.
    StatusOr<std::string> two = ReadAll(Compress("ab") + Compress("cd"), step);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, "abcd");
  }
  EXPECT_EQ(*ReadAll("", 10), "");
}

TEST(ZstdRegTest, CorruptAndTruncatedStreamsFail) {
  std::string z = Compress(std::string(10000, 'x') + "tail");
  // Without its last 3 bytes the frame never completes before the source returns 0.
  EXPECT_EQ(ReadAll(z.substr(0, z.size() - 3), 100).status().Text(),
            "zstd: unexpected end of stream");
  EXPECT_EQ(ReadAll("not zstd at all", 100).status().Text(),
            "zstd: Unknown frame descriptor");
}

}  // namespace
}  // namespace qcm::file::base::zstdreg
