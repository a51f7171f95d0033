// The RPC package's configuration surface: its flags and their value types
// (proxy access lists, the set of binary-log entry kinds kept whole), the
// environment defaults, the package's status values, its exported counters,
// the server id, and the switches other parts of the package consult.
//
// Everything here is made during the package's registration on the start-up
// task and only read afterwards, except the flag values (set by the flag
// parser, read from any task; each locks its own state or is atomic) and the
// counters (atomic).
#ifndef QCM_NET_RPC_CONFIG_H_
#define QCM_NET_RPC_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "base/flag/value.h"
#include "stats/io/metrilo/metrilo.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// ---- Proxy access lists ----

// The proxied roles a list allows for one proxy role.
struct roleSet {
  bool anyRole = false;
  std::set<std::string> roles;
  std::set<std::string> rolePrefixes;

  bool operator==(const roleSet&) const = default;
};

// One list of "proxy-role:role,role;..." mappings, as a flag value.
class proxyInfo final : public ::qcm::base::flag::Value {
 public:
  proxyInfo() = default;

  // No typed value.
  std::any Get() const override { return {}; }
  // Marks the list as set by the command line, then set(text).
  Status Set(std::string_view text) override;
  // The canonical text of the kept mappings.
  std::string String() const override;

  // Replaces the list by `text`: ";"-separated mappings (empty ones
  // skipped), each exactly "proxy:role,role,..." ("*" wildcards, a trailing
  // "*" a prefix). A bad mapping fails with "bad mapping MAPPING"; the
  // mappings before it stay recorded while the text stays empty.
  Status set(std::string_view text);

  bool setByFlag() const;
  // The roles allowed for the proxy role "*"; nullopt until used.
  std::optional<roleSet> anyProxy() const;
  // The roles per named proxy role.
  std::map<std::string, roleSet> proxies() const;

 private:
  void add(const std::string& proxy, std::string_view role)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable ::qcm::Mutex mu_;
  std::string value_ ABSL_GUARDED_BY(mu_);
  std::optional<roleSet> anyProxy_ ABSL_GUARDED_BY(mu_);
  std::optional<std::map<std::string, roleSet>> proxies_ ABSL_GUARDED_BY(mu_);
  bool setByFlag_ ABSL_GUARDED_BY(mu_) = false;
};

// Allow and deny lists under both their current and their older names, and
// another list consulted as well. The lists live for the process.
struct ProxyACL {
  proxyInfo* allowlist = nullptr;
  proxyInfo* denylist = nullptr;
  const ProxyACL* mergedWith = nullptr;
  proxyInfo* whitelist = nullptr;
  proxyInfo* blacklist = nullptr;
};

// Declares PREFIX_whitelist, PREFIX_blacklist, PREFIX_allowlist and
// PREFIX_denylist on `set` (usage texts from `kind`) and then applies the
// default texts, so the listed defaults are empty. Errors of the defaults
// are ignored. The new list is never destroyed.
ProxyACL* ProxyFlag(::qcm::base::flag::FlagSet& set, std::string_view prefix,
                    std::string_view kind, std::string_view allow,
                    std::string_view deny);

// The kind text of the HTTP-over-RPC lists and the two warnings appended to
// the usage texts.
extern const std::string_view kHTTPOverRPCProxyKind;
extern const std::string_view kWhitelistWarning;
extern const std::string_view kBlacklistWarning;

// The package's three lists (the flags' lists are made by registration;
// before it they are empty lists without flags).
const ProxyACL& RPCProxyACL();
const ProxyACL& CompanyProxyACL();
const ProxyACL& HTTPOverRPCProxyACL();

// ---- Binary-log entry kinds kept whole ----

inline constexpr uint32_t kLogClientRequest = 0x01;
inline constexpr uint32_t kLogClientResponse = 0x02;
inline constexpr uint32_t kLogServerRequest = 0x04;
inline constexpr uint32_t kLogServerResponse = 0x08;
inline constexpr uint32_t kLogClientStreamRequest = 0x10;
inline constexpr uint32_t kLogClientStreamResponse = 0x20;
inline constexpr uint32_t kLogServerStreamRequest = 0x40;
inline constexpr uint32_t kLogServerStreamResponse = 0x80;

