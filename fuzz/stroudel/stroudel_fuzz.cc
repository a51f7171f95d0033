// Feeds arbitrary bytes to the Stroudel decoder: into a buffer of exactly
// the stored size (bounded), one byte shorter, and one that is larger.
// Sanitizers catch any read or write outside the two buffers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/compression/stroudel/stroudel.h"

namespace stroudel = qcm::util::compression::stroudel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto stored = stroudel::DecompressedSize(in);
  if (!stored.ok()) {
    std::vector<uint8_t> out(16);
    (void)stroudel::Decompress(out, in);
    return 0;
  }
  const size_t n = *stored > (1u << 16) ? (1u << 16) : *stored;
  for (size_t len : {n, n == 0 ? 0 : n - 1, n + 64}) {
    std::vector<uint8_t> out(len);
    stroudel::DecompressResult r = stroudel::Decompress(out, in);
    if (r.n > out.size()) __builtin_trap();
  }
  auto s = stroudel::DecompressToString(in, 1 << 16);
  (void)s;
  return 0;
}
