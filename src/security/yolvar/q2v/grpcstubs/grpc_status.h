// gRPC status values as the project's Status.
#ifndef QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPC_STATUS_H_
#define QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPC_STATUS_H_

#include "grpcpp/grpcpp.h"
#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::grpcstubs {

// OK for an OK status, else "rpc error: code = <Name> desc = <message>".
Status FromGrpcStatus(const grpc::Status& s);

}  // namespace qcm::security::yolvar::q2v::grpcstubs

#endif  // QCM_SECURITY_YOLVAR_Q2V_GRPCSTUBS_GRPC_STATUS_H_
