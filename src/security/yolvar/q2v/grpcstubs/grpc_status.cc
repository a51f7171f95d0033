/*
 * Turns a finished call's gRPC status into the project's Status, writing the code as a name and
 * the message after it.
 */
#include "security/yolvar/q2v/grpcstubs/grpc_status.h"

#include <string>

#include "util/gofmt/format.h"

namespace qcm::security::yolvar::q2v::grpcstubs {

namespace {

// The table is indexed by the numeric status code, so its order must follow the enum:
// UNIMPLEMENTED is 12 and picks "Unimplemented".
const char* CodeName(grpc::StatusCode c) {
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  int i = static_cast<int>(c);
  // The bound 17 must match the table's length; a code outside 0 to 16 reads as "Unknown" instead
  // of indexing past the array.
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

}  // namespace

Status FromGrpcStatus(const grpc::Status& s) {
  // An OK status returns early, so its message, if set, is dropped.
  if (s.ok()) return Status();
  return Status::New(fmt::Sprintf("rpc error: code = %s desc = %s",
                                  CodeName(s.error_code()), s.error_message()));
}

}  // namespace qcm::security::yolvar::q2v::grpcstubs
