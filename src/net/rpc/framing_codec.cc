#include "net/rpc/framing_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <snappy.h>
// For the frame header and the size of all frames, which libzstd exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "file/base/zstdreg/zstdreg.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/compression/stroudel/stroudel.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

namespace rs = ::qcm::net::rpc::rpcstatus;

std::atomic<int64_t> g_max_decompressed{kDefaultMaxDecompressedSize};
std::atomic<int64_t> g_budget{kDefaultDecompressionBudget};
std::atomic<int64_t> g_held{0};

// Brotli settings of the wire format.
constexpr int kBrotliQuality = 2;
constexpr int kBrotliWindowBits = 18;

// Where a stream decoder's output goes while only its size is wanted.
constexpr size_t kScratch = 32 * 1024;

Status tooLarge(int64_t cap) {
  return rs::NewStatus(
      rs::RPCSpace(), rs::kPayloadOverRequestedLimit,
      fmt::Sprintf(
          "rpc: decompressed payload larger than the limit of %d bytes", cap));
}

Status charged(decompressCharge* charge, int64_t n) {
  return charge == nullptr ? OkStatus() : charge->add(n);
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

Status decompressSnappy(std::string_view in, int64_t cap, std::string& out,
                        decompressCharge* charge) {
  // The stated length is the sender's claim: check the whole block first.
  size_t n = 0;
  if (!snappy::IsValidCompressedBuffer(in.data(), in.size()) ||
      !snappy::GetUncompressedLength(in.data(), in.size(), &n)) {
    return Status::New("snappy: corrupt input");
  }
  if (n > static_cast<uint64_t>(cap)) return tooLarge(cap);
  RETURN_IF_ERROR(charged(charge, static_cast<int64_t>(n)));
  out.resize(n);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
    out.clear();
    return Status::New("snappy: corrupt input");
  }
  return OkStatus();
}

Status decompressStroudel(std::string_view in, int64_t cap, std::string& out,
                          decompressCharge* charge) {
  namespace stroudel = util::compression::stroudel;
  const std::span<const uint8_t> block(
      reinterpret_cast<const uint8_t*>(in.data()), in.size());
  StatusOr<uint32_t> n = stroudel::DecompressedSize(block);
  if (!n.ok()) return n.status();
  if (*n > static_cast<uint64_t>(cap)) return tooLarge(cap);
  RETURN_IF_ERROR(charged(charge, *n));
  StatusOr<std::string> r =
      stroudel::DecompressToString(block, static_cast<size_t>(cap));
  if (!r.ok()) return r.status();
  out = std::move(*r);
  return OkStatus();
}

// One compressed payload decoded as a stream.
class payloadStream {
 public:
  virtual ~payloadStream() = default;
  // Fills the front of `buf` with the next output; 0 once the payload
  // ended, after checking that it ended whole.
  virtual StatusOr<size_t> Read(std::span<uint8_t> buf) = 0;
};

class brotliStream final : public payloadStream {
 public:
  explicit brotliStream(std::string_view in)
      : st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
            BrotliDecoderDestroyInstance),
        next_(reinterpret_cast<const uint8_t*>(in.data())),
        avail_(in.size()) {}
  bool ok() const { return st_ != nullptr; }

  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      size_t avail_out = buf.size();
      uint8_t* next_out = buf.data();
      const size_t before = avail_;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(
          st_.get(), &avail_, &next_, &avail_out, &next_out, nullptr);
      const size_t n = buf.size() - avail_out;
      switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          done_ = true;
          return n;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          // 0 would read as the end: go on while the decoder progresses.
          if (n > 0) return n;
          if (avail_ == before) return Status::New("brotli: corrupt input");
          continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return Status::New("brotli: truncated input");
        default:
          return Status::New("brotli: corrupt input");
      }
    }
  }

 private:
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st_;
  const uint8_t* next_;
  size_t avail_;
  bool done_ = false;
};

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

