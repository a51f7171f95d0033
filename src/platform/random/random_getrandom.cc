/*
 * Fills the buffer with one getrandom call, repeated only when a signal interrupts it, and turns
 * other errors into a count of 0.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qcm::platform::random {

size_t ReadRandom(std::span<uint8_t> buf) {
  ssize_t n;
  do {
    n = getrandom(buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace qcm::platform::random
