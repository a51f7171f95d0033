/*
 * Keeps a process-wide table of service descriptions and answers what the call path asks of them:
 * security state, deadline and fail-fast. Registration stores the caller's pointer under a name
 * and, still holding the write lock, turns the level texts of each method and stream into atomic
 * states. Lookups hold the shared lock just long enough to find the pointer, and the states are
 * then read and raised without the lock. Registering a description again recomputes its states,
 * which discards earlier upgrades.
 */
#include "net/rpc/desc.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log/log.h"
#include "google/protobuf/descriptor.h"
#include "net/rpc/flags.h"
#include "net/rpc/initf.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace {

// The lock guards the map, not the descriptions it points to, which the registry does not own. The
// transparent comparator lets lookups search by string_view without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ServiceDesc*, std::less<>> services;
};

// Built on first use, so registrations made by static initialisers work in any order, and never
// destroyed, so lookups during process exit still find it.
Registry& GetRegistry() {
  static util::nodestructor::NoDestructor<Registry> r;
  return *r;
}

// Go-style %v of a float: no trailing zeros.
std::string Float(double v) { return fmt::Sprintf("%v", v); }

std::string TypeName(MessageType t) {
  return t == nullptr ? "<nil>" : "&" + t->GetDescriptor()->full_name() + "{}";
}

// Function pointers have no direct %p form, hence the cast to void*. The text differs between
// builds and possibly between runs, so it is fit for logs only.
template <typename F>
std::string Address(F f) {
  if (f == nullptr) return "<nil>";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(f));
  return buf;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// Fractions of a nanosecond are dropped toward zero: 1.5 gives 1500000000 and 0.0000000019 gives
// 1. The product must fit in int64_t, which allows roughly 292 years.
std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(s * 1e9)));
}

}  // namespace

// SecStateFromLevel compares level texts with these results, so changing a string here also
// changes which texts are accepted in descriptions.
std::string SecStateString(SecState s) {
  switch (s) {
    case SecState::kNone:
      return "NONE";
    case SecState::kIntegrity:
      return "INTEGRITY";
    case SecState::kPrivacyAndIntegrity:
      return "PRIVACY_AND_INTEGRITY";
    case SecState::kStrongPrivacyAndIntegrity:
      return "STRONG_PRIVACY_AND_INTEGRITY";
    default:
      return "";
  }
}

SecState SecStateFromLevel(std::string_view name, std::string_view level) {
  if (level.empty()) return SecState::kUnset;
  for (SecState s : {SecState::kNone, SecState::kIntegrity,
                     SecState::kPrivacyAndIntegrity,
                     SecState::kStrongPrivacyAndIntegrity}) {
    if (level == SecStateString(s)) return s;
  }
  base::log::Errorf("RPC: unknown security level at initialization: %s%s",
                    name, level);
  // An unknown text gives kNone and not kUnset, so the flag default does not apply to it.
  return SecState::kNone;
}

SecState RpcDesc::secState() const {
  SecState s = security_state_.load(std::memory_order_relaxed);
  // A stored kNone is returned as it is, so a description that says "NONE" is not lifted by the
  // integrity flag.
  if (s != SecState::kUnset) return s;
  return SecurityLevelDefaultIntegrity() ? SecState::kIntegrity
                                         : SecState::kNone;
}

// Compare-and-swap loop, so concurrent callers can only move the state upwards. With nothing
// stored and the integrity flag on, asking for kIntegrity returns false and leaves the state
// unset, while kPrivacyAndIntegrity (3 against 2) is stored.
bool RpcDesc::upgradeSecState(SecState s) {
  SecState cur = security_state_.load();
  for (;;) {
    // An unset state stands for the flag default while comparing.
    SecState effective = cur;
    if (cur == SecState::kUnset) {
      effective = SecurityLevelDefaultIntegrity() ? SecState::kIntegrity
                                                  : SecState::kNone;
    }
    if (s <= effective) return false;
    // A failed exchange reloads cur, so the next round compares with the newest state and gives up
    // if another thread has already reached `s`. The weak form may also fail for no reason, which
    // the loop absorbs.
    if (security_state_.compare_exchange_weak(cur, s)) return true;
  }
}

