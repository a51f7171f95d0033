#include <unistd.h>

#include "platform/random/random.h"

namespace qcm::platform::random {

// getentropy takes at most 256 bytes a call and fills all of them or fails.
size_t ReadRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = buf.size() - done < 256 ? buf.size() - done : 256;
    if (getentropy(buf.data() + done, n) != 0) break;
    done += n;
  }
  return done;
}

}  // namespace qcm::platform::random
