// MurmurHash64A: a fixed, portable 64-bit byte hash. Stateless; safe for
// concurrent use.
#ifndef QCM_UTIL_HASH_MURMUR_MURMUR_H_
#define QCM_UTIL_HASH_MURMUR_MURMUR_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace qcm::util::hash::murmur {

// MurmurHash64A of `data` with `seed`.
uint64_t Hash64WithSeed(std::span<const uint8_t> data, uint64_t seed);
inline uint64_t Hash64WithSeed(std::string_view data, uint64_t seed) {
  return Hash64WithSeed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                               data.size()),
      seed);
}

}  // namespace qcm::util::hash::murmur

#endif  // QCM_UTIL_HASH_MURMUR_MURMUR_H_