// The flag value of rpc_log_full_messages: a bit set, stored atomically.
class binaryLogType final : public ::qcm::base::flag::Value {
 public:
  explicit binaryLogType(uint32_t bits = 0) : bits_(bits) {}

  uint32_t bits() const { return bits_.load(std::memory_order_acquire); }
  std::any Get() const override { return bits(); }
  // Parses `text`; on error the old bits stay.
  Status Set(std::string_view text) override;
  // The names of the set bits, lowest first, joined by ",".
  std::string String() const override;

  // "" is the empty set; else ","-separated names and the group words all,
  // client and server. Errors: "unknown rpc_log_full_messages value: %q".
  static StatusOr<uint32_t> parse(std::string_view text);

 private:
  std::atomic<uint32_t> bits_;
};

// ---- Environment defaults ----

// The variable's boolean value ("1", "t", "T", "TRUE", "true", "True" and
// their false forms), `def` when unset or empty. Any other text ends the
// process (status 1) with "error parsing env variable %q=%q as bool: %v".
bool boolFromEnv(const char* name, bool def);
// The variable as a signed decimal 64-bit integer, `def` when unset or
// empty; otherwise ends the process with "error parsing env variable
// %q=%q as integer: %v".
int64_t intFromEnv(const char* name, int64_t def);

// ---- The package's flags ----

// The values of the package's flags; null until registration declares them.
struct PackageFlags {
  ::qcm::base::flag::Int64Value* consistentHashingChannelPickAttempts = nullptr;
  ::qcm::base::flag::BoolValue* enablePrivacyBoostPolicy = nullptr;
  ::qcm::base::flag::BoolValue* clientEnablePelra1 = nullptr;
  ::qcm::base::flag::BoolValue* optInClientConnectionFailureStatus = nullptr;
  ::qcm::base::flag::BoolValue* peerUseRequestedSecurityLevel = nullptr;
  ::qcm::base::flag::Int64Value* zstdCompressionLevel = nullptr;
  ::qcm::base::flag::Int64Value* zstdCompressionWindow = nullptr;
  ::qcm::base::flag::BoolValue* useCompressionFormatFromDescription = nullptr;
  ::qcm::base::flag::BoolValue* enableUDSPassthrough = nullptr;
  ::qcm::base::flag::BoolValue* zstdCompressionEnabled = nullptr;
  ::qcm::base::flag::BoolValue* brotliCompressionEnabled = nullptr;
  ::qcm::base::flag::BoolValue* stroudelCompressionEnabled = nullptr;
  ::qcm::base::flag::BoolValue* inOrderSender = nullptr;
  ::qcm::base::flag::BoolValue* optInServerConnectionFailureStatus = nullptr;
  ::qcm::base::flag::Int64Value* totalServerConnectionLimit = nullptr;
  ::qcm::base::flag::BoolValue* noUsernameOnInsecureRPCs = nullptr;
  ::qcm::base::flag::BoolValue* streamDisableOverrideFirstMsgToken = nullptr;
  ::qcm::base::flag::BoolValue* streamWrapAbortRPCStatus = nullptr;
  ::qcm::base::flag::BoolValue* enableGraceMode = nullptr;
  ::qcm::base::flag::BoolValue* serverAllowsSafeClientFlowControlTokenConfig = nullptr;
  ::qcm::base::flag::BoolValue* streamRetry = nullptr;
  ::qcm::base::flag::BoolValue* gordabelClientEnableServerStreaming = nullptr;
  ::qcm::base::flag::StringValue* subsettingAlgorithm = nullptr;
  ::qcm::base::flag::BoolValue* securityLevelDefaultIntegrity = nullptr;
  ::qcm::base::flag::BoolValue* enableClientStreamLBFeedback = nullptr;
  // The binary-log flags.
  ::qcm::base::flag::BoolValue* binarylog = nullptr;
  binaryLogType* logFullMessages = nullptr;
  ::qcm::base::flag::Int64Value* clientLoggingSize = nullptr;
  ::qcm::base::flag::Int64Value* serverLoggingSize = nullptr;
  ::qcm::base::flag::BoolValue* binarylogLogPayloadTypes = nullptr;
  ::qcm::base::flag::BoolValue* logPrivatePayloads = nullptr;
};
const PackageFlags& Flags();

