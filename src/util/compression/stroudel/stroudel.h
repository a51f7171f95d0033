// Decoder of the Stroudel compressed format: an LZ77-style stream of blocks
// whose literals are entropy-coded with a per-block alphabet.
//
// A stream is a size header (one byte k <= 4, then k little-endian bytes of
// the uncompressed size, below 2^31) followed by blocks up to the end of the
// input. Decoding never reads or writes outside the two buffers and
// allocates only each block's command list. Stateless; the functions may run
// concurrently on different buffers.
#ifndef QCM_UTIL_COMPRESSION_STROUDEL_STROUDEL_H_
#define QCM_UTIL_COMPRESSION_STROUDEL_STROUDEL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/task/status/status.h"

namespace qcm::util::compression::stroudel {

// The error for every malformed input: "stroudel: corrupt input".
const Status& ErrCorrupt();

// The uncompressed size stored in the header of `input`. Errors: ErrCorrupt
// for an empty input, a size length above 4, a truncated size or a size of
// 2^31 or more.
StatusOr<uint32_t> DecompressedSize(std::span<const uint8_t> input);

struct DecompressResult {
  // Bytes produced at the front of the output buffer (also on error).
  size_t n = 0;
  Status err;
};

// Decodes `input` into the front of `output`. Errors: ErrCorrupt for a
// malformed input; "stroudel: too little space to decompress: want %d have
// %d" when `output` is shorter than the stored size. On error `output` may
// hold bytes written before the error was found.
DecompressResult Decompress(std::span<uint8_t> output,
                            std::span<const uint8_t> input);

// Decodes `input` into a new string of the stored size, refusing a stored
// size above `max_size` (the header may claim up to 2^31 - 1 bytes) with
// "stroudel: decompressed size %d exceeds the limit of %d bytes".
StatusOr<std::string> DecompressToString(std::span<const uint8_t> input,
                                         size_t max_size);

}  // namespace qcm::util::compression::stroudel

#endif  // QCM_UTIL_COMPRESSION_STROUDEL_STROUDEL_H_
