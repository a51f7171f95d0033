// A 64-bit random number for identifying this process (its server id).
#ifndef QCM_NET_RPC_RANDOM64BITS_H_
#define QCM_NET_RPC_RANDOM64BITS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "util/time/clock/clock.h"

namespace qcm::net::rpc {

// Fills the front of its argument and returns how many bytes it wrote.
using RandomSource = std::function<size_t(std::span<uint8_t>)>;

// Eight bytes of `source` combined big-endian (the first byte most
// significant). When the source gives fewer than eight bytes, the current
// time of `clock` in nanoseconds since the Unix epoch instead. Never fails.
uint64_t Random64Bits(const RandomSource& source,
                      const util::time::clock::Clock& clock);
// The same over the system's cryptographic source and the real clock.
uint64_t Random64Bits();

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_RANDOM64BITS_H_
