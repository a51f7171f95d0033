// gRPC stubs of version 1 of the session agent's service: the server
// interfaces, registration under the default or another name and the
// placeholder server. Version 1 has no client stub.
#ifndef QCM_SECURITY_YOLVAR_Q2V_PROTO_Q2VGRPC_Q2VGRPC_H_
#define QCM_SECURITY_YOLVAR_Q2V_PROTO_Q2VGRPC_Q2VGRPC_H_

#include <memory>
#include <string_view>

#include "security/yolvar/q2v/grpcstubs/grpcstubs.h"
#include "security/yolvar/q2v/proto/q2v.pb.h"

namespace qcm::security::yolvar::q2v::proto::q2vgrpc {

struct Version {
  using Req = ::q2v::proto::SessionReq;
  using Resp = ::q2v::proto::SessionResp;
  static constexpr char kFullName[] = "q2v.proto.Q2VService";
  static constexpr char kFilename[] = "security/yolvar/q2v/proto/q2v.proto";
};

using Stubs = grpcstubs::Stubs<Version>;
using Q2VServiceServer = Stubs::Server;
using Q2VService_SetUpSessionServer = Stubs::ServerStream;
using UnimplementedQ2VServiceServer = Stubs::Unimplemented;

// Registers `server` on `builder` under `service_name`; the returned service
// must outlive the built server.
inline std::unique_ptr<grpc::Service>
RegisterQ2VServiceServerWithServiceRenamed(grpc::ServerBuilder* builder,
                                           Q2VServiceServer* server,
                                           std::string_view service_name) {
  return Stubs::RegisterRenamed(builder, server, service_name);
}

// Adds the placeholder-table entry for the full name; idempotent.
void RegisterQ2vgrpc();

}  // namespace qcm::security::yolvar::q2v::proto::q2vgrpc

#endif  // QCM_SECURITY_YOLVAR_Q2V_PROTO_Q2VGRPC_Q2VGRPC_H_
