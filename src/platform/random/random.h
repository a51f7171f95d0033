// The system's cryptographic random source.
#ifndef QCM_PLATFORM_RANDOM_RANDOM_H_
#define QCM_PLATFORM_RANDOM_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace qcm::platform::random {

// Fills the front of `buf` with random bytes and returns how many were
// written (possibly fewer than asked, 0 on failure). Safe from any task.
size_t ReadRandom(std::span<uint8_t> buf);

}  // namespace qcm::platform::random

#endif  // QCM_PLATFORM_RANDOM_RANDOM_H_
