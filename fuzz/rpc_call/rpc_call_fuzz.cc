// Fuzzes a client call's response handling: the input is the byte stream a
// server sends for one call (unary or legacy streaming). Each packet is read
// and unpacked as the connection reader does, then handed to the call
// (security checks, status decoding, payload decoding into the reply or the
// stream queue). The call must end (at the end of the input at the latest)
// without crashing or allocating beyond the framing's limits. It runs under
// the small limits of rpc_common, so that responses refused for their
// decoded size or for their stated length are reached.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "../rpc_common/records.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/framing.h"
#include "net/rpc/testecho/echo.pb.h"

namespace {

using namespace ::qcm::net::rpc;

// The input's bytes, then end of stream.
class memSource final : public ByteSource {
 public:
  explicit memSource(std::string b) : b_(std::move(b)) {}
  ::qcm::StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), b_.size() - off_);
    if (n == 0) return ::qcm::Status::New("EOF");
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string b_;
  size_t off_ = 0;
};

double oddSeconds(uint8_t b) {
  switch (b % 6) {
    case 0: return std::nan("");
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return 1e300;
    case 4: return -1.5;
    default: return 1.7e9;
  }
}

// With the top bit of the second byte set, the rest is read as records
// (flags, value, payload length, payload) framed as responses, so the
// fuzzer reaches the call past the preamble check; otherwise the rest is
// the stream as it is. With flag 128 a form byte and a repeat byte
// (rpc_common's packet) follow the value.
std::string stream(const uint8_t* data, size_t size) {
  if (size < 2 || (data[1] & 0x80) == 0)
    return std::string(reinterpret_cast<const char*>(data), size);
  std::string out;
  rpcfuzz::Reader in{data, size, 2};
  while (in.pos + 3 <= size) {
    const uint8_t flags = in.byte(), value = in.byte();
    ::RPC_Response h;
    h.set_id(1);
    if (flags & 1) h.set_final_response(false);
    if (flags & 2) h.set_server_start(oddSeconds(value));
    if (flags & 4) h.set_server_elapsed(oddSeconds(value >> 3));
    if (flags & 8) {
      h.set_error_code(value);
      h.set_error_detail("fuzz");
    }
    if (flags & 16) h.set_status(value);
    if (flags & 32) h.set_seqno(value);
    if (flags & 64) h.set_error_space("fuzz-space");
    out += rpcfuzz::packet(in, (flags & 128) != 0, h);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  // Bit 6 of the first byte: the tight budget.
  rpcfuzz::smallLimits((data[0] & 0x40) != 0);
  static MethodDesc unary = [] {
    MethodDesc m;
    m.method_name = "Echo";
    return m;
  }();
  static MethodDesc legacy = [] {
    MethodDesc m;
    m.method_name = "EchoStream";
    m.optional_fields = MethodDesc::kLegacyStreamingBit;
    return m;
  }();
  const bool streamed = (data[0] & 1) != 0;
  memSource src(stream(data, size));
  conn c(false, nullptr, &src);
  c.setProtocol(4 + data[0] % 8);
  Call call;
  call.service = "Echo";
  call.md = streamed ? &legacy : &unary;
  call.is_signed = (data[0] & 2) != 0;
  call.encrypted = (data[0] & 4) != 0;
  call.allow_partial_unverified_lazy = (data[0] & 8) != 0;
  ::rpc::testecho::EchoResponse reply;
  call.reply = &reply;
  if (streamed) {
    call.streaming = true;
    call.inter = &::rpc::testecho::EchoResponse::default_instance();
    call.stream_queue = std::make_unique<protoMessageQueue>();
  }
  for (;;) {
    readRPCReq rr = c.startReadRPC(std::make_unique<::RPC_Response>());
    MessagePtr m = std::move(rr.msg);
    ::qcm::Status s = rr.err;
    if (s.ok()) s = finishUnpackRPC(c.authInfo(), *m, *rr.hdr);
    if (!s.ok()) {
      msgfree(m);
      break;
    }
    if (!call.takeResponse(std::move(m), static_cast<::RPC_Response&>(*rr.hdr), rr.n)) break;
  }
  if (call.stream_queue != nullptr) {
    call.stream_queue->push(nullptr);
    while (call.stream_queue->pop() != nullptr) {
    }
  }
  call.Err().IgnoreError();
  return 0;
}
