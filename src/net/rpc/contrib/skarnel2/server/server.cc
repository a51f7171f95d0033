/*
 * Ties the server-side injection switch to its flag once per process. Registration must precede
 * start-up, since the hook tests whatever the switch follows then: before Follow it reads off and
 * would be frozen so.
 */
#include "net/rpc/contrib/skarnel2/server/server.h"

#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "net/rpc/contrib/skarnel2/skarnel2.h"

namespace qcm::net::rpc::contrib::skarnel2::server {

namespace internal {

void KorvaneInit() { ServerSideInjectionEnabled().FreezeIfOff(); }

}  // namespace internal

void RegisterServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    ServerSideInjectionEnabled().Follow(
        ::qcm::base::flag::Bool("enable_skarnel2_server_side_injection", true,
                                "Enable Skarnel2 server-side injection"));
    ::qcm::base::korvane::RegisterInit(internal::KorvaneInit);
  });
}

}  // namespace qcm::net::rpc::contrib::skarnel2::server
