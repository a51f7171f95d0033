/*
 * Draws eight bytes from an injected source and packs them into an integer, turning to the clock
 * on a short read.
 */
#include "net/rpc/random64bits.h"

#include <array>
#include <chrono>

#include "platform/random/random.h"

namespace qcm::net::rpc {

uint64_t Random64Bits(const RandomSource& source,
                      const util::time::clock::Clock& clock) {
  std::array<uint8_t, 8> b{};
  if (source(b) < b.size()) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            clock.Now().time_since_epoch())
            .count());
  }
  uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 1 then 2 gives 0x0102.
  for (uint8_t byte : b) v = v << 8 | byte;
  return v;
}

uint64_t Random64Bits() {
  return Random64Bits(platform::random::ReadRandom,
                      util::time::clock::RealClock());
}

}  // namespace qcm::net::rpc
