// rpc-probe dial ADDR: dials an RPC server at ADDR ("tcp:HOST:PORT",
// "unix:PATH" or "HOST:PORT") through the client's dial steps (switch,
// handshake, client options, server options) and prints
// "connected wire=1.N max_format=F", or "dial failed: " and the status.
// Exit status: 0 connected, 1 dial failed, 2 usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "net/rpc/dialsteps.h"

int main(int argc, char** argv) {
  using namespace ::qcm::net::rpc;
  if (argc != 3 || std::string_view(argv[1]) != "dial") {
    std::fprintf(stderr, "usage: rpc-probe dial ADDR\n");
    return 2;
  }
  dialOptions o;
  o.timeoutSeconds = 30;
  auto d = dialAddress(argv[2], o);
  if (!d.ok()) {
    std::printf("dial failed: %s\n", d.status().Text().c_str());
    return 1;
  }
  std::printf("connected wire=1.%d max_format=%d\n", (*d)->versions.wireVersion,
              (*d)->c->maxSupportedCompressionFormat());
  return 0;
}
