/*
 * Pins the byte and integer hashes, murmur and the 2011 fingerprint to literal values, so that a
 * change in a covered result shows up as a failure. One test checks chosen strings and integers,
 * and the other feeds the same generated input to the four byte hashes at many lengths. Since
 * hash.h declares its outputs part of file and wire formats, editing an expected value to make a
 * test pass would hide a format break.
 */
#include "util/hash/hash/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/hash/fingerprint2011/fingerprint2011.h"
#include "util/hash/murmur/murmur.h"

namespace qcm::util::hash {
namespace {

// The same number that HashUInt32To32 puts into c before mixing.
constexpr uint32_t kSeed32 = 314159265;

// n bytes with the values start, start+1, ...
std::string Bytes(size_t n, int start = 0) {
  // The mask wraps values past 255 back to 0, so byte 256 of a long input is 0 again.
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>((start + i) & 0xff));
  return s;
}

TEST(HashTest, NamedVectors) {
  // Empty input skips the block loop and the tail switch, so the result comes from the seed, a
  // zero length and the final mix.
  EXPECT_EQ(hash::Hash32BytesWithSeed("", kSeed32), 0x5bc18cc0u);
  EXPECT_EQ(hash::Hash32BytesWithSeed("abc", kSeed32), 0xdb359020u);
  // Whole words count their bytes as signed.
  EXPECT_EQ(hash::Hash32BytesWithSeed(Bytes(16, 0x80), kSeed32), 0x9804afbfu);
  EXPECT_EQ(hash::HashUInt32To32(0), 0x55ac0954u);
  EXPECT_EQ(hash::HashUInt32To32(125), 0xc1d544c3u);
  EXPECT_EQ(hash::Hash64BytesWithSeed("abc", 0), 0x7fdd80629c57fd61ull);
  // Forty bytes make one 24-byte block and a tail of exactly 16, so the tail's bytewise loop has
  // nothing to add.
  EXPECT_EQ(hash::Hash64BytesWithSeed(Bytes(40), 0), 0xcaf5e7791a80ca39ull);
  EXPECT_EQ(murmur::Hash64WithSeed("abc", 0), 0x9cc9c33498a95efbull);
  // With seed 0 and length 0 the state starts at 0, and the final shifts and multiply keep it
  // there.
  EXPECT_EQ(murmur::Hash64WithSeed("", 0), 0u);
  EXPECT_EQ(fingerprint2011::Hash(""), 0x23ad7c904aa665e3ull);
  EXPECT_EQ(fingerprint2011::Hash("abc"), 0x004f3187e3175983ull);
  // This value and the next one reappear in the rows for 40 and 100 bytes below.
  EXPECT_EQ(fingerprint2011::Hash(Bytes(40)), 0x3280709bf531f606ull);
  EXPECT_EQ(fingerprint2011::Hash(Bytes(100)), 0xaf31a5be59d90e75ull);
}

// Inputs of the bytes 0..n-1 across every tail length and block boundary
// (12 and 24 byte blocks; the 32/33, 64/65 and 128/129 switches of the
// fingerprint). Values from an independent reference implementation.
TEST(HashTest, LengthTable) {
  // The h32 column uses kSeed32, h64 and murmur use seed 0, and fp takes no seed.
  struct Row {
    size_t n;
    uint32_t h32;
    uint64_t h64;
    uint64_t murmur;
    uint64_t fp;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {0, 0x5bc18cc0, 0x089fb68f96649407, 0x0000000000000000, 0x23ad7c904aa665e3ull},
      {1, 0x69b5d70b, 0xdf50e56dbf92412f, 0x5825f5f3bd962979, 0xa60b8ddf22b21b2full},
      {3, 0x5b5234fc, 0xf897c1c8f0531cea, 0xc86fd0e19fe2f249, 0x1b1c6ddd78e7bde5ull},
      {4, 0x72a12d09, 0x404584686992ef2d, 0x8f44e949858b85f6, 0xb71e8ce1f4114985ull},
      {7, 0xd331471d, 0x7e079e70e937c280, 0xa471bc963514706d, 0x1de710e1d72f0e01ull},
      {8, 0xee90efc7, 0x10d500267a59f274, 0x53ed3741240b250c, 0xdf33dd3ea2f0deafull},
      {9, 0x41ef2b42, 0x7ef7d047de09a5eb, 0x3ca12618533c59af, 0x07687bc028427c0eull},
      {11, 0x81009db4, 0xb30210b1ddf0af5b, 0xba6a7874cd3c0b6f, 0x87d715551e1e0288ull},
      {12, 0xf08b5397, 0x4bc88e3160178d03, 0x12091493574d6d4d, 0x2bdcddcf67127f6full},
      {13, 0x33f17148, 0x6d8a134c7fd7e869, 0x4119ccb260c24d95, 0x41eff0012a2329e5ull},
      {16, 0x928726e1, 0x4d3a47db5cdb894a, 0xe6709e192441a2f3, 0x71e30d6f5a02d4eeull},
      {23, 0xf9b02fde, 0xffe8a4974bcd8d81, 0x3c3867ab71c800f0, 0x69ceb953aa85b39aull},
      {24, 0x24fbdfd6, 0x1d80c2d310c778fc, 0xe1afd4e9040c5007, 0xd2d2fded977b86e6ull},
      {25, 0x9554d584, 0xabbca60a1fd21466, 0x187ee0c722d4175f, 0xb3de8b2c67d5308eull},
      {31, 0x2017ecf7, 0x5925e756177ff841, 0x79f51acac4d5f9c1, 0x8cd5bea017c1c0e4ull},
      {32, 0xd48a7374, 0x05623a2e1fa67b6b, 0x5d40fb1b040ebc29, 0xfbffdbec7b7c6e6eull},
      {33, 0x485466fb, 0xf717935174baac03, 0xe384c6910b96fdc8, 0xd3060d8179e3e6a0ull},
      {40, 0xf11a2952, 0xcaf5e7791a80ca39, 0x7f3f408bed537f14, 0x3280709bf531f606ull},
      {47, 0x0d616078, 0xacfdb1c31ba33a9b, 0x27644200bff14380, 0xe78d10008f7694d6ull},
      {48, 0x106d5190, 0x883fea2966d721ed, 0xed2f6b7c711b23aa, 0x2b6adc8f84ed818bull},
      {63, 0x510e6ab9, 0x53f85489a06125b8, 0x4eb8a4bae444c54b, 0x232669c54df62864ull},
      {64, 0x6bfe17a2, 0xc7f3e75a45431baa, 0xf22ae58d36c6dd7e, 0xf31a3a8f65e3a99eull},
      {65, 0x7d30ff4e, 0xc6a3416053369d3b, 0x2a9e0f0261ff20fb, 0x50d6b8702ec7701aull},
      {100, 0x4f421c07, 0x12d0d8fc042e8cea, 0x6dd783b4063dd7f0, 0xaf31a5be59d90e75ull},
      {127, 0xda1ecd09, 0x239314cd665f542a, 0x83548701694e2c7a, 0x7444b936c08cb179ull},
      {128, 0x50384e5a, 0xfcb7e891e3e9d8b0, 0x990f4f2a03ef82fc, 0xedd20f231fc051d5ull},
      {129, 0x0384f12d, 0xf7133e469896de3c, 0x3e302c483949fd68, 0x6be05cbfb5843aadull},
      {200, 0xb3b03e47, 0x8ca635177254d1f7, 0x4c3e52aa9e1a17a8, 0x7ca88dc20a159a22ull},
  };
  // clang-format on
  for (const Row& r : rows) {
    // Names the failing length, since the same checks repeat for each row.
    SCOPED_TRACE(r.n);
    const std::string in = Bytes(r.n);
    // Only the 200-byte row puts bytes of 0x80 and above into whole signed words. In the 129-byte
    // row the one such byte is p[8] of a nine-byte tail, which is added as unsigned.
    EXPECT_EQ(hash::Hash32BytesWithSeed(in, kSeed32), r.h32);
    EXPECT_EQ(hash::Hash64BytesWithSeed(in, 0), r.h64);
    EXPECT_EQ(murmur::Hash64WithSeed(in, 0), r.murmur);
    EXPECT_EQ(fingerprint2011::Hash(in), r.fp);
  }
}

}  // namespace
}  // namespace qcm::util::hash
