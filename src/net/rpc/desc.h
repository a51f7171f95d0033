// Service descriptions of the in-house RPC framework and the process-wide
// registry that maps service names to them.
//
// A description is static data written by the schema generator (or by hand
// for a stub package); the registry keeps a pointer, so a registered
// description must live for the rest of the process. Registration derives
// each method's security state; afterwards only securityState may change,
// and only upwards (by compare-and-swap).
//
// Thread-safety: the registry is guarded by one reader/writer lock; the
// read-only fields of a registered description may be read from any thread.
#ifndef QCM_NET_RPC_DESC_H_
#define QCM_NET_RPC_DESC_H_

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// A security requirement; a larger value is stronger.
enum class SecState : uint32_t {
  kUnset = 0,
  kNone = 1,
  kIntegrity = 2,
  kPrivacyAndIntegrity = 3,
  kStrongPrivacyAndIntegrity = 4,
};

// "NONE" .. "STRONG_PRIVACY_AND_INTEGRITY" for 1 to 4, empty otherwise.
std::string SecStateString(SecState s);

// What a description says about fail-fast.
enum class FailFastOption : int {
  kUnspecified = 0,  // the description says nothing
  kNotFailFast = 1,
  kFailFast = 2,
};

// The security state named by `level`: empty gives kUnset, the four level
// names their states. Any other text (lower case included) logs an ERROR
// line naming `name` and the text and gives kNone.
SecState SecStateFromLevel(std::string_view name, std::string_view level);

// A typed empty message standing for a message type; null for none.
using MessageType = const google::protobuf::Message*;

// Server function of a unary method: (service value, call, request).
using MethodHandler = Status (*)(const std::any& service, void* call,
                                 const google::protobuf::Message& request);
// Server function of a stream: (context, service value, stream).
using StreamHandler = Status (*)(const context::Context& ctx,
                                 const std::any& service,
                                 rpctypes::Stream* stream);

// What the call path reads of a method or stream description alike.
class RpcDesc {
 public:
  virtual ~RpcDesc() = default;
  virtual const std::string& name() const = 0;
  // The stored security state, or the default of the flag
  // rpc_security_level_default_integrity (INTEGRITY when set, else NONE)
  // when none is stored. The flag is read at each call.
  SecState secState() const;
  virtual FailFastOption failFast() const = 0;
  // The deadline in whole nanoseconds, and whether the description sets it.
  virtual std::pair<std::chrono::nanoseconds, bool> timeout() const = 0;
  // Raises the security state to `s`; never lowers it. True when this
  // call raised it.
  bool upgradeSecState(SecState s);
  SecState serverRequiredSecState() const {
    return server_required_security_state_.load(std::memory_order_relaxed);
  }

  // Derives both security states from the level texts.
  virtual void Init() = 0;

 protected:
  RpcDesc() = default;
  RpcDesc(const RpcDesc& o)
      : security_state_(o.security_state_.load()),
        server_required_security_state_(
            o.server_required_security_state_.load()) {}
  void InitStates(std::string_view level, std::string_view required_level);
  std::string StatesString() const;

 private:
  std::atomic<SecState> security_state_{SecState::kUnset};
  std::atomic<SecState> server_required_security_state_{SecState::kUnset};
};

// One unary method.
struct MethodDesc : RpcDesc {
  // Presence bits of optional_fields.
  static constexpr int32_t kLegacyStreamingBit = 1 << 0;
  static constexpr int32_t kDeadlineBit = 1 << 2;
  static constexpr int32_t kFailFastBit = 1 << 4;
  static constexpr int32_t kClientLoggingBit = 1 << 5;
  static constexpr int32_t kServerLoggingBit = 1 << 6;

