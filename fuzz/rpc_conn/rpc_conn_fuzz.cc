// Fuzzes the client reader loop of an address connection: the input is the
// byte stream a server sends after the handshake (responses, control
// packets, options, connection-failure statuses). The loop must end (at
// the end of the stream at the latest) without crashing or allocating
// beyond the framing's limits. It runs under the small limits of
// rpc_common, so that responses refused for their decoded size or for
// their stated length are reached.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../rpc_common/records.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing.h"
#include "net/rpc/handshake.h"
#include "net/rpc/rwwatcher.h"
#include "net/rpc/testchannel/testchannel.h"

namespace {

// With the top bit of the first byte set, the rest is read as records
// (type, id, payload length, payload) and sent as well-framed packets, so
// the fuzzer reaches the packet handling past the preamble check; otherwise
// the input is sent as it is. A type byte with its top bit set is followed
// by a form byte and a repeat byte (rpc_common's packet) before the payload
// length.
std::string stream(const uint8_t* data, size_t size) {
  if (size == 0 || (data[0] & 0x80) == 0)
    return std::string(reinterpret_cast<const char*>(data), size);
  std::string out;
  rpcfuzz::Reader in{data, size, 1};
  while (in.pos + 3 <= size) {
    const uint8_t kind = in.byte();
    ::RPC_Response h;
    h.set_type((kind & 0x7F) % 10);
    if (const uint8_t id = in.byte(); id != 0xFF) h.set_id(id);
    out += rpcfuzz::packet(in, (kind & 0x80) != 0, h);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ::qcm::net::rpc;
  static const bool registered = [] {
    RegisterRpc();
    return true;
  }();
  (void)registered;
  // Bit 6 of the first byte: the tight budget.
  rpcfuzz::smallLimits(size > 0 && (data[0] & 0x40) != 0);
  // One socket buffer's worth, written before the reader starts.
  constexpr size_t kMaxStream = 64 * 1024;
  if (size > kMaxStream) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::string bytes = stream(data, size);
  if (bytes.size() > kMaxStream) bytes.resize(kMaxStream);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(sv[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(sv[1]);  // the stream ends; answers the reader sends fail
  ClientConnOptions o;
  o.protocol = "unix";
  o.target = "fuzz";
  o.startDialers = false;
  auto cc = testchannel::NewStaticChannel(std::move(o), {"fuzz"});
  auto nc = cc->netAddrConn("fuzz").first;
  auto c = std::make_shared<conn>(
      false, std::make_unique<noAuth>("peer"),
      std::make_unique<connReadWriteWatcher>(sv[0], "fuzz", "peer"));
  c->init("unix", "fuzz", "peer", "fuzz", {});
  c->setProtocol(data != nullptr && size > 0 ? 4 + data[0] % 8 : 4);
  nc->runReader(c);
  c->close();
  cc->Close().IgnoreError();
  return 0;
}
