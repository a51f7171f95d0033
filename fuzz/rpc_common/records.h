// What the RPC fuzz targets share: the small decompression limits they run
// under, a reader of their inputs, and the building of the packets their
// record inputs describe (the payload's format, the size its header
// states, and a preamble that may state more than follows).
//
// The limits are small so that a few input bytes, repeated and
// compressed, reach what a peer meets only with megabytes: a payload
// decoding past the cap is refused for its size; one within the cap is
// refused by the budget when the process holds too much; on a server
// connection, one past the budget less a share is refused by the
// connection's account; a client refuses a response stated longer than
// maxResponseLength (about the cap plus 64 KiB) before reading it. The
// stream queues are bounded as small, so that a few dozen messages a
// handler has not taken end their stream, and a handler's answers wait for
// room.
#ifndef QCM_FUZZ_RPC_COMMON_RECORDS_H_
#define QCM_FUZZ_RPC_COMMON_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/rpc/framing.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/stream.h"

namespace rpcfuzz {

inline constexpr int64_t kCap = int64_t{64} << 10;
inline constexpr int64_t kStreamQueue = int64_t{8} << 10;

// Sets the cap, the process's budget and the stream queue bounds (a
// stream's, and twice that for a connection's). A `tight` budget (half the
// cap) is passed by one payload within the cap; otherwise the budget (one
// and a half caps) holds a stream decoder's window (charged at up to the
// cap) beside other payloads, so that payloads stating no size are
// decoded.
inline void smallLimits(bool tight) {
  ::qcm::net::rpc::setMaxDecompressedSize(kCap);
  ::qcm::net::rpc::setDecompressionBudget(tight ? kCap / 2 : kCap * 3 / 2);
  ::qcm::net::rpc::setMaxQueuedBytes(kStreamQueue);
  ::qcm::net::rpc::setMaxConnQueuedBytes(2 * kStreamQueue);
}

// Reads an input's bytes in order, zero past the end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return static_cast<int64_t>(v);
  }
  // A length byte, then that many bytes (fewer at the end of the input).
  std::string_view bytes() {
    const size_t n = std::min<size_t>(byte(), size - std::min(pos, size));
    std::string_view out(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    return out;
  }
};

// `in` repeated 1 + repeat² times, but no longer than four caps.
inline std::string repeated(std::string_view in, uint8_t repeat) {
  std::string out(in);
  const size_t times = 1 + size_t{repeat} * repeat;
  for (size_t i = 1; i < times && out.size() + in.size() <= 4 * kCap; ++i) {
    out += in;
  }
  return out;
}

// How a payload travels, from a form byte: bits 0-2 the payload format (a
// value mod 5; Snappy, Brotli and zstd are compressed here, Stroudel's
// blocks are sent as they are), bit 3 the bytes sent as they are under
// that format, bits 4-5 the size the header states (none, the true one,
// half of it, two caps), bit 6 a preamble stating four caps more than
// follows.
struct payloadForm {
  int format = 0;
  std::optional<int32_t> stated;
  uint32_t extra = 0;
  std::string bytes;  // what is sent
};

inline payloadForm formPayload(uint8_t form, std::string plain) {
  namespace rpc = ::qcm::net::rpc;
  payloadForm p;
  p.format = (form & 7) % 5;
  const auto size = static_cast<int32_t>(plain.size());
  switch ((form >> 4) & 3) {
    case 1:
      p.stated = size;
      break;
    case 2:
      p.stated = size / 2;
      break;
    case 3:
      p.stated = static_cast<int32_t>(2 * kCap);
      break;
  }
  if ((form & 64) != 0) p.extra = static_cast<uint32_t>(4 * kCap);
  const bool compress = (form & 8) == 0 && p.format != rpc::kFormatNone &&
                        p.format != rpc::kFormatStroudel;
  if (!compress || !rpc::compressPayload(p.format, plain, p.bytes).ok()) {
    p.bytes = std::move(plain);
  }
  return p;
}

// Sets the header fields that describe `p` (RPC_Request or RPC_Response).
template <class Header>
void describe(const payloadForm& p, Header& h) {
  if (p.format != 0) h.set_payload_format(p.format);
  if (p.stated.has_value()) h.set_original_payload_size(*p.stated);
}

// A packet of the encoded header `hdr` and `payload`, its preamble stating
// `extra` payload bytes more than follow.
inline std::string frame(const std::string& hdr, std::string_view payload,
                         uint32_t extra = 0) {
  namespace rpc = ::qcm::net::rpc;
  std::string pre(rpc::kPreambleLen, '\0');
  rpc::putPreamble(
      static_cast<uint32_t>(hdr.size()),
      static_cast<uint32_t>(payload.size()) + extra,
      std::span<uint8_t, rpc::kPreambleLen>(
          reinterpret_cast<uint8_t*>(pre.data()), rpc::kPreambleLen));
  std::string out = pre + hdr;
  out += payload;
  return out;
}

// The packet of header `h` (RPC_Request or RPC_Response) and the payload
// the input holds next: when `formed`, a form byte and a repeat byte, then
// a length byte and the bytes; the bytes repeated (and given to `wrap`
// when set) travel in that form.
template <class Header>
std::string packet(Reader& in, bool formed, Header& h,
                   std::string (*wrap)(std::string) = nullptr) {
  uint8_t form = 0, repeat = 0;
  if (formed) {
    form = in.byte();
    repeat = in.byte();
  }
  std::string plain = repeated(in.bytes(), repeat);
  if (wrap != nullptr) plain = wrap(std::move(plain));
  const payloadForm p = formPayload(form, std::move(plain));
  describe(p, h);
  return frame(h.SerializeAsString(), p.bytes, p.extra);
}

}  // namespace rpcfuzz

#endif  // QCM_FUZZ_RPC_COMMON_RECORDS_H_
