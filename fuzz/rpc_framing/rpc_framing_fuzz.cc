// Feeds arbitrary bytes to the packet reader as a connection's stream: every
// packet is read, its checksum checked and its header decoded, then its
// security wrapping, delegation token and compression removed with the test
// AuthInfo. It runs under the small limits of rpc_common (a cap of 64 KiB),
// so no input may make the reader hold more than a few times that, and
// payloads past the cap are refused. Every input is read twice: under the
// tight budget (32 KiB), which refuses payloads past it, and under the
// other (96 KiB), which holds a stream decoder's window, so that payloads
// stating no size are decoded too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../rpc_common/records.h"
#include "net/rpc/framing.h"
#include "net/rpc/testauth/testauth.h"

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

void readAll(const uint8_t* data, size_t size) {
  namespace rpc = ::qcm::net::rpc;
  rpc::testauth::TestAuthInfo auth;
  bytesSource src(data, size);
  for (;;) {
    rpc::framedPacket pkt;
    ::RPC_Request header;
    if (!rpc::readPacket(src, pkt).ok()) break;
    if (!rpc::startUnpack(pkt, header).ok()) continue;
    (void)rpc::finishUnpack(&auth, pkt, header).ok();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const bool tight : {true, false}) {
    rpcfuzz::smallLimits(tight);
    readAll(data, size);
  }
  return 0;
}
