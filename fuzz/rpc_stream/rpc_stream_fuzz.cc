// Fuzzes the receive path of both sides of a bidirectional stream: the
// input is a sequence of records, each a stream header (or none) and a
// payload handed to recvIncoming, mixed with the application's
// non-blocking operations. Whatever arrives, the streams must neither
// crash nor hang, and every queued message must come out before the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "../rpc_common/records.h"
#include "net/rpc/call.h"
#include "net/rpc/flags.h"
#include "net/rpc/message.h"
#include "net/rpc/stream.h"
#include "net/rpc/testecho/echo.pb.h"

namespace {

using ::qcm::net::rpc::MessagePtr;
using rpcfuzz::Reader;

// Flag bits of a record's header byte.
enum : uint8_t {
  kNoHeader = 1,
  kEndOfData = 2,
  kEndOfStream = 4,
  kPureControl = 8,
  kStatus = 16,
  kBadSequence = 32,  // a sequence number out of the input, not the next one
  kSetup = 64,        // initial tokens and unit
  kHugeTokens = 128,  // tokens from 8 input bytes
};

MessagePtr packet(Reader& in) {
  const std::string_view b = in.bytes();
  MessagePtr m = ::qcm::net::rpc::msgalloc(b.size());
  if (!b.empty()) std::memcpy(m->buf.data(), b.data(), b.size());
  m->buf.resize(b.size());
  m->pay = m->buf.view();
  return m;
}

void feed(::qcm::net::rpc::streamImpl& s, ::qcm::net::rpc::Call& call,
          int64_t& seq, Reader& in) {
  const uint8_t f = in.byte();
  ::rpc::StreamHeader h;
  h.set_sequence((f & kBadSequence) != 0 ? static_cast<int8_t>(in.byte())
                                         : seq);
  h.set_tokens((f & kHugeTokens) != 0 ? in.i64()
                                      : static_cast<int8_t>(in.byte()));
  h.set_end_of_data((f & kEndOfData) != 0);
  h.set_end_of_stream((f & kEndOfStream) != 0);
  h.set_pure_control_message((f & kPureControl) != 0);
  if ((f & kStatus) != 0) {
    h.mutable_status()->set_code(static_cast<int8_t>(in.byte()));
    h.mutable_status()->set_space(in.byte() % 2 == 0 ? "RPC" : "no-such-space");
    h.mutable_status()->set_message("fuzz");
  }
  if ((f & kSetup) != 0) {
    h.set_initial_client_tokens(static_cast<int8_t>(in.byte()));
    h.set_initial_server_tokens(static_cast<int8_t>(in.byte()));
    const uint8_t u = in.byte();
    h.set_token_unit(static_cast<::rpc::StreamHeader::TokenUnit>(u % 5));
    h.set_message_based_tokens((u & 8) != 0);
  }
  ++seq;
  MessagePtr m = packet(in);
  if (s.isServer()) {
    s.recvIncoming((f & kNoHeader) != 0 ? nullptr : &h, std::move(m));
  } else {
    ::qcm::MutexLock l(&call.mu);
    s.recvIncoming((f & kNoHeader) != 0 ? nullptr : &h, std::move(m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ::qcm::net::rpc;
  static const bool registered = [] {
    RegisterRpc();
    return true;
  }();
  (void)registered;
  rpcfuzz::smallLimits(false);
  if (size > 16 * 1024) return 0;
  Reader in{data, size};
  const auto unit = static_cast<rpctypes::TokenUnit>(in.byte() % 4);
  streamTransport discard{
      [](const ::rpc::StreamHeader&, MessagePtr p, decompressCharge*) {
        msgfree(p);
        return ::qcm::Status();
      },
      {}};
  Call calls[2];
  std::unique_ptr<streamImpl> sides[2] = {
      std::make_unique<streamImpl>(
          &calls[0], false, &::rpc::testecho::EchoRequest::default_instance(),
          unit, static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
          discard),
      std::make_unique<streamImpl>(
          &calls[1], true, &::rpc::testecho::EchoRequest::default_instance(),
          unit, static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
          discard)};
  sides[1]->serverReady();
  int64_t seq[2] = {0, 0};
  ::rpc::testecho::EchoRequest out;
  while (in.more()) {
    const uint8_t op = in.byte();
    const int side = op & 1;
    switch ((op >> 1) % 4) {
      case 0:
      case 1:
        feed(*sides[side], calls[side], seq[side], in);
        break;
      case 2:
        out.set_payload(std::string(in.byte(), 'p'));
        (void)sides[side]->NonBlockingSendProto(out);
        break;
      case 3:
        sides[side]->AddRecvQuota(static_cast<int8_t>(in.byte()));
        break;
    }
  }
  // After an abort every queued message comes out, then the abort status.
  for (auto& s : sides) {
    s->Abort(::qcm::Status::New("fuzz input ended"));
    ::rpc::testecho::EchoRequest r;
    while (s->RecvProto(&r).ok()) {
    }
    s->waitSenderDone();
  }
  return 0;
}
