// Payload compression of framed packets: the payload formats, one encoder
// and one bounded decoder per format.
//
// Encoders use fixed settings: Snappy raw blocks; Brotli quality 2 with an
// 18-bit window; zstd with the level and window of the package's two zstd
// flags. Decoders never produce more than a cap (the process-wide
// maxDecompressedSize by default) and allocate their output once, at its
// final size: Snappy and Stroudel blocks state that size, Brotli and zstd
// (through the process's registered zstd reader) are decoded into the size
// the packet header states, or, without one, are first decoded into a small
// scratch buffer to learn it. So a payload that would inflate past the cap
// is refused before its output is allocated. A zstd frame whose decoder
// window could pass the cap is refused before any decoder runs.
//
// Received payloads are further charged against one process-wide budget
// while they are held, at the size they really decoded to (whatever the
// header stated), and the window of a stream decoder while it runs. A
// decode is admitted only within the budget. Each connection charges
// through its own account: past a quarter of the budget (its share) it is
// admitted only while another share's worth stays free, so that a peer's
// decodes alone leave a share's worth for other peers' decodes, yet a peer
// alone may use the budget. What a call or a stream holds once its payload
// was admitted (the parsed message, then a response and the packet built of
// it) is charged without refusal (decompressCharge::force) for as long as
// it is held, so that later admissions see it and nothing that already ran
// is refused: a packet stays charged while its connection's writer holds
// it, until it is written or the connection ends, whatever became of its
// call (keepCharged).
// No share bounds that charge: while a peer leaves a large answer unread on
// a connection it keeps open, other peers' larger compressed payloads are
// refused, even within their share (they may retry later); payloads that
// arrive uncompressed are not charged.
//
// All functions are safe for concurrent use.
#ifndef QCM_NET_RPC_FRAMING_CODEC_H_
#define QCM_NET_RPC_FRAMING_CODEC_H_

#include <atomic>
#include <cstdint>
#include <memory>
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

// The largest packet.
inline constexpr int64_t kMaxMessageLength = 2147483647;
// What one received payload may inflate to unless lowered or raised: the
// largest payload a channel takes. Payloads sent uncompressed are bounded
// by their wire length instead.
inline constexpr int64_t kDefaultMaxDecompressedSize = int64_t{64} << 20;
// The decompressed payload bytes the process holds at once, over all its
// connections, unless changed.
inline constexpr int64_t kDefaultDecompressionBudget = int64_t{128} << 20;

// The cap of a received payload's decompressed size.
int64_t maxDecompressedSize();
// Sets the cap; values outside 0..kMaxMessageLength are clamped into it.
void setMaxDecompressedSize(int64_t n);

// The process's budget of held decompressed bytes, and the bytes charged
// against it now.
int64_t decompressionBudget();
void setDecompressionBudget(int64_t n);
int64_t decompressionHeld();
// What one account may hold while the budget is contended: a quarter of
// the budget.
int64_t decompressionShare();

// One connection's part of the budget: the bytes charged through it. Its
// charges keep it alive.
class decompressAccount {
 public:
  int64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class decompressCharge;
  std::atomic<int64_t> held_{0};
};

// Bytes of decompressed output (or of what is parsed from it) charged
// against the process's budget, and against an account when the charge has
// one, given back when the charge is destroyed (or moved over). The holder
// of decompressed bytes keeps the charge as long as it keeps the bytes.
class decompressCharge {
 public:
  decompressCharge() = default;
  explicit decompressCharge(std::shared_ptr<decompressAccount> account)
      : account_(std::move(account)) {}
  decompressCharge(decompressCharge&& o) noexcept;
  decompressCharge& operator=(decompressCharge&& o) noexcept;
  decompressCharge(const decompressCharge&) = delete;
  decompressCharge& operator=(const decompressCharge&) = delete;
  ~decompressCharge() { release(); }

  // Adds `n` bytes when the process's total stays within its budget and,
  // for an account, either the account's total within decompressionShare()
  // or the process's within the budget less one share; otherwise charges
  // nothing and fails with the budget's status (RPC code EARLY_REJECTED,
  // "rpc: decompressed payloads held by this process would pass the limit
  // of %d bytes", with the budget, or the share the account would pass).
  Status add(int64_t n);
  // Makes the charge `n` bytes: less gives bytes back, more is add's.
  Status resize(int64_t n);
  // Makes the charge `n` bytes without refusal: for what its holder already
  // holds (or must hold to finish what was admitted).
  void force(int64_t n);
  // Gives every byte back; the account stays.
  void release();
  int64_t bytes() const { return n_; }
  // A charge of nothing on the same account.
  decompressCharge sibling() const { return decompressCharge(account_); }

 private:
  std::shared_ptr<decompressAccount> account_;
  int64_t n_ = 0;
};

// `bytes` (what owns them) kept together with the charge that stands for
// them: the charge ends when the last holder of the result lets it go. The
// result points where `bytes` does.
std::shared_ptr<const void> keepCharged(std::shared_ptr<const void> bytes,
                                        decompressCharge charge);

// Whether `s` refused a payload for its decompressed size (over the cap or
// over the process's budget): the packet was read whole, so the failure is
// its call's alone and the connection goes on.
bool payloadRefused(const Status& s);

// A payload as sent in payload `format` (compressed, or as it is for
// format 0), shared by the packets built of it.
struct packedPayload {
  std::shared_ptr<const std::string> bytes;
  int format = 0;
  // What a packet that refers to `bytes` keeps while its writer holds it,
  // when the bytes are charged: `bytes` with their charge (keepCharged),
  // one charge for every packet that holds them at once. Null when they
  // are not charged; such a packet keeps `bytes`.
  std::shared_ptr<const void> held;
};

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
// `cap` bytes. `stated` is the size the packet's header gives (negative:
// none); a payload whose size differs from it is still decoded. With a
// `charge`, the output is charged to it (on its account) before it is
// allocated, and the charge ends at the capacity of `out`. Errors:
// "snappy: corrupt input", "brotli: corrupt input", "brotli: truncated
// input", the zstd reader's errors ("zstd: ..." with libzstd's error name,
// "zstd: unexpected end of stream"), Stroudel's errors, the budget's status
// (decompressCharge::add), and RPC code PAYLOAD_OVER_REQUESTED_LIMIT "rpc:
// decompressed payload larger than the limit of %d bytes" when the output
// would pass `cap` (also for a zstd frame whose decoder window could pass
// it).
Status decompressPayload(int format, std::string_view in, int64_t cap,
                         std::string& out, decompressCharge* charge = nullptr,
                         int64_t stated = -1);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_FRAMING_CODEC_H_
