// Fixed, portable byte and integer hashes (lookup2-style). Their outputs are
// part of file and wire formats and never change between builds or
// machines. Stateless; safe for concurrent use.
#ifndef QCM_UTIL_HASH_HASH_HASH_H_
#define QCM_UTIL_HASH_HASH_HASH_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace qcm::util::hash::hash {

// The 32-bit lookup2 mix of three words, in place.
void Mix32(uint32_t& a, uint32_t& b, uint32_t& c);
// The 64-bit mix of three words, in place.
void Mix64(uint64_t& a, uint64_t& b, uint64_t& c);

// The 32-bit hash of `data` with `seed`. Whole 4-byte words count their
// bytes as signed; a result of 0xFFFFFFFF is returned as is.
uint32_t Hash32BytesWithSeed(std::span<const uint8_t> data, uint32_t seed);
inline uint32_t Hash32BytesWithSeed(std::string_view data, uint32_t seed) {
  return Hash32BytesWithSeed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                               data.size()),
      seed);
}

// The hash of one 32-bit value; never 0xFFFFFFFF.
uint32_t HashUInt32To32(uint32_t x);

// The 64-bit hash of `data` with `seed`.
uint64_t Hash64BytesWithSeed(std::span<const uint8_t> data, uint64_t seed);
inline uint64_t Hash64BytesWithSeed(std::string_view data, uint64_t seed) {
  return Hash64BytesWithSeed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                               data.size()),
      seed);
}

}  // namespace qcm::util::hash::hash

#endif  // QCM_UTIL_HASH_HASH_HASH_H_
