// gRPC stubs of version 2 of the session agent's service: the server
// interfaces, registration under the default or another name, the
// placeholder server and the client.
#ifndef QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_Q2VGRPC_Q2VGRPC_H_
#define QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_Q2VGRPC_Q2VGRPC_H_

#include <memory>
#include <string_view>

#include "security/yolvar/q2v/grpcstubs/grpcstubs.h"
#include "security/yolvar/q2v/proto/v2/q2v.pb.h"

namespace qcm::security::yolvar::q2v::proto::v2::q2vgrpc {

struct Version {
  using Req = ::q2v::proto::v2::SessionReq;
  using Resp = ::q2v::proto::v2::SessionResp;
  static constexpr char kFullName[] = "q2v.proto.v2.Q2VService";
  static constexpr char kFilename[] = "security/yolvar/q2v/proto/v2/q2v.proto";
};

using Stubs = grpcstubs::Stubs<Version>;
using Q2VServiceServer = Stubs::Server;
using Q2VService_SetUpSessionServer = Stubs::ServerStream;
using Q2VService_SetUpSessionClient = Stubs::ClientStream;
using UnimplementedQ2VServiceServer = Stubs::Unimplemented;
using Q2VServiceClient = Stubs::Client;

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

}  // namespace qcm::security::yolvar::q2v::proto::v2::q2vgrpc

#endif  // QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_Q2VGRPC_Q2VGRPC_H_
