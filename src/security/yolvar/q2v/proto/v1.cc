/*
 * Builds the version 1 service description once, on first use, and registers that one object under
 * both the short and the full service name.
 */
#include "security/yolvar/q2v/proto/v1.h"

#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::security::yolvar::q2v::proto {

net::rpc::ServiceDesc& Q2VServiceDesc() {
  // No server-required level: the framework's default, the strongest.
  static util::nodestructor::NoDestructor<net::rpc::ServiceDesc> desc(
      stubs::MakeServiceDesc<SessionReq, SessionResp>({
          .filename = kFilename,
          .full_name = kFullName,
          .package_name = "q2v.proto",
          .server_required_security_level = "",
          .handler_type = "(*proto.Q2VServiceServer)(nil)",
          .grpc_handler_type = "(*proto.GRPCQ2VServiceServer)(nil)",
      }));
  return *desc;
}

void RegisterV1() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Version 2 registers the same short name later and takes it over, so only the full name keeps
    // leading to this description.
    net::rpc::RegisterServiceDesc(stubs::kServiceName, &Q2VServiceDesc());
    net::rpc::RegisterServiceDesc(kFullName, &Q2VServiceDesc());
  });
}

}  // namespace qcm::security::yolvar::q2v::proto
