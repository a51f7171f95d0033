// Feeds arbitrary bytes to the client's handshake readers as the stream
// from a server: the switch response head (capped at 64 KiB), then
// authentication packets until the first error. Buffers grow only as bytes
// arrive, so no input may make the readers hold much more than its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/rpc/handshake.h"

namespace {

class bytesSource final : public ::qcm::net::rpc::ByteSource {
 public:
  bytesSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ::qcm::StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), size_ - pos_);
    if (n > 0) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ::qcm::net::rpc;
  bytesSource src(data, size);
  bufReader r(&src);
  conn c(false, std::make_unique<noAuth>("fuzz"), &r, nullptr);
  // An odd first byte skips the switch, so the packet reader is reached
  // without a valid head.
  if (size == 0 || (data[0] & 1) == 0) {
    if (!readHTTPResponse(c, r, "").ok()) return 0;
  }
  ::RPC_AuthMessage m;
  for (int i = 0; i < 64 && c.ReadAuth(m).ok(); ++i) {
  }
  return 0;
}
