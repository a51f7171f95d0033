// Payload compression of framed packets: the payload formats, one encoder
// and one bounded decoder per format.
//
// Encoders use fixed settings: Snappy raw blocks; Brotli quality 2 with an
// 18-bit window; zstd with the level and window of the package's two zstd
// flags. Decoders never produce more than a cap (the process-wide
// maxDecompressedSize by default): Snappy and Stroudel data are checked and
// their stated sizes compared with the cap before anything is allocated,
// Brotli and zstd (through the process's registered zstd reader) are
// decoded as streams that stop at the cap. All functions
// are safe for concurrent use.
#ifndef QCM_NET_RPC_FRAMING_CODEC_H_
#define QCM_NET_RPC_FRAMING_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Values of a header's payload_format.
inline constexpr int kFormatNone = 0;
inline constexpr int kFormatSnappy = 1;    // "BRISKO_COMPRESSED"
inline constexpr int kFormatStroudel = 2;  // "STROUDEL_COMPRESSED", read only
inline constexpr int kFormatBrotli = 3;    // "BROTLI_COMPRESSED"
inline constexpr int kFormatZstd = 4;      // "ZSTD_COMPRESSED"

// The largest packet, and the default cap of a decompressed payload.
inline constexpr int64_t kMaxMessageLength = 2147483647;

// The cap of every decoder's output (kMaxMessageLength unless lowered).
int64_t maxDecompressedSize();
// Sets the cap; values outside 0..kMaxMessageLength are clamped into it.
void setMaxDecompressedSize(int64_t n);

// The zstd level used for the flag's four-step scale 1..4 (1, 3, 7, 11 of
// libzstd); 0 for a step outside 1..4.
int zstdLevelForStep(int64_t step);

// Appends `in` compressed in `format` (1, 3 or 4) to `out`. Errors: a zstd
// step outside 1..4 ("rpc: zstd compression level %d outside 1..4"), a
// window outside 10..29 ("rpc: zstd compression window %d outside 10..29"),
// an input the codec cannot take, and any other format ("rpc: cannot
// compress payload format %d").
Status compressPayload(int format, std::string_view in, std::string& out);

// Decodes `in` of `format` (1..4) into `out` (replaced), producing at most
// `cap` bytes. Errors: "snappy: corrupt input", "brotli: corrupt input",
// "brotli: truncated input", the zstd reader's errors
// ("zstd: ..." with libzstd's error name, "zstd: unexpected end of
// stream"), Stroudel's errors, and "rpc: decompressed payload
// larger than the limit of %d bytes" when the output would pass `cap`.
Status decompressPayload(int format, std::string_view in, int64_t cap,
                         std::string& out);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_FRAMING_CODEC_H_
