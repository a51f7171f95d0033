// Fuzzes the client reader loop of an address connection: the input is the
// byte stream a server sends after the handshake (responses, control
// packets, options, connection-failure statuses). The loop must end (at
// the end of the stream at the latest) without crashing or allocating
// beyond the framing's limits.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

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
// the input is sent as it is.
std::string stream(const uint8_t* data, size_t size) {
  if (size == 0 || (data[0] & 0x80) == 0)
    return std::string(reinterpret_cast<const char*>(data), size);
  std::string out;
  size_t i = 1;
  while (i + 3 <= size) {
    ::RPC_Response h;
    h.set_type(data[i] % 10);
    if (data[i + 1] != 0xFF) h.set_id(data[i + 1]);
    const size_t n = std::min<size_t>(data[i + 2], size - i - 3);
    const std::string payload(reinterpret_cast<const char*>(data + i + 3), n);
    i += 3 + n;
    const std::string hdr = h.SerializeAsString();
    std::string pre(::qcm::net::rpc::kPreambleLen, '\0');
    ::qcm::net::rpc::putPreamble(
        static_cast<uint32_t>(hdr.size()),
        static_cast<uint32_t>(payload.size()),
        std::span<uint8_t, ::qcm::net::rpc::kPreambleLen>(
            reinterpret_cast<uint8_t*>(pre.data()),
            ::qcm::net::rpc::kPreambleLen));
    out += pre + hdr + payload;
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
  if (size > 64 * 1024) return 0;  // one socket buffer's worth
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const std::string bytes = stream(data, size);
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
