/*
 * Tests the decoder with streams assembled by a small encoder kept here. BitWriter packs commands
 * and literals into words, the Put helpers write one command or literal each, and Cat joins the
 * pieces in stream order: size header, then per block the command count, command words, mask,
 * optional alphabet, and literals. The valid streams are compared with text built independently of
 * the decoder; each corrupt one is meant to carry a single defect, so that a specific check
 * rejects it.
 */
#include "util/compression/stroudel/stroudel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qcm::util::compression::stroudel {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes bits most significant first into 64-bit little-endian words.
class BitWriter {
 public:
  // Takes the low n bits of value. A field may straddle two words, because the flush happens per
  // bit and not per call.
  void Put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = cur_ << 1 | (value >> i & 1);
      if (++bits_ == 64) Flush();
    }
  }
  // The words written, the last one padded with zero bits; at least one.
  Bytes Finish() {
    if (bits_ > 0 || out_.empty()) {
      cur_ <<= 64 - bits_;
      Flush();
    }
    return out_;
  }

 private:
  void Flush() {
    for (int i = 0; i < 8; ++i)
      out_.push_back(static_cast<uint8_t>(cur_ >> (8 * i)));
    cur_ = 0;
    bits_ = 0;
  }
  uint64_t cur_ = 0;
  int bits_ = 0;
  Bytes out_;
};

// Writes a run of 1 to 65536 literals. Up to 53, len - 1 fits the 8-bit command itself; its top
// three bits are then 0 or 1, which tells the decoder that this is no copy.
void PutLiteralRun(BitWriter& w, uint32_t len) {
  if (len <= 53) {
    w.Put((len - 1) >> 5, 3);
    w.Put((len - 1) & 31, 5);
    return;
  }
  // Longer runs store the width of len - 1 as command value 53 to 63. A run of 54 gives nb = 6 and
  // b = 53, followed by 53 in 6 bits; 65536 gives nb = 16 and b = 63, the last value before the
  // copy codes.
  int nb = 6;
  while ((uint64_t{1} << nb) < len) ++nb;  // len - 1 fits in nb bits
  const uint32_t b = static_cast<uint32_t>(nb) + 47;
  w.Put(b >> 5, 3);
  w.Put(b & 31, 5);
  w.Put(len - 1, nb);
}

// The tables mirror the decoder's kCopies and must change with it. The caller picks a code from 2
// to 7 whose ranges hold both numbers: code 2 takes lengths 4 to 7 and offsets 1 to 1024.
void PutCopy(BitWriter& w, int code, uint32_t len, uint32_t offset) {
  static const int kLenBits[8] = {0, 0, 2, 2, 2, 3, 3, 6};
  static const uint32_t kLenBase[8] = {0, 0, 4, 4, 4, 8, 8, 4};
  static const int kOffBits[8] = {0, 0, 10, 13, 16, 10, 16, 16};
  w.Put(static_cast<uint64_t>(code), 3);
  w.Put(len - kLenBase[code], kLenBits[code]);
  w.Put(offset - 1, kOffBits[code]);
}

// The alphabet used by the entropy-coded test blocks: the values 64..159,
// 64..95 short and 96..159 long.
const Bytes kMask = {0x00, 0xff, 0xf0, 0x00};  // groups 8 to 19
Bytes Alphabet() {
  Bytes b(12, 0xff);  // bitmaps: every value of the 12 groups
  for (int i = 0; i < 4; ++i) b.push_back(0xff);  // class bits: 32 short
  for (int i = 0; i < 8; ++i) b.push_back(0x00);  // then 64 long
  return b;
}