void RpcDesc::InitStates(std::string_view level,
                         std::string_view required_level) {
  security_state_.store(SecStateFromLevel(name(), level));
  // The two empty texts differ: no level leaves the state to the flag, but no required level means
  // the strongest requirement.
  server_required_security_state_.store(
      required_level.empty() ? SecState::kStrongPrivacyAndIntegrity
                             : SecStateFromLevel(name(), required_level));
}

// Prints the raw stored numbers, not the flag default. After initialising with both level texts
// empty it gives 0 and 4.
std::string RpcDesc::StatesString() const {
  return fmt::Sprintf(
      "securityState:%d serverRequiredSecurityState:%d",
      static_cast<uint32_t>(security_state_.load()),
      static_cast<uint32_t>(server_required_security_state_.load()));
}

FailFastOption MethodDesc::failFast() const {
  // The presence bit decides. A fail_fast of true without the bit still counts as unspecified.
  if ((optional_fields & kFailFastBit) == 0) {
    return FailFastOption::kUnspecified;
  }
  return fail_fast ? FailFastOption::kFailFast : FailFastOption::kNotFailFast;
}

// The duration is computed even when the bit is missing, so callers must check the second value
// before using it.
std::pair<std::chrono::nanoseconds, bool> MethodDesc::timeout() const {
  return {Seconds(deadline), (optional_fields & kDeadlineBit) != 0};
}

void MethodDesc::Init() {
  InitStates(security_level, server_required_security_level);
}

// Optional fields are printed as a decimal sum of bits: a method that sets deadline (4) and
// fail-fast (16) shows OptionalFields:20.
std::string MethodDesc::String() const {
  return "{MethodName:" + method_name + " PackageName:" + package_name +
         " ArgumentType:" + TypeName(argument_type) +
         " ResultType:" + TypeName(result_type) +
         " StreamType:" + TypeName(stream_type) +
         " LegacyResponseType:" + TypeName(legacy_response_type) +
         " Protocol:" + protocol + " Deadline:" + Float(deadline) +
         " DuplicateSuppression:" + Bool(duplicate_suppression) +
         " FailFast:" + Bool(fail_fast) +
         " ClientLogging:" + std::to_string(client_logging) +
         " ServerLogging:" + std::to_string(server_logging) +
         " SecurityLevel:" + security_level +
         " ServerRequiredSecurityLevel:" + server_required_security_level +
         " ResponseFormat:" + response_format +
         " RequestFormat:" + request_format +
         " SecurityLabel:" + security_label +
         " EndUserCredsRequested:" + Bool(end_user_creds_requested) +
         " LegacyClientInitialTokens:" +
         std::to_string(legacy_client_initial_tokens) +
         " LegacyServerInitialTokens:" +
         std::to_string(legacy_server_initial_tokens) +
         " OptionalFields:" + std::to_string(optional_fields) +
         " Handler:" + Address(handler) +
         " isRegisteredHandler:" + Bool(is_registered_handler) + " " +
         StatesString() + "}";
}

FailFastOption StreamDesc::failFast() const {
  // The bit is the stream's own constant, 256, where methods use 16, so the masks of the two kinds
  // cannot be exchanged.
  if ((optional_fields & kFailFastBit) == 0) {
    return FailFastOption::kUnspecified;
  }
  return fail_fast ? FailFastOption::kFailFast : FailFastOption::kNotFailFast;
}

std::pair<std::chrono::nanoseconds, bool> StreamDesc::timeout() const {
  return {Seconds(deadline), (optional_fields & kDeadlineBit) != 0};
}

void StreamDesc::Init() {
  InitStates(security_level, server_required_security_level);
}

std::string StreamDesc::String() const {
  return "{StreamName:" + stream_name + " PackageName:" + package_name +
         " ClientMessageType:" + TypeName(client_message_type) +
         " ServerMessageType:" + TypeName(server_message_type) +
         " ClientInitialTokens:" + std::to_string(client_initial_tokens) +
         " ServerInitialTokens:" + std::to_string(server_initial_tokens) +
         " TokenUnit:" + token_unit + " SecurityLevel:" + security_level +
         " ServerRequiredSecurityLevel:" + server_required_security_level +
         " SecurityLabel:" + security_label +
         " ClientLogging:" + std::to_string(client_logging) +
         " ServerLogging:" + std::to_string(server_logging) +
         " Deadline:" + Float(deadline) + " FailFast:" + Bool(fail_fast) +
         " EndUserCredsRequested:" + Bool(end_user_creds_requested) +
         " ResponseFormat:" + response_format +
         " RequestFormat:" + request_format +
         " LegacyResultType:" + TypeName(legacy_result_type) +
         " LegacyStreamType:" + TypeName(legacy_stream_type) +
         " LegacyMixedResultType:" + TypeName(legacy_mixed_result_type) +
         " OptionalFields:" + std::to_string(optional_fields) +
         " Handler:" + Address(handler) + " " + StatesString() + "}";
}