// Through the process's registered zstd reader (libzstd's streaming decoder
// with its default settings).
class zstdStream final : public payloadStream {
 public:
  explicit zstdStream(std::string_view in) : src_(in) {}
  Status open() {
    file::base::zstdreg::ReaderFunc make =
        file::base::zstdreg::ZstdReaderHook();
    if (!make) make = file::base::zstdreg::NewZstdReader;
    ASSIGN_OR_RETURN(r_, make(&src_));
    return OkStatus();
  }
  ~zstdStream() override {
    if (r_ != nullptr) r_->Close().IgnoreError();
  }

  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    if (r_ == nullptr || buf.empty()) return size_t{0};
    StatusOr<size_t> n = r_->Read(buf);
    if (n.ok() && *n == 0) {
      // Closing tells a stream cut inside a frame from a whole one.
      Status closed = r_->Close();
      r_.reset();
      if (!closed.ok()) return closed;
    }
    return n;
  }

 private:
  viewReader src_;
  std::unique_ptr<file::base::zstdreg::ReadCloser> r_;
};

StatusOr<std::unique_ptr<payloadStream>> openStream(int format,
                                                    std::string_view in) {
  if (format == kFormatBrotli) {
    auto s = std::make_unique<brotliStream>(in);
    if (!s->ok()) return Status::New("brotli: cannot create decoder");
    return std::unique_ptr<payloadStream>(std::move(s));
  }
  auto s = std::make_unique<zstdStream>(in);
  RETURN_IF_ERROR(s->open());
  return std::unique_ptr<payloadStream>(std::move(s));
}

// The decoded size of a stream, found without keeping its output; refused
// once it passes `cap`.
StatusOr<int64_t> decodedSize(payloadStream& s, int64_t cap) {
  uint8_t scratch[kScratch];
  int64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, s.Read(scratch));
    if (n == 0) return total;
    total += static_cast<int64_t>(n);
    if (total > cap) return tooLarge(cap);
  }
}

// What the frames of a zstd payload state of themselves.
struct zstdFrames {
  // The sizes of all frames' output; -1 when one of them states none (or
  // the payload does not parse as whole frames).
  int64_t content = 0;
  // The largest output buffer a streaming decoder allocates for a frame:
  // its window, or its content size when that is smaller.
  int64_t window = 0;
};

// Walks every frame of a zstd payload (skippable ones included) without
// decoding it. A frame whose decoder buffer would pass `cap` is refused
// here, before any decoder allocates it. The walk stops at bytes that are
// no whole frame; the decoder reports what is wrong with them, and gets no
// further.
StatusOr<zstdFrames> scanZstd(std::string_view in, int64_t cap) {
  zstdFrames f;
  while (!in.empty()) {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, in.data(), in.size()) != 0) {
      f.content = -1;
      break;
    }
    if (h.frameType != ZSTD_skippableFrame) {
      const bool sized = h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
      const unsigned long long buffer =
          sized ? std::min(h.windowSize, h.frameContentSize) : h.windowSize;
      if (buffer > static_cast<unsigned long long>(cap)) return tooLarge(cap);
      f.window = std::max(f.window, static_cast<int64_t>(buffer));
      if (!sized || h.frameContentSize > static_cast<unsigned long long>(
                                             kMaxMessageLength - f.content)) {
        f.content = -1;
      } else if (f.content >= 0) {
        f.content += static_cast<int64_t>(h.frameContentSize);
      }
    }
    const size_t n = ZSTD_findFrameCompressedSize(in.data(), in.size());
    if (ZSTD_isError(n)) {
      f.content = -1;
      break;
    }
    in.remove_prefix(n);
  }
  return f;
}

// The window size a Brotli stream's header asks for (RFC 7932, 9.1):
// 1 KiB to 16 MiB.
int64_t brotliWindow(std::string_view in) {
  constexpr int kMaxBits = 24;
  int bits = kMaxBits;  // the most a stream may ask for
  if (!in.empty()) {
    const uint8_t b = static_cast<uint8_t>(in[0]);
    if ((b & 1) == 0) {
      bits = 16;
    } else if (const int n = (b >> 1) & 7; n != 0) {
      bits = 17 + n;
    } else if (const int m = (b >> 4) & 7; m == 0) {
      bits = 17;
    } else if (m != 1) {
      bits = 8 + m;
    }
  }
  return (int64_t{1} << bits) - 16;
}

// What a stream decoder holds besides its output: for zstd its context,
// input buffer and the largest frame's window buffer; for Brotli the
// window its header asks for (at most 16 MiB).
int64_t streamWindow(int format, std::string_view in,
                     const zstdFrames& frames) {
  if (format == kFormatBrotli) return brotliWindow(in);
  return static_cast<int64_t>(
      ZSTD_estimateDStreamSize(static_cast<size_t>(frames.window)));
}

