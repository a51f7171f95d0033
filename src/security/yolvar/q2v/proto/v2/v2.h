// Version 2 of the session agent's service on the in-house RPC framework:
// the server interfaces and the service description, registered with the
// framework's registry by RegisterV2.
#ifndef QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_V2_H_
#define QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_V2_H_

#include "net/rpc/desc.h"
#include "security/yolvar/q2v/proto/v2/q2v.pb.h"
#include "security/yolvar/q2v/stubs/inhouse.h"

namespace qcm::security::yolvar::q2v::proto::v2 {

using SessionReq = ::q2v::proto::v2::SessionReq;
using SessionResp = ::q2v::proto::v2::SessionResp;

using Q2VService_SetUpSessionServer = stubs::ServerStream<SessionReq, SessionResp>;
using GRPCQ2VService_SetUpSessionServer =
    stubs::GRPCServerStream<SessionReq, SessionResp>;
using Q2VServiceServer = stubs::Server<SessionReq, SessionResp>;
using GRPCQ2VServiceServer = stubs::GRPCServer<SessionReq, SessionResp>;
using SetUpSessionFunc = stubs::SetUpSessionFunc<SessionReq, SessionResp>;

inline constexpr char kFilename[] = "security/yolvar/q2v/proto/v2/q2v.proto";
inline constexpr char kFullName[] = "q2v.proto.v2.Q2VService";

// The description (static; registered under "Q2VService" and kFullName).
net::rpc::ServiceDesc& Q2VServiceDesc();

// Registers the description under "Q2VService", then under kFullName;
// idempotent. After the version 1 package in the registration list, so that
// the short name names this version.
void RegisterV2();

}  // namespace qcm::security::yolvar::q2v::proto::v2

#endif  // QCM_SECURITY_YOLVAR_Q2V_PROTO_V2_V2_H_
