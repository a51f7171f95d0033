// Version 1 of the session agent's service on the in-house RPC framework:
// the server interfaces and the service description, registered with the
// framework's registry by RegisterV1. Nothing in this program serves or
// calls version 1; it is registered so the registry knows both versions.
#ifndef QCM_SECURITY_YOLVAR_Q2V_PROTO_V1_H_
#define QCM_SECURITY_YOLVAR_Q2V_PROTO_V1_H_

#include "net/rpc/desc.h"
#include "security/yolvar/q2v/proto/q2v.pb.h"
#include "security/yolvar/q2v/stubs/inhouse.h"

namespace qcm::security::yolvar::q2v::proto {

using SessionReq = ::q2v::proto::SessionReq;
using SessionResp = ::q2v::proto::SessionResp;

using Q2VService_SetUpSessionServer = stubs::ServerStream<SessionReq, SessionResp>;
using GRPCQ2VService_SetUpSessionServer =
    stubs::GRPCServerStream<SessionReq, SessionResp>;
using Q2VServiceServer = stubs::Server<SessionReq, SessionResp>;
using GRPCQ2VServiceServer = stubs::GRPCServer<SessionReq, SessionResp>;
using SetUpSessionFunc = stubs::SetUpSessionFunc<SessionReq, SessionResp>;

inline constexpr char kFilename[] = "security/yolvar/q2v/proto/q2v.proto";
inline constexpr char kFullName[] = "q2v.proto.Q2VService";

// The description (static; registered under "Q2VService" and kFullName).
net::rpc::ServiceDesc& Q2VServiceDesc();

// Registers the description under "Q2VService", then under kFullName;
// idempotent. Before version 2 in the registration list.
void RegisterV1();

}  // namespace qcm::security::yolvar::q2v::proto

#endif  // QCM_SECURITY_YOLVAR_Q2V_PROTO_V1_H_
