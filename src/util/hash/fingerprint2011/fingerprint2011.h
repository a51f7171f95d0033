// A fixed, portable 64-bit fingerprint of a byte string. Stateless; safe for
// concurrent use.
#ifndef QCM_UTIL_HASH_FINGERPRINT2011_FINGERPRINT2011_H_
#define QCM_UTIL_HASH_FINGERPRINT2011_FINGERPRINT2011_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace qcm::util::hash::fingerprint2011 {

// The fingerprint of `data`; never 0 or 1.
uint64_t Hash(std::span<const uint8_t> data);
inline uint64_t Hash(std::string_view data) {
  return Hash(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace qcm::util::hash::fingerprint2011

#endif  // QCM_UTIL_HASH_FINGERPRINT2011_FINGERPRINT2011_H_
