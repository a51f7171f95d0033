// rpc-testpeer --listen=tcp:HOST:PORT|unix:PATH [--version=1.N]
// [--max-format=N] [--lameduck] [--fdd=S] [--label=TEXT] [--hc-version=N]
// [--mute] [--cfs-backoff=S] [--delay=D] [--fail=CODE] [--abort-after=N]
// [--testauth]: a test server end of RPC connections serving the Echo test
// service. Prints "listening ADDR" as its first line, then serves until
// killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/rpc/testpeer/testpeer.h"

int main(int argc, char** argv) {
  using namespace ::qcm::net::rpc::testpeer;
  std::string listen;
  auto o = ParseArgs(argc, argv, &listen);
  if (!o.ok()) {
    std::fprintf(stderr, "rpc-testpeer: %s\n", o.status().Text().c_str());
    return 2;
  }
  auto peer = TestPeer::Listen(listen, *o);
  if (!peer.ok()) {
    std::fprintf(stderr, "rpc-testpeer: %s\n", peer.status().Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*peer)->Addr().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
