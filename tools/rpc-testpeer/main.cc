// rpc-testpeer --listen=tcp:HOST:PORT|unix:PATH [--version=1.N]
// [--max-format=N] [--lameduck] [--fdd=S] [--label=TEXT] [--hc-version=N]
// [--mute] [--cfs-backoff=S] [--delay=D] [--fail=CODE] [--abort-after=N]
// [--testauth] [process flags]: a test server end of RPC connections
// serving the Echo test service. It starts as the tool does (registration
// list, then korvane::Init), so every other argument is a process flag
// (-v, -logtostderr, -log_dir, the rpc_* and blog_* flags ...). Prints
// "listening ADDR" as its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <source_location>
#include <string>
#include <vector>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "migrate/init_list.h"
#include "net/rpc/testpeer/testpeer.h"
#include "platform/allocator/allocator.h"

int main(int argc, char** argv) {
  namespace base = ::qcm::base;
  using namespace ::qcm::net::rpc::testpeer;
  // A server's threads free large answers in turn: they go back to the
  // system at once instead of staying in each thread's arena.
  ::qcm::platform::allocator::ReturnLargeBlocks();
  base::importpath::SetMainPackage(std::source_location::current());
  std::string listen;
  std::vector<std::string> flags;
  auto o = ParseArgs(argc, argv, &listen, &flags);
  flags.insert(flags.begin(), argv[0]);
  base::flag::SetOSArgs(std::move(flags));
  ::qcm::migrate::RegisterAll();
  base::korvane::Init();
  if (o.ok() && base::flag::NArg() > 0) {
    o = ::qcm::Status::New("unknown argument \"" + base::flag::Arg(0) + "\"");
  }
  if (!o.ok()) {
    std::fprintf(stderr, "rpc-testpeer: %s\n", o.status().Text().c_str());
    base::exit::Exit(2);
  }
  auto peer = TestPeer::Listen(listen, *o);
  if (!peer.ok()) {
    std::fprintf(stderr, "rpc-testpeer: %s\n", peer.status().Text().c_str());
    base::exit::Exit(1);
  }
  std::printf("listening %s\n", (*peer)->Addr().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
