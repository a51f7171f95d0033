#ifndef QCM_NET_RPC_RPCTRACE_PAYLOAD_H_
#define QCM_NET_RPC_RPCTRACE_PAYLOAD_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qcm::net::rpc::rpctrace {

// What every event hook learns of a packet's payload: the bytes kept for the
// hooks (bounded by the size hooks) and the sizes of the payload and packet.
//
// `Pay` is a view. On a received packet it points into the packet buffer and
// lives as long as that buffer; a copy made for the hooks when a packet is
// built is held by `owned`, so copying the record keeps the bytes alive.
struct Payload {
  std::string_view Pay;
  int64_t PayLen = 0;      // application payload length in bytes
  int64_t WirePayLen = 0;  // payload length on the wire, after compression
  int64_t WireLen = 0;     // whole packet length on the wire
  std::shared_ptr<const char[]> owned;

  // Makes `Pay` an owned copy of `bytes` (one allocation: the bytes share
  // it with the reference count).
  void KeepCopy(std::string_view bytes) {
    std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    Pay = std::string_view(copy.get(), bytes.size());
    owned = std::move(copy);
  }
};

}  // namespace qcm::net::rpc::rpctrace

#endif  // QCM_NET_RPC_RPCTRACE_PAYLOAD_H_