// Finds the file only if its generated code is linked in and `filename` matches the registered
// path exactly. The error names the service, not the file. The result is a copy that the caller
// owns.
StatusOr<google::protobuf::FileDescriptorProto> ServiceDesc::ProtoDesc() const {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          filename);
  if (file == nullptr) {
    return Status::New(
        fmt::Sprintf("rpc: could not find descriptor for %s", full_name));
  }
  google::protobuf::FileDescriptorProto out;
  file->CopyTo(&out);
  return out;
}

std::string ServiceDesc::String() const {
  std::string methods_text;
  for (const MethodDesc& m : methods) {
    // The text of an entry is never empty, so an empty string here means the first entry, which
    // gets no leading space.
    if (!methods_text.empty()) methods_text += " ";
    methods_text += m.String();
  }
  std::string streams_text;
  for (const StreamDesc& s : streams) {
    if (!streams_text.empty()) streams_text += " ";
    streams_text += s.String();
  }
  return "&{Filename:" + filename + " ServiceName:" + service_name +
         " HandlerType:" + handler_type +
         " GRPCHandlerType:" + grpc_handler_type + " FullName:" + full_name +
         " FailureDetectionDelay:" + Float(failure_detection_delay) +
         " Methods:[" + methods_text + "] Streams:[" + streams_text +
         "] OptionalFields:" + std::to_string(optional_fields) + "}";
}

void RegisterServiceDesc(std::string_view name, ServiceDesc* desc) {
  // The callback may run later, so it owns a copy of the name, while the bare `desc` pointer
  // relies on the description outliving the process. The text is built when the callback runs and
  // shows the states of that moment.
  Initf([name = std::string(name), desc] {
    return fmt::Sprintf("RegisterServiceDesc(%q, %+v)", name, desc->String());
  });
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  r.services[std::string(name)] = desc;
  // Done before the lock is released, so a thread that finds the service by lookup sees its states
  // already derived.
  for (MethodDesc& m : desc->methods) m.Init();
  for (StreamDesc& s : desc->streams) s.Init();
}

const ServiceDesc* LookupService(std::string_view name) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.services.find(name);
  // The pointer is used after the lock is gone. That works because entries are never erased and
  // descriptions are never freed.
  return it == r.services.end() ? nullptr : it->second;
}

const MethodDesc* LookupMethod(std::string_view service,
                               std::string_view method) {
  const ServiceDesc* desc = LookupService(service);
  if (desc == nullptr) return nullptr;
  for (const MethodDesc& m : desc->methods) {
    // Points into the service's own vector, so methods must not be added or removed once the
    // service is registered.
    if (m.method_name == method) return &m;
  }
  return nullptr;
}

std::pair<std::string, std::string> ParseMethod(std::string_view path) {
  // Four characters is the shortest path with both parts, such as "/a/b" or "/a.b". Shorter ones
  // give two empty strings.
  if (path.size() < 4 || path[0] != '/') return {};
  size_t slash = path.rfind('/');
  // The first character is a slash, so position 0 means there is no other. For "/pkg.Svc/Get" the
  // last slash is at 8, giving "pkg.Svc" and "Get"; "/a/b/c" gives "a/b" and "c".
  if (slash > 0) {
    return {std::string(path.substr(1, slash - 1)),
            std::string(path.substr(slash + 1))};
  }
  // With only the leading slash, the first dot separates: "/Svc.Get" gives "Svc" and "Get", but
  // "/pkg.Svc.Get" gives "pkg" and "Svc.Get".
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {};
  return {std::string(path.substr(1, dot - 1)),
          std::string(path.substr(dot + 1))};
}

}  // namespace qcm::net::rpc
