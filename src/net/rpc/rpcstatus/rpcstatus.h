// The RPC framework's error spaces and the functions that classify its
// statuses.
//
// "RPC" holds the framework's own codes 0 to 24 (a network space, so its
// statuses also tell time-outs and temporary failures); "APP" holds
// application errors with a nonzero application code and "ZERO_APP" those
// whose application code is 0 (carried as code 1, since code 0 is no error).
// An UnknownSpace stands for a space named by a peer but not registered here.
//
// The spaces are immutable process-wide objects; everything here is safe to
// use from any task.
#ifndef QCM_NET_RPC_RPCSTATUS_RPCSTATUS_H_
#define QCM_NET_RPC_RPCSTATUS_RPCSTATUS_H_

#include <cstdint>
#include <string>

#include "util/task/status/coded_status.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::rpcstatus {

// A code of the "RPC" space.
using Code = int64_t;

inline constexpr Code kOK = 0;
inline constexpr Code kError = 1;
inline constexpr Code kClientError = 2;
inline constexpr Code kServerError = 3;
inline constexpr Code kDeadlineExceeded = 4;
inline constexpr Code kUnreachable = 5;
inline constexpr Code kCancelled = 6;
inline constexpr Code kStreamBroken = 7;
inline constexpr Code kRateACLLimited = 8;
inline constexpr Code kRateACLRejected = 9;
inline constexpr Code kEarlyRejected = 10;
inline constexpr Code kDuplicateRequest = 11;
inline constexpr Code kIncompleteRequest = 12;
inline constexpr Code kNoSuchMethod = 13;
inline constexpr Code kServerDeadlineExceeded = 14;
inline constexpr Code kInsufficientSecurity = 15;
inline constexpr Code kCredsPolicyRejected = 16;
inline constexpr Code kFlowControlDenyRetryable = 17;
inline constexpr Code kFlowControlDenyNonretryable = 18;
inline constexpr Code kDependencyBlocked = 19;
inline constexpr Code kLabelACLRejected = 20;
inline constexpr Code kInvalidDelegationToken = 21;
inline constexpr Code kClientPayloadTooLarge = 22;
inline constexpr Code kServerPayloadTooLarge = 23;
inline constexpr Code kPayloadOverRequestedLimit = 24;

// A code of the older status encoding, 0 to 8.
using Legacy = int64_t;

// The code's text ("DEADLINE_EXCEEDED"); "unknown status <n>" outside 0-24.
std::string CodeString(Code code);
// The legacy code's text; "unknown legacy status <n>" for 1 and outside 0-8.
std::string LegacyString(Legacy code);

// The three registered spaces, valid for the life of the process.
const ::qcm::util::task::status::NetSpace* RPCSpace();
const ::qcm::util::task::status::Space* AppSpace();
const ::qcm::util::task::status::Space* ZeroAppSpace();
// "RPC-Space", "APP-Space", "ZERO_APP-Space"; empty for any other space.
std::string SpaceString(const ::qcm::util::task::status::Space* space);

// A space known only by the name a peer sent: no code texts, canonical
// code UNKNOWN.
class UnknownSpace final : public ::qcm::util::task::status::Space {
 public:
  explicit UnknownSpace(std::string name) : name_(std::move(name)) {}
  ::qcm::util::task::status::Code CanonicalCode(
      const ::qcm::util::task::status::StatusRep& status) const override;
  std::string CodeText(::qcm::util::task::status::Code code) const override;
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// A status of `space` (not the canonical one) with `code` and `msg`.
qcm::Status NewStatus(const ::qcm::util::task::status::Space* space, Code code,
                      std::string msg);

// OK for OK; `err`'s own status when it carries an "RPC" one; otherwise a
// new "RPC" status with `code` and err's text.
qcm::Status Default(const qcm::Status& err, Code code);
// True for (OK, 0) and for an "RPC" status with exactly `code`.
bool IsCode(const qcm::Status& err, Code code);

struct ApplicationError {
  int64_t code = 0;
  std::string message;
  bool found = false;
};
// An "APP" status gives its code and message; a "ZERO_APP" one 0 and its
// message; anything else nothing found.
ApplicationError IsApplicationError(const qcm::Status& err);
// The code's localized / persistent flag for an "RPC" status with code 0 to
// 24; false otherwise.
bool IsLocalizedError(const qcm::Status& err);
bool IsPersistentError(const qcm::Status& err);
// The legacy code of a status: 0 for OK, the table's entry for an "RPC"
// code 0-24, else 6 (APP_ERROR).
Legacy ToLegacy(const qcm::Status& status);

// Registers "RPC", "APP" and "ZERO_APP", in that order. Idempotent; before
// anything looks the spaces up by name.
void RegisterRpcstatus();

}  // namespace qcm::net::rpc::rpcstatus

#endif  // QCM_NET_RPC_RPCSTATUS_RPCSTATUS_H_
