// Fuzzes the client reader loop of an address connection: the input is the
// byte stream a server sends after the handshake (responses, control
// packets, options, connection-failure statuses). The loop must end (at
// the end of the stream at the latest) without crashing or allocating
// beyond the framing's limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/rpc/clientconn.h"
#include "net/rpc/flags.h"
#include "net/rpc/handshake.h"
#include "net/rpc/rwwatcher.h"
#include "net/rpc/testchannel/testchannel.h"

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
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(sv[1], data + done, size - done);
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
  auto c = std::make_shared<conn>(false, std::make_unique<noAuth>("peer"),
                                  std::make_unique<connReadWriteWatcher>(sv[0], "fuzz", "peer"));
  c->init("unix", "fuzz", "peer", "fuzz", {});
  c->setProtocol(data != nullptr && size > 0 ? 4 + data[0] % 8 : 4);
  nc->runReader(c);
  c->close();
  cc->Close().IgnoreError();
  return 0;
}
