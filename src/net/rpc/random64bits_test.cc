#include "net/rpc/random64bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "util/time/clock/clock.h"

namespace qcm::net::rpc {
namespace {

namespace clk = ::qcm::util::time::clock;

// A source that hands out `bytes`, or only its first `limit` of them.
RandomSource Bytes(std::array<uint8_t, 8> bytes, size_t limit = 8) {
  return [bytes, limit](std::span<uint8_t> buf) {
    size_t n = std::min({buf.size(), limit, bytes.size()});
    std::copy_n(bytes.begin(), n, buf.begin());
    return n;
  };
}

TEST(Random64Bits, BigEndianOrFallsBackToTheClock) {
  const clk::FakeClock clock(
      clk::Time(std::chrono::nanoseconds(1234567890123)));
  EXPECT_EQ(Random64Bits(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), clock),
            0x0102030405060708u);
  EXPECT_EQ(Random64Bits(Bytes({0xff, 0, 0, 0, 0, 0, 0, 0x80}), clock),
            0xff00000000000080u);
  // A short read is no random number.
  EXPECT_EQ(Random64Bits(Bytes({1, 2, 3, 4, 5, 6, 7, 8}, 7), clock),
            1234567890123u);
  EXPECT_EQ(Random64Bits(Bytes({}, 0), clock), 1234567890123u);
}

TEST(Random64Bits, SystemSourceVaries) {
  // Two draws from the real source agree with chance 2^-64.
  EXPECT_NE(Random64Bits(), Random64Bits());
}

}  // namespace
}  // namespace qcm::net::rpc
