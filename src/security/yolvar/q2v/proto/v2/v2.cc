/*
 * Holds the single version 2 service description, built on first use, and registers it under the
 * short and the full service name.
 */
#include "security/yolvar/q2v/proto/v2/v2.h"

#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::security::yolvar::q2v::proto::v2 {

net::rpc::ServiceDesc& Q2VServiceDesc() {
  // The level "NONE" is not empty, so MakeServiceDesc also sets its presence bit, which version
  // 1's empty level leaves clear.
  static util::nodestructor::NoDestructor<net::rpc::ServiceDesc> desc(
      stubs::MakeServiceDesc<SessionReq, SessionResp>({
          .filename = kFilename,
          .full_name = kFullName,
          .package_name = "q2v.proto.v2",
          .server_required_security_level = "NONE",
          .handler_type = "(*v2.Q2VServiceServer)(nil)",
          .grpc_handler_type = "(*v2.GRPCQ2VServiceServer)(nil)",
      }));
  return *desc;
}

void RegisterV2() {
  static std::once_flag once;
  std::call_once(once, [] {
    net::rpc::RegisterServiceDesc(stubs::kServiceName, &Q2VServiceDesc());
    net::rpc::RegisterServiceDesc(kFullName, &Q2VServiceDesc());
  });
}

}  // namespace qcm::security::yolvar::q2v::proto::v2