// Decodes all of `in` straight into `out`, with no window beside it. The
// decoded length; nullopt when the payload is longer than `out`.
StatusOr<std::optional<size_t>> decodeInto(int format, std::string_view in,
                                           std::span<uint8_t> out) {
  if (format == kFormatBrotli) {
    size_t n = out.size();
    switch (BrotliDecoderDecompress(in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()),
                                    &n, out.data())) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return std::optional<size_t>(n);
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return std::optional<size_t>();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Status::New("brotli: truncated input");
      default:
        return Status::New("brotli: corrupt input");
    }
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(),
                                                       ZSTD_freeDCtx);
  if (d == nullptr) return Status::New("zstd: cannot create decoder");
  const size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(),
                                       in.data(), in.size());
  if (!ZSTD_isError(n)) return std::optional<size_t>(n);
  if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
    return std::optional<size_t>();
  }
  return Status::New(std::string("zstd: ") + ZSTD_getErrorName(n));
}

std::span<uint8_t> bytesOf(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Brotli and zstd. The output is allocated once, at the size the header
// (or else the zstd frames) state, and decoded into at once; without a
// size, or when the payload is larger than stated or fails, a stream
// decoder first counts its size within the cap (or finds what is wrong),
// holding a charge for its window meanwhile.
Status decompressStream(int format, std::string_view in, int64_t cap,
                        std::string& out, decompressCharge* charge,
                        int64_t stated) {
  out.clear();
  zstdFrames frames;
  if (format == kFormatZstd) {
    ASSIGN_OR_RETURN(frames, scanZstd(in, cap));
  }
  int64_t known = stated;
  if (known < 0 && format == kFormatZstd) known = frames.content;
  if (known > cap) return tooLarge(cap);
  if (known >= 0) {
    // Charged before it is allocated; a header that stated more than the
    // payload holds gets the rest back once decoded (fitToOutput).
    decompressCharge mine;
    if (charge != nullptr) {
      mine = charge->sibling();
      RETURN_IF_ERROR(mine.add(known));
    }
    out.resize(static_cast<size_t>(known));
    StatusOr<std::optional<size_t>> n = decodeInto(format, in, bytesOf(out));
    if (n.ok() && n->has_value()) {
      out.resize(**n);
      if (charge != nullptr) *charge = std::move(mine);
      return OkStatus();
    }
    out.clear();
    out.shrink_to_fit();
  }
  int64_t size = 0;
  {
    decompressCharge window;
    if (charge != nullptr) {
      window = charge->sibling();
      RETURN_IF_ERROR(
          window.add(std::min(cap, streamWindow(format, in, frames))));
    }
    ASSIGN_OR_RETURN(std::unique_ptr<payloadStream> s, openStream(format, in));
    ASSIGN_OR_RETURN(size, decodedSize(*s, cap));
  }
  decompressCharge mine;
  if (charge != nullptr) {
    mine = charge->sibling();
    RETURN_IF_ERROR(mine.add(size));
  }
  out.resize(static_cast<size_t>(size));
  StatusOr<std::optional<size_t>> n = decodeInto(format, in, bytesOf(out));
  if (!n.ok() || !n->has_value() || **n != out.size()) {
    out.clear();
    return n.ok() ? Status::New("rpc: payload decoded to two sizes")
                  : n.status();
  }
  if (charge != nullptr) *charge = std::move(mine);
  return OkStatus();
}

// After a decoder made `out`: storage made for a larger size than the
// payload had (a header that stated too much) is given up for storage of
// the real size, and the charge comes down to what `out` holds.
void fitToOutput(std::string& out, decompressCharge* charge) {
  if (out.capacity() > out.size()) {
    std::string exact(out.data(), out.size());
    out.swap(exact);
  }
  if (charge != nullptr &&
      charge->bytes() > static_cast<int64_t>(out.capacity())) {
    charge->resize(static_cast<int64_t>(out.capacity())).IgnoreError();
  }
}

}  // namespace

int64_t maxDecompressedSize() {
  return g_max_decompressed.load(std::memory_order_relaxed);
}

void setMaxDecompressedSize(int64_t n) {
  g_max_decompressed.store(std::clamp<int64_t>(n, 0, kMaxMessageLength),
                           std::memory_order_relaxed);
}

int64_t decompressionBudget() {
  return g_budget.load(std::memory_order_relaxed);
}

