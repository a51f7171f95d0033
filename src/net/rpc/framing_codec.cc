#include "net/rpc/framing_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <snappy.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>

#include "file/base/zstdreg/zstdreg.h"
#include "net/rpc/config.h"
#include "util/compression/stroudel/stroudel.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

std::atomic<int64_t> g_max_decompressed{kMaxMessageLength};

// Brotli settings of the wire format.
constexpr int kBrotliQuality = 2;
constexpr int kBrotliWindowBits = 18;

// First size of a stream decoder's output; it doubles as output arrives.
constexpr size_t kFirstOutputChunk = 64 * 1024;

Status tooLarge(int64_t cap) {
  return Status::New(fmt::Sprintf(
      "rpc: decompressed payload larger than the limit of %d bytes", cap));
}

// Grows `out` (whose first `used` bytes are output) for more output, to at
// most cap + 1 bytes so that passing the cap shows as one byte too many.
void growOutput(std::string& out, size_t used, int64_t cap) {
  const size_t limit = static_cast<size_t>(cap) + 1;
  size_t next = std::max(kFirstOutputChunk, used * 2);
  out.resize(std::min(next, limit));
}

int64_t flagOr(const base::flag::Int64Value* v, int64_t def) {
  return v == nullptr ? def : v->value();
}

Status compressZstd(std::string_view in, std::string& out) {
  const int64_t step = flagOr(Flags().zstdCompressionLevel, 3);
  const int64_t window = flagOr(Flags().zstdCompressionWindow, 18);
  const int level = zstdLevelForStep(step);
  if (level == 0) {
    return Status::New(
        fmt::Sprintf("rpc: zstd compression level %d outside 1..4", step));
  }
  if (window < 10 || window > 29) {
    return Status::New(
        fmt::Sprintf("rpc: zstd compression window %d outside 10..29", window));
  }
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(),
                                                          ZSTD_freeCCtx);
  if (cctx == nullptr) return Status::New("zstd: cannot create encoder");
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(r)) {
    r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                               static_cast<int>(window));
  }
  if (ZSTD_isError(r)) {
    return Status::New(std::string("zstd: ") + ZSTD_getErrorName(r));
  }
  const size_t start = out.size();
  out.resize(start + ZSTD_compressBound(in.size()));
  r = ZSTD_compress2(cctx.get(), out.data() + start, out.size() - start,
                     in.data(), in.size());
  if (ZSTD_isError(r)) {
    out.resize(start);
    return Status::New(std::string("zstd: ") + ZSTD_getErrorName(r));
  }
  out.resize(start + r);
  return OkStatus();
}

Status decompressSnappy(std::string_view in, int64_t cap, std::string& out) {
  // The stated length is the sender's claim: check the whole block first.
  size_t n = 0;
  if (!snappy::IsValidCompressedBuffer(in.data(), in.size()) ||
      !snappy::GetUncompressedLength(in.data(), in.size(), &n)) {
    return Status::New("snappy: corrupt input");
  }
  if (n > static_cast<uint64_t>(cap)) return tooLarge(cap);
  out.resize(n);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
    out.clear();
    return Status::New("snappy: corrupt input");
  }
  return OkStatus();
}

Status decompressBrotli(std::string_view in, int64_t cap, std::string& out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
      BrotliDecoderDestroyInstance);
  if (st == nullptr) return Status::New("brotli: cannot create decoder");
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  out.clear();
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > static_cast<uint64_t>(cap)) return tooLarge(cap);
      growOutput(out, used, cap);
    }
    size_t avail_out = out.size() - used;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(
        st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = out.size() - avail_out;
    if (used > static_cast<uint64_t>(cap)) return tooLarge(cap);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        out.resize(used);
        return OkStatus();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        out.clear();
        return Status::New("brotli: truncated input");
      default:
        out.clear();
        return Status::New("brotli: corrupt input");
    }
  }
}