// Picks the shortest code under the Alphabet() tables: 'P' (80) is short code 16 in 6 bits, 'a'
// (97) is 32 then 1 in 8 bits, and 0xff is 63 then 15 in 10 bits. The last form can express any
// byte, so it needs no table.
void PutLiteralByte(BitWriter& w, uint8_t x) {
  if (x >= 64 && x < 96) {
    w.Put(x - 64u, 6);
  } else if (x >= 96 && x < 160) {
    const uint32_t i = x - 96u;
    w.Put(32 + i / 4, 6);
    w.Put(i % 4, 2);
  } else {
    w.Put(48 + x / 16u, 6);
    w.Put(x % 16u, 4);
  }
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses the full four size bytes whatever the value, which the format allows.
Bytes Header(uint32_t size) {
  return {4, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
}

Bytes Count(uint16_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Trims the result to the bytes reported as produced, so a failed call returns the partial output.
std::string Decode(const Bytes& in, size_t out_size, Status* err) {
  std::string out(out_size, '\0');
  DecompressResult r = Decompress(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()),
      in);
  *err = r.err;
  out.resize(r.n);
  return out;
}

TEST(StroudelTest, SizeHeader) {
  EXPECT_EQ(*DecompressedSize(Bytes{0}), 0u);
  EXPECT_EQ(*DecompressedSize(Bytes{1, 5}), 5u);
  EXPECT_EQ(*DecompressedSize(Bytes{4, 0xff, 0xff, 0xff, 0x7f}), 0x7fffffffu);
  // The second five-byte size is complete, so only its length byte is at fault; the last input
  // encodes exactly 2^31, one above the largest legal size.
  for (const Bytes& bad : {Bytes{}, Bytes{5}, Bytes{5, 0, 0, 0, 0, 0},
                           Bytes{2, 1}, Bytes{4, 0, 0, 0, 0x80}}) {
    SCOPED_TRACE(bad.size());
    EXPECT_TRUE(DecompressedSize(bad).status().Is(ErrCorrupt()));
  }
  Status err;
  EXPECT_EQ(Decode(Bytes{0}, 0, &err), "");
  EXPECT_TRUE(err.ok());
  Decode(Bytes{1, 5}, 4, &err);
  EXPECT_EQ(err.Text(),
            "stroudel: too little space to decompress: want 5 have 4");
}

TEST(StroudelTest, ValidStreams) {
  BitWriter one_run;
  PutLiteralRun(one_run, 3);
  // The command word is spelled out by hand to pin the bit order: a run of 3 is the byte 2 at the
  // top of the word, hence last in little-endian order.
  const Bytes raw_abc = Cat(
      {{1, 3}, Count(1), {0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0}, Str("abc")});
  EXPECT_EQ(Cat({{1, 3}, Count(1), one_run.Finish(), {0, 0, 0, 0}, Str("abc")}),
            raw_abc);

  BitWriter repeat;
  PutLiteralRun(repeat, 1);
  // Offset 1 with length 6 rereads bytes this same copy has just written, turning one "z" into
  // seven.
  PutCopy(repeat, 2, 6, 1);
  const Bytes repeat_z =
      Cat({{1, 7}, Count(2), repeat.Finish(), {0, 0, 0, 0}, Str("z")});

  // Entropy-coded literals of all three widths, copies of every code, and a
  // second raw block after the first.
  const std::string text =
      "PQ`abc\x01\xff"
      "PQ`aPQ`axyz";
  // Output grows 8, 12, 16, 19: both short copies repeat "PQ`a", the second one from the first
  // one's output.
  BitWriter cmds;
  PutLiteralRun(cmds, 8);
  PutCopy(cmds, 2, 4, 8);
  PutCopy(cmds, 3, 4, 4);
  PutLiteralRun(cmds, 3);
  BitWriter lits;
  // Both runs draw on one literal stream. These eight codes take exactly 64 bits, so "xyz" begins
  // in a new word.
  for (uint8_t c : Str("PQ`abc\x01\xff")) PutLiteralByte(lits, c);
  for (uint8_t c : Str("xyz")) PutLiteralByte(lits, c);
  BitWriter cmds2;
  // The first copy reaches back 19 bytes to the very start of the output, across the block
  // boundary. The first three commands take 63 bits, so the code of the fourth is split between
  // two words.
  PutCopy(cmds2, 7, 67, 19);
  PutCopy(cmds2, 5, 15, 1);
  PutCopy(cmds2, 6, 8, 100);
  PutCopy(cmds2, 4, 7, 50);
  PutLiteralRun(cmds2, 2);
  std::string want = text;
  // Appending one byte at a time keeps the distance fixed while the string grows, which gives
  // overlapping copies their repeating result.
  for (size_t i = 0; i < 67; ++i) want.push_back(want[want.size() - 19]);
  for (size_t i = 0; i < 15; ++i) want.push_back(want[want.size() - 1]);
  for (size_t i = 0; i < 8; ++i) want.push_back(want[want.size() - 100]);
  for (size_t i = 0; i < 7; ++i) want.push_back(want[want.size() - 50]);
  want += "!!";
  const Bytes two_blocks = Cat({Header(static_cast<uint32_t>(want.size())),
                                Count(4),
                                cmds.Finish(),
                                kMask,
                                Alphabet(),
                                lits.Finish(),
                                Count(5),
                                cmds2.Finish(),
                                {0, 0, 0, 0},
                                Str("!!")});

  // A run of 65536 raw bytes (16 extra bits) and a run of 54 (6 extra bits).
  BitWriter long_runs;
  PutLiteralRun(long_runs, 65536);
  PutLiteralRun(long_runs, 54);
  const std::string big(65536 + 54, 'q');
  const Bytes long_block = Cat({Header(static_cast<uint32_t>(big.size())),
                                Count(2),
                                long_runs.Finish(),
                                {0, 0, 0, 0},
                                Str(big)});

  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"raw abc", raw_abc, "abc"},
      {"overlapping copy", repeat_z, "zzzzzzz"},
      {"entropy-coded block then raw block", two_blocks, want},
      {"long literal runs", long_block, big},
      {"header only", {1, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status err;
    EXPECT_EQ(Decode(c.in, c.want.size(), &err), c.want);
    EXPECT_TRUE(err.ok()) << err.Text();
    StatusOr<std::string> s = DecompressToString(c.in, 1 << 20);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(StroudelTest, CorruptInputs) {
  // Builds a raw block of literal runs; tail supplies the mask and the literals. The declared size
  // of 100 matches the buffer used below, so the size check passes first.
  auto raw_block = [](std::initializer_list<uint32_t> runs, const Bytes& tail) {
    BitWriter w;
    for (uint32_t r : runs) PutLiteralRun(w, r);
    return Cat({Header(100), Count(static_cast<uint16_t>(runs.size())),
                w.Finish(), tail});
  };
  BitWriter far_copy;
  PutLiteralRun(far_copy, 1);
  // Only one byte has been produced when this copy asks for offset 2.
  PutCopy(far_copy, 2, 4, 2);
  BitWriter one_lit;
  PutLiteralRun(one_lit, 1);
  BitWriter three_lits;
  // The run is 20 literals long. One zero word holds ten 6-bit codes, so the eleventh finds no
  // further word.
  PutLiteralRun(three_lits, 20);
  Bytes mask13 = {0x00, 0xff, 0xf8, 0x00};  // 13 groups, 104 values
  Bytes bitmaps13 =
      Cat({Bytes(13, 0xff), {0xff, 0xff, 0xff, 0xff}, Bytes(8, 0)});
  Bytes too_few_values = Alphabet();
  too_few_values[0] = 0x7f;  // 95 values
  Bytes split_33 = Alphabet();
  // Class bits start after the 12 bitmap bytes, so this marks value 32 as short.
  split_33[12 + 4] = 0x80;  // one more short value
  Bytes split_31 = Alphabet();
  // Value 31 turns long, and the decoder stops at the 65th long value.
  split_31[12 + 3] = 0xfe;  // one fewer short value

  // A whole literal word follows the bad alphabets, so the alphabet is the only thing wrong with
  // them.
  const Bytes lit_word(8, 0);
  struct Case {
    std::string name;
    Bytes in;
  };
  const std::vector<Case> cases = {
      {"block shorter than 10 bytes",
       Cat({Header(100), Count(1), Bytes(7, 0)})},
      {"command stream runs out",
       Cat({Header(100), Count(200), Bytes(8, 0), {0, 0, 0, 0}})},
      {"mask missing", Cat({Header(100), Count(1), one_lit.Finish(), {0, 0}})},
      {"raw literals missing", raw_block({5}, {0, 0, 0, 0, 'a', 'b'})},
      {"copy reaches before output",
       Cat({Header(100), Count(2), far_copy.Finish(), {0, 0, 0, 0}, Str("x")})},
      {"run longer than output",
       raw_block({101}, Cat({{0, 0, 0, 0}, Bytes(101, 'a')}))},
      {"bitmaps truncated",
       Cat({Header(100), Count(1), one_lit.Finish(), kMask, Bytes(5, 0xff)})},
      {"more than 96 values", Cat({Header(100), Count(1), one_lit.Finish(),
                                   mask13, bitmaps13, lit_word})},
      {"fewer than 96 values", Cat({Header(100), Count(1), one_lit.Finish(),
                                    kMask, too_few_values, lit_word})},
      {"33 short values", Cat({Header(100), Count(1), one_lit.Finish(), kMask,
                               split_33, lit_word})},
      {"31 short values", Cat({Header(100), Count(1), one_lit.Finish(), kMask,
                               split_31, lit_word})},
      {"literal stream missing", Cat({Header(100), Count(1), one_lit.Finish(),
                                      kMask, Alphabet(), Bytes(7, 0)})},
      {"literal stream runs out",
       Cat({Header(100), Count(1), three_lits.Finish(), kMask, Alphabet(),
            Bytes(8, 0)})},
      {"trailing garbage", Cat({{1, 3},
                                Count(1),
                                {0, 0, 0, 0, 0, 0, 0, 2},
                                {0, 0, 0, 0},
                                Str("abc"),
                                {1, 2, 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status err;
    Decode(c.in, 100, &err);
    EXPECT_TRUE(err.Is(ErrCorrupt())) << err.Text();
  }
}

TEST(StroudelTest, DecompressToStringCapsAllocation) {
  // The size is legal, so the refusal comes from the limit, before the string is allocated or the
  // absent blocks are looked at.
  StatusOr<std::string> s =
      DecompressToString(Bytes{4, 0xff, 0xff, 0xff, 0x7f}, 1 << 20);
  EXPECT_EQ(s.status().Text(),
            "stroudel: decompressed size 2147483647 exceeds the limit of "
            "1048576 bytes");
}

}  // namespace
}  // namespace qcm::util::compression::stroudel