void setDecompressionBudget(int64_t n) {
  g_budget.store(std::max<int64_t>(n, 0), std::memory_order_relaxed);
}

int64_t decompressionHeld() { return g_held.load(std::memory_order_relaxed); }

int64_t decompressionShare() { return decompressionBudget() / 4; }

decompressCharge::decompressCharge(decompressCharge&& o) noexcept
    : account_(std::move(o.account_)), n_(std::exchange(o.n_, 0)) {}

decompressCharge& decompressCharge::operator=(decompressCharge&& o) noexcept {
  if (this != &o) {
    release();
    account_ = std::move(o.account_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

namespace {

Status overTheLimit(int64_t limit) {
  return rs::NewStatus(
      rs::RPCSpace(), rs::kEarlyRejected,
      fmt::Sprintf("rpc: decompressed payloads held by this process would "
                   "pass the limit of %d bytes",
                   limit));
}

// Adds `n` to `held` unless that would pass `limit`.
bool addWithin(std::atomic<int64_t>& held, int64_t n, int64_t limit) {
  int64_t h = held.load(std::memory_order_relaxed);
  do {
    if (n > limit - h) return false;
  } while (!held.compare_exchange_weak(h, h + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

Status decompressCharge::add(int64_t n) {
  if (n <= 0) return OkStatus();
  const int64_t budget = decompressionBudget();
  if (account_ == nullptr) {
    if (!addWithin(g_held, n, budget)) return overTheLimit(budget);
    n_ += n;
    return OkStatus();
  }
  // Past its share an account may still take what leaves a share free for
  // the other accounts.
  const int64_t share = decompressionShare();
  const int64_t mine = account_->held_.fetch_add(n, std::memory_order_relaxed);
  const bool withinShare = n <= share - mine;
  if (!addWithin(g_held, n, withinShare ? budget : budget - share)) {
    account_->held_.fetch_sub(n, std::memory_order_relaxed);
    const bool pastBudget =
        withinShare || g_held.load(std::memory_order_relaxed) > budget - n;
    return overTheLimit(pastBudget ? budget : share);
  }
  n_ += n;
  return OkStatus();
}

Status decompressCharge::resize(int64_t n) {
  n = std::max<int64_t>(n, 0);
  if (n > n_) return add(n - n_);
  const int64_t back = n_ - n;
  if (back != 0) {
    g_held.fetch_sub(back, std::memory_order_relaxed);
    if (account_ != nullptr)
      account_->held_.fetch_sub(back, std::memory_order_relaxed);
    n_ = n;
  }
  return OkStatus();
}

void decompressCharge::force(int64_t n) {
  n = std::max<int64_t>(n, 0);
  if (n <= n_) {
    resize(n).IgnoreError();
    return;
  }
  const int64_t more = n - n_;
  g_held.fetch_add(more, std::memory_order_relaxed);
  if (account_ != nullptr)
    account_->held_.fetch_add(more, std::memory_order_relaxed);
  n_ = n;
}

void decompressCharge::release() { resize(0).IgnoreError(); }

std::shared_ptr<const void> keepCharged(std::shared_ptr<const void> bytes,
                                        decompressCharge charge) {
  struct held {
    std::shared_ptr<const void> bytes;
    decompressCharge charge;
  };
  auto h =
      std::make_shared<const held>(held{std::move(bytes), std::move(charge)});
  // Points where `bytes` does, so that a holder can tell what it keeps.
  return std::shared_ptr<const void>(h, h->bytes.get());
}

bool payloadRefused(const Status& s) {
  return rs::IsCode(s, rs::kPayloadOverRequestedLimit) ||
         rs::IsCode(s, rs::kEarlyRejected);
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
                         std::string& out, decompressCharge* charge,
                         int64_t stated) {
  cap = std::clamp<int64_t>(cap, 0, kMaxMessageLength);
  Status s;
  switch (format) {
    case kFormatSnappy:
      s = decompressSnappy(in, cap, out, charge);
      break;
    case kFormatStroudel:
      s = decompressStroudel(in, cap, out, charge);
      break;
    case kFormatBrotli:
    case kFormatZstd:
      s = decompressStream(format, in, cap, out, charge, stated);
      break;
    default:
      return Status::New(
          fmt::Sprintf("rpc: cannot decompress payload format %d", format));
  }
  if (s.ok()) fitToOutput(out, charge);
  return s;
}

}  // namespace qcm::net::rpc
