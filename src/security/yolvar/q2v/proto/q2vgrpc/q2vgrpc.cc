/*
 * Adds this version's placeholder entry once per process, however many callers or threads ask for
 * it.
 */
#include "security/yolvar/q2v/proto/q2vgrpc/q2vgrpc.h"

#include <mutex>

namespace qcm::security::yolvar::q2v::proto::q2vgrpc {

void RegisterQ2vgrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)Stubs::Default();
    Stubs::AddPlaceholder();
  });
}

}  // namespace qcm::security::yolvar::q2v::proto::q2vgrpc