// The environment defaults as read by registration (the built-in defaults
// before it).
struct EnvDefaults {
  bool binaryInfoGeneration = true;
  int64_t clientLoggingSize = 256;
};
const EnvDefaults& EnvironmentDefaults();

// ---- Counters, server id, switches ----

// Raised for every binary-log error and every entry the log queue drops.
// Published as "rpc-binary-log-errors" and "rpc-binary-log-entries-dropped".
::qcm::stats::io::metrilo::Int& BinaryLogErrors();
::qcm::stats::io::metrilo::Int& BinaryLogEntriesDropped();
inline constexpr std::string_view kBinaryLogErrorsName =
    "rpc-binary-log-errors";
inline constexpr std::string_view kBinaryLogEntriesDroppedName =
    "rpc-binary-log-entries-dropped";

// This process's id as a server, drawn once at registration (0 before).
uint64_t serverID();

// Whether the built-in hooks and statistics pages work; true in the tool.
bool monitoringEnabled();

// Asked by the dialer, with the peer's address, whether a new TCP connection
// is privacy-boosted. The default ignores the peer and answers whether this
// host's first local address is on the corporate network.
using PrivacyBoostCheck = std::function<bool(std::span<const uint8_t> peer)>;
PrivacyBoostCheck& privacyBoostCheck();

// ---- Status values (all of the "RPC" space) ----

// UNREACHABLE framing errors.
const Status& ErrChecksumMismatch();      // "header/payload checksum mismatch"
const Status& ErrMissingAuth();           // "missing expected auth message"
const Status& ErrUnexpectedAuth();        // "unexpected auth message"
const Status& ErrHeaderLengths();         // "header lengths corrupted"
const Status& ErrAuthTooLong();           // "auth message too long"
const Status& ErrMessageTooLong();         // "message too long"
const Status& ErrHTTPResponse();  // "received HTTP response instead of ..."
const Status& ErrConnectionFailureStatus();  // "received ConnectionFailure..."
// Other package errors.
const Status& ErrClientClosing();   // UNREACHABLE "RPC Client is closing"
const Status& ErrLameDuck();        // UNREACHABLE "server is in lame-duck mode"
const Status& ErrNoConnections();   // UNREACHABLE "no connections available"
const Status& ErrDeadlineExceeded();  // DEADLINE_EXCEEDED, no message
const Status& ErrCancelled();         // CANCELLED, no message
// The plain dial was used where the production-security one is needed:
// CLIENT_ERROR (dialing) and ERROR (handshake) with the same message.
const Status& ErrNeedSecureDialClient();
const Status& ErrNeedSecureDial();
inline constexpr std::string_view kNeedSecureDialMessage =
    "this connection needs production security: dial through the "
    "production-security entry point, which links in the PELRA security "
    "package, instead of the plain dial";

namespace internal {

// Declares the flags of the first registration step (the proxy lists and
// consistent_hashing_channel_pick_attempts) on `set`.
void DeclareProxyFlags(::qcm::base::flag::FlagSet& set);
// Declares the remaining flags of the table, then the binary-log flags,
// with the given environment defaults.
void DeclareRemainingFlags(::qcm::base::flag::FlagSet& set);
void DeclareBinaryLogFlags(::qcm::base::flag::FlagSet& set, const EnvDefaults& env);
// Reads the two environment defaults (ending the process on a bad value).
void ReadEnvironmentDefaults();
// Makes the package's status values other than the framing ones.
void MakePackageValues();
void MakeFramingStatuses();
void DrawServerID();
// Sets the whitelist and allowlist of the company list to every role of
// `roles` followed by ":*", joined by ";".
void SetCompanyProxyDefaults(std::span<const std::string> roles);
// The default privacy-boost answer for a given first local address.
bool PrivacyBoostedHost(std::optional<std::span<const uint8_t>> local);
// Turns the built-in hooks and pages off or on again (tests).
void SetMonitoringEnabledForTest(bool on);

}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CONFIG_H_