// A byte string as a stream.
class viewReader final : public file::base::zstdreg::Reader {
 public:
  explicit viewReader(std::string_view in) : in_(in) {}
  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), in_.size());
    if (n > 0) std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view in_;
};

// Decodes through the process's registered zstd reader (libzstd's streaming
// decoder with its default settings), reading until the end or the cap.
Status decompressZstd(std::string_view in, int64_t cap, std::string& out) {
  file::base::zstdreg::ReaderFunc make = file::base::zstdreg::ZstdReaderHook();
  if (!make) make = file::base::zstdreg::NewZstdReader;
  viewReader src(in);
  StatusOr<std::unique_ptr<file::base::zstdreg::ReadCloser>> r = make(&src);
  if (!r.ok()) return r.status();
  out.clear();
  size_t used = 0;
  Status err;
  for (;;) {
    if (used == out.size()) growOutput(out, used, cap);
    StatusOr<size_t> n = (*r)->Read(std::span(
        reinterpret_cast<uint8_t*>(out.data()) + used, out.size() - used));
    if (!n.ok()) {
      err = n.status();
      break;
    }
    if (*n == 0) break;
    used += *n;
    if (used > static_cast<uint64_t>(cap)) {
      err = tooLarge(cap);
      break;
    }
  }
  Status closed = (*r)->Close();
  if (err.ok()) err = closed;
  if (!err.ok()) {
    out.clear();
    return err;
  }
  out.resize(used);
  return OkStatus();
}

}  // namespace

int64_t maxDecompressedSize() {
  return g_max_decompressed.load(std::memory_order_relaxed);
}

void setMaxDecompressedSize(int64_t n) {
  g_max_decompressed.store(std::clamp<int64_t>(n, 0, kMaxMessageLength),
                           std::memory_order_relaxed);
}

int zstdLevelForStep(int64_t step) {
  // The flag's scale of four strengths, spread over libzstd's levels.
  switch (step) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 7;
    case 4:
      return 11;
    default:
      return 0;
  }
}

Status compressPayload(int format, std::string_view in, std::string& out) {
  switch (format) {
    case kFormatSnappy: {
      const size_t start = out.size();
      out.resize(start + snappy::MaxCompressedLength(in.size()));
      size_t n = 0;
      snappy::RawCompress(in.data(), in.size(), out.data() + start, &n);
      out.resize(start + n);
      return OkStatus();
    }
    case kFormatBrotli: {
      const size_t start = out.size();
      size_t n = BrotliEncoderMaxCompressedSize(in.size());
      if (n == 0) return Status::New("brotli: input too large");
      out.resize(start + n);
      if (!BrotliEncoderCompress(
              kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, in.size(),
              reinterpret_cast<const uint8_t*>(in.data()), &n,
              reinterpret_cast<uint8_t*>(out.data() + start))) {
        out.resize(start);
        return Status::New("brotli: compression failed");
      }
      out.resize(start + n);
      return OkStatus();
    }
    case kFormatZstd:
      return compressZstd(in, out);
    default:
      return Status::New(
          fmt::Sprintf("rpc: cannot compress payload format %d", format));
  }
}

Status decompressPayload(int format, std::string_view in, int64_t cap,
                         std::string& out) {
  cap = std::clamp<int64_t>(cap, 0, kMaxMessageLength);
  switch (format) {
    case kFormatSnappy:
      return decompressSnappy(in, cap, out);
    case kFormatStroudel: {
      StatusOr<std::string> r = util::compression::stroudel::DecompressToString(
          std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
          static_cast<size_t>(cap));
      if (!r.ok()) return r.status();
      out = std::move(*r);
      return OkStatus();
    }
    case kFormatBrotli:
      return decompressBrotli(in, cap, out);
    case kFormatZstd:
      return decompressZstd(in, cap, out);
    default:
      return Status::New(
          fmt::Sprintf("rpc: cannot decompress payload format %d", format));
  }
}

}  // namespace qcm::net::rpc