  std::string method_name;
  std::string package_name;
  MessageType argument_type = nullptr;
  MessageType result_type = nullptr;
  MessageType stream_type = nullptr;
  MessageType legacy_response_type = nullptr;
  std::string protocol;
  double deadline = 0;  // seconds
  bool duplicate_suppression = false;
  bool fail_fast = false;
  int32_t client_logging = 0;
  int32_t server_logging = 0;
  std::string security_level;
  std::string server_required_security_level;
  std::string response_format;
  std::string request_format;
  std::string security_label;
  bool end_user_creds_requested = false;
  int64_t legacy_client_initial_tokens = 0;
  int64_t legacy_server_initial_tokens = 0;
  int32_t optional_fields = 0;
  MethodHandler handler = nullptr;
  bool is_registered_handler = false;

  const std::string& name() const override { return method_name; }
  FailFastOption failFast() const override;
  std::pair<std::chrono::nanoseconds, bool> timeout() const override;
  void Init() override;
  // The record with its field names, as in the registration log line.
  std::string String() const;
};

// One bidirectional stream.
struct StreamDesc : RpcDesc {
  // Presence bits of optional_fields.
  static constexpr int32_t kTokenUnitBit = 1 << 2;
  static constexpr int32_t kClientLoggingBit = 1 << 5;
  static constexpr int32_t kServerLoggingBit = 1 << 6;
  static constexpr int32_t kDeadlineBit = 1 << 7;
  static constexpr int32_t kFailFastBit = 1 << 8;
  static constexpr int32_t kLegacyMixedResultTypeBit = 1 << 10;
  static constexpr int32_t kServerRequiredSecurityLevelBit = 1 << 12;

  std::string stream_name;
  std::string package_name;
  MessageType client_message_type = nullptr;
  MessageType server_message_type = nullptr;
  int64_t client_initial_tokens = 0;
  int64_t server_initial_tokens = 0;
  std::string token_unit;
  std::string security_level;
  std::string server_required_security_level;
  std::string security_label;
  int32_t client_logging = 0;
  int32_t server_logging = 0;
  double deadline = 0;  // seconds
  bool fail_fast = false;
  bool end_user_creds_requested = false;
  std::string response_format;
  std::string request_format;
  MessageType legacy_result_type = nullptr;
  MessageType legacy_stream_type = nullptr;
  MessageType legacy_mixed_result_type = nullptr;
  int32_t optional_fields = 0;
  StreamHandler handler = nullptr;

  const std::string& name() const override { return stream_name; }
  FailFastOption failFast() const override;
  std::pair<std::chrono::nanoseconds, bool> timeout() const override;
  void Init() override;
  std::string String() const;
};

// One service. Registered descriptions are never copied.
struct ServiceDesc {
  std::string filename;      // schema file path as registered
  std::string service_name;  // short name
  // The name of the in-house and the gRPC-form server interface types; the
  // type tokens of the description.
  std::string handler_type;
  std::string grpc_handler_type;
  std::string full_name;
  double failure_detection_delay = 0;  // seconds
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  int32_t optional_fields = 0;

  // The schema file that declares the service, as a descriptor message;
  // "rpc: could not find descriptor for <full name>" when the file was
  // never registered.
  StatusOr<google::protobuf::FileDescriptorProto> ProtoDesc() const;

  // The record with its field names ("&{Filename:... ServiceName:...}").
  std::string String() const;
};

// Logs "RegisterServiceDesc(%q, %+v)" at verbosity 3 (deferred until
// start-up when called before it), stores `desc` under `name` (replacing an
// earlier entry) and initialises the security states of every method, then
// every stream. `desc` must outlive the process.
void RegisterServiceDesc(std::string_view name, ServiceDesc* desc);

// The description registered under `name`, or null.
const ServiceDesc* LookupService(std::string_view name);

// The first method named `method` of the service registered under
// `service`, or null. Streams are not searched.
const MethodDesc* LookupMethod(std::string_view service,
                               std::string_view method);

// Whether `md` is a legacy-streaming method (one request, a series of
// responses); false for none.
inline bool legacyStreaming(const MethodDesc* md) {
  return md != nullptr && (md->optional_fields & MethodDesc::kLegacyStreamingBit) != 0;
}

// Splits a method path "/pkg.Svc/Get" into service and method; either may
// be empty, and both are for paths it cannot split.
std::pair<std::string, std::string> ParseMethod(std::string_view path);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_DESC_H_
