#include "net/rpc/framing_codec.h"

#include <brotli/encode.h>
#include <snappy.h>
#include <zstd.h>

#include <memory>
#include <random>
#include <string>

#include "base/flag/flag.h"
#include "gtest/gtest.h"
#include "net/rpc/flags.h"
#include "net/rpc/zstdframes_testutil.h"

namespace qcm::net::rpc {
namespace {

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string text(size_t n) {
  std::string s;
  while (s.size() < n)
    s += "the quick brown fox jumps over the lazy dog 0123456789 ";
  s.resize(n);
  return s;
}

TEST(CodecTest, RoundTripsEveryWrittenFormat) {
  const std::string payloads[] = {"", "x", text(1024), randomBytes(1 << 20, 7)};
  for (int format : {kFormatSnappy, kFormatBrotli, kFormatZstd}) {
    for (const std::string& p : payloads) {
      SCOPED_TRACE(::testing::Message()
                   << "format " << format << " len " << p.size());
      std::string z = "prefix";
      ASSERT_TRUE(compressPayload(format, p, z).ok());
      ASSERT_EQ(z.substr(0, 6), "prefix");  // appends
      std::string out;
      Status s = decompressPayload(format, std::string_view(z).substr(6),
                                   kMaxMessageLength, out);
      ASSERT_TRUE(s.ok()) << s.Text();
      EXPECT_EQ(out, p);
    }
  }
}

TEST(CodecTest, ZstdStepsMapOntoIncreasingLevels) {
  const int want[] = {0, 1, 3, 7, 11, 0};
  for (int step = 0; step <= 5; ++step) {
    EXPECT_EQ(zstdLevelForStep(step), want[step]) << step;
  }
}

TEST(CodecTest, ZstdSettingsOutsideTheirRangesEndTheBuild) {
  RegisterRpc();
  struct Case {
    const char* level;
    const char* window;
    const char* err;  // empty: accepted
  } cases[] = {
      {"1", "10", ""},
      {"4", "29", ""},
      {"0", "18", "rpc: zstd compression level 0 outside 1..4"},
      {"5", "18", "rpc: zstd compression level 5 outside 1..4"},
      {"3", "9", "rpc: zstd compression window 9 outside 10..29"},
      {"3", "30", "rpc: zstd compression window 30 outside 10..29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.window);
    ASSERT_TRUE(
        base::flag::Set("rpc_experimental_zstd_compression_level", c.level)
            .ok());
    ASSERT_TRUE(
        base::flag::Set("rpc_experimental_zstd_compression_window", c.window)
            .ok());
    std::string z;
    Status s = compressPayload(kFormatZstd, text(5000), z);
    if (*c.err == '\0') {
      ASSERT_TRUE(s.ok()) << s.Text();
      std::string out;
      ASSERT_TRUE(
          decompressPayload(kFormatZstd, z, kMaxMessageLength, out).ok());
      EXPECT_EQ(out, text(5000));
    } else {
      EXPECT_EQ(s.Text(), c.err);
    }
  }
  ASSERT_TRUE(
      base::flag::Set("rpc_experimental_zstd_compression_level", "3").ok());
  ASSERT_TRUE(
      base::flag::Set("rpc_experimental_zstd_compression_window", "18").ok());
}

// Inputs that expand far beyond a small cap, or claim to.
std::string snappyClaiming(uint64_t n) {
  std::string s;
  while (n >= 0x80) {
    s.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  s.push_back(static_cast<char>(n));
  return s + "\x00\x01\x02";
}

std::string zstdOf(const std::string& p) {
  std::string z(ZSTD_compressBound(p.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), p.data(), p.size(), 19));
  return z;
}

std::string brotliOf(const std::string& p) {
  size_t n = BrotliEncoderMaxCompressedSize(p.size());
  std::string z(n, '\0');
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, p.size(),
                        reinterpret_cast<const uint8_t*>(p.data()), &n,
                        reinterpret_cast<uint8_t*>(z.data()));
  z.resize(n);
  return z;
}

std::string snappyOf(const std::string& p) {
  std::string z;
  snappy::Compress(p.data(), p.size(), &z);
  return z;
}

// The refusal of an output over a 1 MiB cap.
constexpr char kOverTheCap[] =
    "RPC::CLIENT ERROR (payload size > requested max limit): rpc: "
    "decompressed payload larger than the limit of 1048576 bytes";

TEST(CodecTest, BombsAndGarbageFailWithinTheCap) {
  constexpr int64_t kCap = 1 << 20;
  const std::string zeros(16 << 20, '\0');  // 16 times the cap
  const std::string zst = zstdOf(zeros);
  const std::string bro = brotliOf(zeros);
  struct Case {
    const char* name;
    int format;
    std::string in;
    std::string err;
  } cases[] = {
      {"snappy claims 4 GiB", kFormatSnappy, snappyClaiming(1ull << 32),
       "snappy: corrupt input"},
      {"snappy valid, above cap", kFormatSnappy, snappyOf(zeros), kOverTheCap},
      {"snappy garbage", kFormatSnappy, "\xff\xff\xff\xff\xff\xff",
       "snappy: corrupt input"},
      {"brotli bomb", kFormatBrotli, bro, kOverTheCap},
      {"brotli garbage", kFormatBrotli, "\xff\xfe\xfd\xfc garbage",
       "brotli: corrupt input"},
      {"brotli truncated", kFormatBrotli,
       brotliOf(randomBytes(5000, 1)).substr(0, 100),
       "brotli: truncated input"},
      {"zstd bomb", kFormatZstd, zst, kOverTheCap},
      {"zstd garbage", kFormatZstd, "not a zstd frame at all",
       "zstd: Unknown frame descriptor"},
      {"zstd truncated", kFormatZstd,
       zstdOf(randomBytes(5000, 2)).substr(0, 100),
       "zstd: unexpected end of stream"},
      {"stroudel claims 2^31-1", kFormatStroudel,
       std::string("\x04\xff\xff\xff\x7f", 5), kOverTheCap},
      {"stroudel garbage", kFormatStroudel, "\x09", "stroudel: corrupt input"},
      {"unknown format", 9, "abc", "rpc: cannot decompress payload format 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    decompressCharge charge;
    Status s = decompressPayload(c.format, c.in, kCap, out, &charge);
    EXPECT_EQ(s.Text(), c.err);
    EXPECT_EQ(payloadRefused(s), c.err == kOverTheCap);
    // Nothing past the cap was ever allocated, and a failure keeps no
    // charge.
    EXPECT_LE(out.capacity(), static_cast<size_t>(kCap));
    EXPECT_EQ(charge.bytes(), 0);
  }
  EXPECT_EQ(decompressionHeld(), 0);
}

// A bomb is refused before its output is allocated, whatever size its
// header states; a payload whose header states a wrong size is still
// decoded, and kept (and charged) at its real size.
TEST(CodecTest, StatedSizeNeverLetsOutputPassTheCap) {
  constexpr int64_t kCap = 1 << 20;
  const std::string zeros(64 << 20, '\0');
  const std::string p = text(300000);
  const int64_t n = static_cast<int64_t>(p.size());
  struct Case {
    const char* name;
    bool bomb;
    int64_t stated;
  } cases[] = {
      {"bomb, no stated size", true, -1},
      {"bomb stating a small size", true, 1000},
      {"bomb stating the cap", true, kCap},
      {"bomb stating its size", true, static_cast<int64_t>(zeros.size())},
      {"payload stating its size", false, n},
      {"payload stating less", false, n / 2},
      {"payload stating more", false, n + 5000},
      {"payload stating nothing", false, -1},
  };
  for (int format : {kFormatBrotli, kFormatZstd}) {
    std::string bomb, z;
    ASSERT_TRUE(compressPayload(format, zeros, bomb).ok());
    ASSERT_TRUE(compressPayload(format, p, z).ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", format " << format);
      std::string out;
      decompressCharge charge;
      Status s = decompressPayload(format, c.bomb ? bomb : z, kCap, out,
                                   &charge, c.stated);
      if (c.bomb) {
        EXPECT_EQ(s.Text(), kOverTheCap);
        EXPECT_LE(out.capacity(), static_cast<size_t>(kCap));
        EXPECT_EQ(charge.bytes(), 0);
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.Text();
      EXPECT_EQ(out, p);
      // Whatever was stated, the output holds and is charged for the
      // payload's real size.
      EXPECT_EQ(out.capacity(), p.size());
      EXPECT_EQ(charge.bytes(), n);
    }
  }
  EXPECT_EQ(decompressionHeld(), 0);
}

// Decompressed bytes held anywhere in the process count against one
// budget: a payload that would pass it is refused with a temporary status
// until the bytes held before are let go.
TEST(CodecTest, HeldPayloadsShareTheProcessBudget) {
  const std::string p = text(200000);
  setDecompressionBudget(300000);
  struct restore {
    ~restore() { setDecompressionBudget(kDefaultDecompressionBudget); }
  } restoreBudget;
  for (int format : {kFormatSnappy, kFormatBrotli, kFormatZstd}) {
    SCOPED_TRACE(format);
    std::string z;
    ASSERT_TRUE(compressPayload(format, p, z).ok());
    std::string first, second;
    decompressCharge held;
    ASSERT_TRUE(
        decompressPayload(format, z, kMaxMessageLength, first, &held).ok());
    decompressCharge refused;
    Status s =
        decompressPayload(format, z, kMaxMessageLength, second, &refused);
    EXPECT_EQ(s.Text(),
              "RPC::SERVER_ERROR (EarlyRejectedError): rpc: decompressed "
              "payloads held by this process would pass the limit of 300000 "
              "bytes");
    EXPECT_TRUE(payloadRefused(s));
    EXPECT_EQ(refused.bytes(), 0);
    // Without a charge nothing is counted.
    ASSERT_TRUE(decompressPayload(format, z, kMaxMessageLength, second).ok());
    held.release();
    decompressCharge again;
    ASSERT_TRUE(
        decompressPayload(format, z, kMaxMessageLength, second, &again).ok());
    EXPECT_EQ(second, p);
    EXPECT_EQ(decompressionHeld(), again.bytes());
  }
  EXPECT_EQ(decompressionHeld(), 0);
}

TEST(CodecTest, OutputOfExactlyTheCapIsAccepted) {
  const std::string p = text(100000);
  for (int format : {kFormatSnappy, kFormatBrotli, kFormatZstd}) {
    SCOPED_TRACE(format);
    std::string z;
    ASSERT_TRUE(compressPayload(format, p, z).ok());
    std::string out;
    EXPECT_TRUE(decompressPayload(format, z, p.size(), out).ok());
    EXPECT_EQ(out.size(), p.size());
    EXPECT_FALSE(decompressPayload(format, z, p.size() - 1, out).ok());
  }
}

// The refusal of an output over the default cap of 64 MiB.
constexpr char kOverTheDefaultCap[] =
    "RPC::CLIENT ERROR (payload size > requested max limit): rpc: "
    "decompressed payload larger than the limit of 67108864 bytes";

// Every frame of a zstd payload, not only the first, has its decoder
// window bounded by the cap and charged while it is decoded: a skippable
// or small first frame hides no large window behind it.
TEST(CodecTest, EveryZstdFramesWindowIsBoundedAndCharged) {
  using namespace zstdframes;
  const std::string p = text(1000);
  const std::string head = p.substr(0, 100), rest = p.substr(100);
  const std::string overBudget =
      "RPC::SERVER_ERROR (EarlyRejectedError): rpc: decompressed payloads "
      "held by this process would pass the limit of 4194304 bytes";
  struct Case {
    const char* name;
    std::string in;
    int64_t budget;
    std::string err;  // empty: decoded
  } cases[] = {
      {"skippable, then a 128 MiB window", zstdSkippable(16) + zstdFrame(p, 27),
       kDefaultDecompressionBudget, kOverTheDefaultCap},
      {"small frame, then a 128 MiB window",
       zstdSmallFrame(head) + zstdFrame(rest, 27), kDefaultDecompressionBudget,
       kOverTheDefaultCap},
      {"skippable, then an 8 MiB window past the budget",
       zstdSkippable(16) + zstdFrame(p, 23), 4 << 20, overBudget},
      {"small frame, then an 8 MiB window past the budget",
       zstdSmallFrame(head) + zstdFrame(rest, 23), 4 << 20, overBudget},
      {"skippable, then an 8 MiB window", zstdSkippable(16) + zstdFrame(p, 23),
       kDefaultDecompressionBudget, ""},
      {"small frame, then an 8 MiB window",
       zstdSmallFrame(head) + zstdFrame(rest, 23), kDefaultDecompressionBudget,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDecompressionBudget(c.budget);
    std::string out;
    decompressCharge charge;
    Status s = decompressPayload(kFormatZstd, c.in, kDefaultMaxDecompressedSize,
                                 out, &charge);
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << s.Text();
      EXPECT_EQ(out, p);
      EXPECT_EQ(charge.bytes(), static_cast<int64_t>(out.capacity()));
    } else {
      EXPECT_EQ(s.Text(), c.err);
      EXPECT_TRUE(payloadRefused(s));
      EXPECT_EQ(charge.bytes(), 0);
    }
  }
  setDecompressionBudget(kDefaultDecompressionBudget);
  EXPECT_EQ(decompressionHeld(), 0);
}

// A connection's account may pass its quarter of the budget only while a
// quarter stays free for the others: a peer alone may use the budget, and
// one that holds much cannot take the others' last share. What a holder
// forces is counted everywhere without refusal.
TEST(CodecTest, AnAccountPastItsShareLeavesAShareForTheOthers) {
  setDecompressionBudget(400000);
  struct restore {
    ~restore() { setDecompressionBudget(kDefaultDecompressionBudget); }
  } restoreBudget;
  auto mine = std::make_shared<decompressAccount>();
  auto other = std::make_shared<decompressAccount>();
  decompressCharge first(mine);
  ASSERT_TRUE(first.add(250000).ok());  // alone: past its share of 100000
  decompressCharge second(mine);
  EXPECT_TRUE(second.add(50000).ok());  // 300000 leaves 100000 free
  decompressCharge third(mine);
  EXPECT_EQ(third.add(1).Text(),
            "RPC::SERVER_ERROR (EarlyRejectedError): rpc: decompressed "
            "payloads held by this process would pass the limit of 100000 "
            "bytes");
  // The others' last share is theirs; the budget itself ends it.
  decompressCharge elsewhere(other);
  EXPECT_TRUE(elsewhere.add(100000).ok());
  decompressCharge more(other);
  EXPECT_EQ(more.add(1).Text(),
            "RPC::SERVER_ERROR (EarlyRejectedError): rpc: decompressed "
            "payloads held by this process would pass the limit of 400000 "
            "bytes");
  EXPECT_EQ(mine->held(), 300000);
  EXPECT_EQ(decompressionHeld(), 400000);
  // Forced bytes pass every limit, and count against later admissions.
  third.force(20000);
  EXPECT_EQ(mine->held(), 320000);
  EXPECT_EQ(decompressionHeld(), 420000);
  // Shrinking gives back to both; growing is admitted again.
  ASSERT_TRUE(first.resize(10000).ok());
  EXPECT_EQ(mine->held(), 80000);
  EXPECT_TRUE(more.add(1).ok());
  EXPECT_FALSE(first.resize(260001).ok());
  EXPECT_EQ(first.bytes(), 10000);
  third.force(0);
  for (decompressCharge* c : {&first, &second, &third, &elsewhere, &more})
    c->release();
  EXPECT_EQ(mine->held(), 0);
  EXPECT_EQ(decompressionHeld(), 0);
}

}  // namespace
}  // namespace qcm::net::rpc
