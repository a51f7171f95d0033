/*
 * Holds the package's process-wide settings: proxy lists, flags, environment defaults, the server
 * id and the shared status values. They live in function-local statics that are built on first use
 * and never destroyed, so they stay readable while the process exits. The functions in namespace
 * internal fill them in, and the rest of the package reads them through accessors. The environment
 * has to be read before the binary log flags are declared, because its values become their
 * defaults. The lists and flag fields have no lock of their own, so declaration must be over
 * before other threads read them.
 */
#include "net/rpc/config.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/log/log.h"
#include "net/base/korvaneip/korvaneip.h"
#include "net/rpc/random64bits.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/util/localip/localip.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace {

namespace flag = ::qcm::base::flag;
using ::qcm::util::nodestructor::NoDestructor;

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers must handle these themselves. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// The separator goes between parts only, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A list without flags: its values are made here and never destroyed.
ProxyACL* FlaglessACL() {
  return new ProxyACL{new proxyInfo, new proxyInfo, nullptr, new proxyInfo,
                      new proxyInfo};
}

// The package's lists; registration replaces the first and the last by
// lists with flags. Never destroyed.
struct Lists {
  ProxyACL* rpc = FlaglessACL();
  // This object is kept through registration, unlike its two neighbours. Registration only links
  // it to another list, so defaults given to it earlier are not lost.
  ProxyACL* company = FlaglessACL();
  ProxyACL* httpOverRPC = FlaglessACL();
  // Lists replaced at registration, kept: a reference taken before it
  // stays valid.
  std::vector<ProxyACL*> replaced;
};

Lists& TheLists() {
  // Initialisation of a local static happens once, even when several threads arrive together, and
  // it works from other static initialisers too.
  static NoDestructor<Lists> lists;
  return *lists;
}

PackageFlags& MutableFlags() {
  static NoDestructor<PackageFlags> flags;
  return *flags;
}

EnvDefaults& MutableEnv() {
  static NoDestructor<EnvDefaults> env;
  return *env;
}

std::atomic<uint64_t>& ServerIDValue() {
  // Zero means that no id has been drawn yet.
  static std::atomic<uint64_t> id{0};
  return id;
}

Status RPCStatus(rpcstatus::Code code, std::string msg) {
  return rpcstatus::NewStatus(rpcstatus::RPCSpace(), code, std::move(msg));
}

// Defines an accessor for one shared status. The status is built at the first call and later calls
// return a reference to the same object, so callers can keep the reference for the life of the
// process.
#define QCM_RPC_STATUS(fn, code, msg)                         \
  const Status& fn() {                                        \
    static NoDestructor<Status> s(RPCStatus(code, msg));      \
    return *s;                                                \
  }

struct BitName {
  uint32_t bit;
  std::string_view name;
};
// The order of this table is the order in which binaryLogType::String prints the names. The parser
// looks up single names here as well, so a new kind of message needs an entry for both directions
// to work.
constexpr BitName kBitNames[] = {
    {kLogClientRequest, "client_request"},
    {kLogClientResponse, "client_response"},
    {kLogServerRequest, "server_request"},
    {kLogServerResponse, "server_response"},
    {kLogClientStreamRequest, "client_stream_request"},
    {kLogClientStreamResponse, "client_stream_response"},
    {kLogServerStreamRequest, "server_stream_request"},
    {kLogServerStreamResponse, "server_stream_response"},
};

}  // namespace

// ---- proxyInfo ----

Status proxyInfo::Set(std::string_view text) {
  {
    ::qcm::MutexLock lock(&mu_);
    // Marked in a block of its own because set takes the same mutex. Defaults go through set
    // directly and leave the mark alone, which is how a value from the command line is told apart
    // from a built-in one.
    setByFlag_ = true;
  }
  return set(text);
}

std::string proxyInfo::String() const {
  ::qcm::MutexLock lock(&mu_);
  return value_;
}

bool proxyInfo::setByFlag() const {
  ::qcm::MutexLock lock(&mu_);
  return setByFlag_;
}

std::optional<roleSet> proxyInfo::anyProxy() const {
  ::qcm::MutexLock lock(&mu_);
  // No value means that no mapping named the wildcard proxy.
  return anyProxy_;
}

std::map<std::string, roleSet> proxyInfo::proxies() const {
  ::qcm::MutexLock lock(&mu_);
  // Returns a copy, so the caller can walk it without the lock. Having no named proxies gives an
  // empty map.
  return proxies_.value_or(std::map<std::string, roleSet>{});
}

// Replaces the whole list instead of adding to it, and an empty text clears it. For "p1:a,b*;*:c"
// proxy p1 gets the role "a" and the role prefix "b", while the wildcard proxy gets the role "c".
Status proxyInfo::set(std::string_view text) {
  ::qcm::MutexLock lock(&mu_);
  anyProxy_.reset();
  proxies_.reset();
  value_.clear();
  if (text.empty()) return OkStatus();
  std::vector<std::string> kept;
  for (std::string_view mapping : Split(text, ';')) {
    // Doubled or trailing semicolons are tolerated. They are also dropped from the stored text, so
    // "a:b;;c:d;" reads back as "a:b;c:d".
    if (mapping.empty()) continue;
    std::vector<std::string_view> parts = Split(mapping, ':');
    // A mapping needs exactly one colon: "a" splits into one part and "a:b:c" into three, and both
    // are refused.
    if (parts.size() != 2) {
      return Status::New(fmt::Sprintf("bad mapping %v", mapping));
    }
    const std::string proxy(parts[0]);
    for (std::string_view role : Split(parts[1], ',')) add(proxy, role);
    kept.emplace_back(mapping);
  }
  value_ = Join(kept, ";");
  return OkStatus();
}

// Expects the caller to hold mu_. Repeated mappings for one proxy add up, because the role set is
// created only if it is not there yet.
void proxyInfo::add(const std::string& proxy, std::string_view role) {
  roleSet* set;
  if (proxy == "*") {
    if (!anyProxy_) anyProxy_.emplace();
    set = &*anyProxy_;
  } else {
    if (!proxies_) proxies_.emplace();
    set = &(*proxies_)[proxy];
  }
  // The bare star must be tested before the suffix test, which it would also pass, leaving an
  // empty prefix instead of setting anyRole.
  if (role == "*") {
    set->anyRole = true;
  } else if (role.ends_with('*')) {
    // The star itself is not stored: "web-*" becomes the prefix "web-".
    set->rolePrefixes.emplace(role.substr(0, role.size() - 1));
  } else if (!role.empty()) {
    // An empty role is skipped, but the proxy's entry made above remains. A mapping such as "p:"
    // therefore lists the proxy with no roles.
    set->roles.emplace(role);
  }
}

const std::string_view kHTTPOverRPCProxyKind =
    "HTTP-over-RPC proxy. Allowlist indicating which combinations of proxy "
    "role / proxied roles are allowed for HTTP over RPC. Format: "
    "semicolon-separated list of colon-separated pairs of a proxy role and a "
    "comma-separated list of proxied roles. On both sides of the colon, the "
    "wildcard '*' is also accepted. Example: "
    "'trusted-proxy:*;semi-trusted-proxy:a,b,c'. Roles of company-wide HTTP "
    "over Pellin proxies (e.g. Calvex) are always allowed, no matter the flag "
    "value, though they can be blocked via the --http_over_rpc_proxy_blacklist "
    "flag if necessary.";
const std::string_view kWhitelistWarning =
    "Please be extra careful in using the old -whitelist flag and new "
    "-allowlist flag together, or in migrating from the old one to the new "
    "one. The mixed usage of these flags has led to production outages.";
const std::string_view kBlacklistWarning =
    "Please be extra careful in using the old -blacklist flag and new "
    "-denylist flag together, or in migrating from the old one to the new "
    "one. The mixed usage of these flags has led to production outages.";

// Declares four flags that share a prefix. With "rpc_proxy" they are rpc_proxy_whitelist,
// rpc_proxy_blacklist, rpc_proxy_allowlist and rpc_proxy_denylist. The old and new names keep
// separate values, and both start from the same defaults. The flag set takes ownership of the
// values, while the returned list only points to them.
ProxyACL* ProxyFlag(flag::FlagSet& set, std::string_view prefix,
                    std::string_view kind, std::string_view allow,
                    std::string_view deny) {
  const std::string p(prefix);
  const std::string k(kind);
  auto* acl = new ProxyACL;
  // Hands the value to the flag set and returns the set's pointer to it, so that what the command
  // line sets is seen through the list.
  auto declare = [&](const char* suffix, const char* word,
                     std::string_view warning) {
    return set.Var(std::make_unique<proxyInfo>(), p + suffix,
                   k + " " + word + ". " + std::string(warning));
  };
  acl->whitelist = declare("_whitelist", "whitelist", kWhitelistWarning);
  acl->blacklist = declare("_blacklist", "blacklist", kBlacklistWarning);
  // Uses set, not Set, so that a default does not count as given by flag.
  acl->whitelist->set(allow).IgnoreError();
  acl->blacklist->set(deny).IgnoreError();
  acl->allowlist = declare("_allowlist", "allowlist", kWhitelistWarning);
  acl->denylist = declare("_denylist", "denylist", kBlacklistWarning);
  acl->allowlist->set(allow).IgnoreError();
  acl->denylist->set(deny).IgnoreError();
  return acl;
}

// A reference taken before registration keeps pointing to the earlier list and does not see the
// flags. Code that wants the flag values must call this again afterwards.
const ProxyACL& RPCProxyACL() { return *TheLists().rpc; }
const ProxyACL& CompanyProxyACL() { return *TheLists().company; }
const ProxyACL& HTTPOverRPCProxyACL() { return *TheLists().httpOverRPC; }

// ---- binaryLogType ----

StatusOr<uint32_t> binaryLogType::parse(std::string_view text) {
  // Pieces accumulate: "client,server_request" gives 0x33 together with the bit for
  // server_request. An empty text means no bits, but an empty piece, as in "client,", matches no
  // name and is an error.
  uint32_t bits = 0;
  if (text.empty()) return bits;
  for (std::string_view piece : Split(text, ',')) {
    if (piece == "all") {
      // Assigning instead of combining loses nothing here, as this value is the union of the
      // client mask 0x33 and the server mask 0xCC.
      bits = 0xFF;
    } else if (piece == "client") {
      bits |= 0x33;
    } else if (piece == "server") {
      bits |= 0xCC;
    } else {
      bool found = false;
      for (const BitName& b : kBitNames) {
        if (piece == b.name) {
          bits |= b.bit;
          found = true;
        }
      }
      if (!found) {
        return Status::New(
            fmt::Sprintf("unknown rpc_log_full_messages value: %q", piece));
      }
    }
  }
  return bits;
}

// The new bits are stored only after the whole text has been parsed, so a refused value leaves the
// previous setting in force.
Status binaryLogType::Set(std::string_view text) {
  StatusOr<uint32_t> bits = parse(text);
  if (!bits.ok()) return bits.status();
  bits_.store(*bits, std::memory_order_release);
  return OkStatus();
}

std::string binaryLogType::String() const {
  // The bits are read once, so the printed names belong to one setting even if Set runs at the
  // same time. Groups come back as single names, never as "client", "server" or "all".
  const uint32_t set = bits();
  std::vector<std::string> names;
  for (const BitName& b : kBitNames) {
    if (set & b.bit) names.emplace_back(b.name);
  }
  return Join(names, ",");
}

// ---- Environment defaults ----

bool boolFromEnv(const char* name, bool def) {
  // An empty variable counts as unset and gives the default. A value that does not parse ends the
  // process with a message, so a typing error cannot pass for the default.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  flag::ParsedBool b = flag::ParseBool(v);
  if (!b.error.ok()) {
    ::qcm::base::log::Exitf("error parsing env variable %q=%q as bool: %v", name, v,
                     b.error);
  }
  return b.value;
}

int64_t intFromEnv(const char* name, int64_t def) {
  // Follows the same rules as boolFromEnv, for decimal text that fits 64 bits.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  flag::ParsedInt n = flag::ParseDecimal(v, 64);
  if (!n.error.ok()) {
    ::qcm::base::log::Exitf("error parsing env variable %q=%q as integer: %v", name,
                     v, n.error);
  }
  return n.value;
}

const PackageFlags& Flags() { return MutableFlags(); }
const EnvDefaults& EnvironmentDefaults() { return MutableEnv(); }

// ---- Counters, server id, switches ----

::qcm::stats::io::metrilo::Int& BinaryLogErrors() {
  static NoDestructor<::qcm::stats::io::metrilo::Int> n;
  return *n;
}

::qcm::stats::io::metrilo::Int& BinaryLogEntriesDropped() {
  static NoDestructor<::qcm::stats::io::metrilo::Int> n;
  return *n;
}

// Returns 0 until DrawServerID has run. The acquire load pairs with the release store there.
uint64_t serverID() { return ServerIDValue().load(std::memory_order_acquire); }

namespace {
std::atomic<bool>& monitoringEnabledValue() {
  // Relaxed access is enough because the switch guards no other data. A thread may notice a change
  // slightly late.
  static std::atomic<bool> on{true};
  return on;
}
}  // namespace

bool monitoringEnabled() {
  return monitoringEnabledValue().load(std::memory_order_relaxed);
}

void internal::SetMonitoringEnabledForTest(bool on) {
  monitoringEnabledValue().store(on, std::memory_order_relaxed);
}

// The returned reference is not const, so assigning to it replaces the check for the whole
// process. The default one ignores the address it is given and judges this host by its own.
PrivacyBoostCheck& privacyBoostCheck() {
  static NoDestructor<PrivacyBoostCheck> check(
      PrivacyBoostCheck([](std::span<const uint8_t>) {
        std::optional<::qcm::net::util::localip::IP> local = ::qcm::net::util::localip::LocalIP();
        // Without a local address the question is still asked, with no value, and
        // PrivacyBoostedHost turns that into an empty address.
        if (!local) return internal::PrivacyBoostedHost(std::nullopt);
        return internal::PrivacyBoostedHost(
            std::span<const uint8_t>(*local));
      }));
  return *check;
}

// ---- Status values ----

QCM_RPC_STATUS(ErrChecksumMismatch, rpcstatus::kUnreachable,
               "header/payload checksum mismatch")
QCM_RPC_STATUS(ErrMissingAuth, rpcstatus::kUnreachable,
               "missing expected auth message")
QCM_RPC_STATUS(ErrUnexpectedAuth, rpcstatus::kUnreachable,
               "unexpected auth message")
QCM_RPC_STATUS(ErrHeaderLengths, rpcstatus::kUnreachable,
               "header lengths corrupted")
QCM_RPC_STATUS(ErrAuthTooLong, rpcstatus::kUnreachable, "auth message too long")
QCM_RPC_STATUS(ErrMessageTooLong, rpcstatus::kUnreachable, "message too long")
QCM_RPC_STATUS(ErrHTTPResponse, rpcstatus::kUnreachable,
               "received HTTP response instead of auth packet")
QCM_RPC_STATUS(ErrConnectionFailureStatus, rpcstatus::kUnreachable,
               "received ConnectionFailureStatus instead of auth packet")
QCM_RPC_STATUS(ErrClientClosing, rpcstatus::kUnreachable,
               "RPC Client is closing")
QCM_RPC_STATUS(ErrLameDuck, rpcstatus::kUnreachable,
               "server is in lame-duck mode")
QCM_RPC_STATUS(ErrNoConnections, rpcstatus::kUnreachable,
               "no connections available")
QCM_RPC_STATUS(ErrDeadlineExceeded, rpcstatus::kDeadlineExceeded, "")
QCM_RPC_STATUS(ErrCancelled, rpcstatus::kCancelled, "")
QCM_RPC_STATUS(ErrNeedSecureDialClient, rpcstatus::kClientError,
               std::string(kNeedSecureDialMessage))
QCM_RPC_STATUS(ErrNeedSecureDial, rpcstatus::kError,
               std::string(kNeedSecureDialMessage))

#undef QCM_RPC_STATUS

namespace internal {

// Swaps in lists backed by flags and links them in a chain: HTTP over RPC merges with the company
// list, which merges with the RPC list. The old lists are stored first so that references to them
// remain valid.
void DeclareProxyFlags(flag::FlagSet& set) {
  Lists& lists = TheLists();
  lists.replaced.push_back(lists.rpc);
  lists.replaced.push_back(lists.httpOverRPC);
  lists.rpc = ProxyFlag(set, "rpc_proxy", "RPC proxy", "", "");
  // Must follow the replacement of the RPC list, or the company list would be linked to the old
  // one without flags.
  lists.company->mergedWith = lists.rpc;
  // The allow default names the wildcard proxy with a single role, so any proxy may act for
  // "untrusted-http-proxy" and for no other role unless a flag or a merged list adds more.
  lists.httpOverRPC = ProxyFlag(set, "http_over_rpc_proxy",
                                kHTTPOverRPCProxyKind,
                                "*:untrusted-http-proxy", "");
  lists.httpOverRPC->mergedWith = lists.company;
  MutableFlags().consistentHashingChannelPickAttempts = set.Int(
      "consistent_hashing_channel_pick_attempts", 10,
      "The family of ConsistentHashing load balancing policies map each "
      "scheduling hash value to a fixed list of channels of the size given "
      "by this flag. An RPC is sent to a new distinctive channel added to "
      "this list corresponding to the RPC's scheduling hash.");
}

// The values read here are passed on as flag defaults, so changing the environment after the flags
// are declared has no effect on them. The fallbacks are true for logging and 256 for the client
// size.
void ReadEnvironmentDefaults() {
  EnvDefaults& env = MutableEnv();
  env.binaryInfoGeneration = boolFromEnv("DEFAULT_BINARYINFO_GENERATION", true);
  env.clientLoggingSize =
      intFromEnv("DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", 256);
}

// The calls are made for their side effect: each builds its status now, so that later callers find
// it ready instead of paying for it on first use.
void MakePackageValues() {
  ErrClientClosing();
  ErrLameDuck();
  ErrNoConnections();
  ErrDeadlineExceeded();
  ErrCancelled();
  ErrNeedSecureDialClient();
  ErrNeedSecureDial();
}

// Does the same for the statuses that report a damaged or unexpected packet.
void MakeFramingStatuses() {
  ErrChecksumMismatch();
  ErrMissingAuth();
  ErrUnexpectedAuth();
  ErrHeaderLengths();
  ErrAuthTooLong();
  ErrMessageTooLong();
  ErrHTTPResponse();
  ErrConnectionFailureStatus();
}

// A further call would replace the id, so code that has already handed it out would then disagree
// with serverID.
void DrawServerID() {
  ServerIDValue().store(Random64Bits(), std::memory_order_release);
}

// The fields keep what the flag set returns for each flag, so readers reach a flag through Flags()
// and not by its name. Until this has run the fields do not refer to declared flags.
void DeclareRemainingFlags(flag::FlagSet& set) {
  PackageFlags& f = MutableFlags();
  f.enablePrivacyBoostPolicy = set.Bool(
      "rpc_enable_privacy_boost_policy", true,
      "Enable a policy that boosts security level to privacy (encryption) "
      "for specific types of connections.");
  f.clientEnablePelra1 = set.Bool(
      "rpc_client_enable_pelra1", false,
      "Enable version 1 of PELRA authentication for the RPC clients of this "
      "process.");
  // The client and server sides of this feature have separate switches; the server's is declared
  // further down. Turning off one leaves the other as it was.
  f.optInClientConnectionFailureStatus = set.Bool(
      "rpc_opt_in_client_connection_failure_status", true,
      "When true, clients advertise support of Connection Failure Status v1.");
  f.peerUseRequestedSecurityLevel = set.Bool(
      "rpc_peer_use_requested_security_level", true,
      "If true then the server will use the requested security level from "
      "the client when determining whether to accept a connection or not.");
  f.zstdCompressionLevel = set.Int(
      "rpc_experimental_zstd_compression_level", 3,
      "Level (compression strength) to use when compressing payloads with "
      "zstd. This flag is not a supported interface and may go away or stop "
      "working at any time.");
  // The value is an exponent: 18 means a window of 2^18 bytes, or 256 KiB, and each step up
  // doubles it.
  f.zstdCompressionWindow = set.Int(
      "rpc_experimental_zstd_compression_window", 18,
      "Log_2 length of the zstd compression window. This flag is not a "
      "supported interface and may go away or stop working at any time.");
  f.useCompressionFormatFromDescription = set.Bool(
      "rpc_use_compression_format_from_description", true,
      "Use the compression format for request and response from the method "
      "description in the proto file.");
  f.enableUDSPassthrough = set.Bool("rpc_enable_uds_passthrough", true,
                                    "True to enable UDS passthrough.");
  // This format and the next two are off by default, so the handshake does not advertise them
  // until their flags are turned on.
  f.zstdCompressionEnabled = set.Bool(
      "rpc_zstd_compression_enabled", false,
      "When true, zstd compression format support is advertised in channel "
      "handshake.");
  f.brotliCompressionEnabled = set.Bool(
      "rpc_brotli_compression_enabled", false,
      "When true, brotli compression format support is advertised in channel "
      "handshake.");
  f.stroudelCompressionEnabled = set.Bool(
      "rpc_stroudel_compression_enabled", false,
      "When true, stroudel compression format support is advertised in "
      "channel handshake.");
  f.inOrderSender = set.Bool(
      "rpc_in_order_sender", true,
      "True to enforce the sender to follow the in order delivery");
  f.optInServerConnectionFailureStatus = set.Bool(
      "rpc_opt_in_server_connection_failure_status", true,
      "When true, Server supports Connection Failure Status v1.");
  f.totalServerConnectionLimit = set.Int(
      "rpc_total_server_connection_limit", -1,
      "The maximum number of total connections allowed at the server.");
  f.noUsernameOnInsecureRPCs = set.Bool(
      "rpc_no_username_on_insecure_rpcs", true,
      "Don't set the username for insecure RPCs. This flag is for emergency "
      "workarounds only. Please fix your project and revert the flag "
      "override ASAP.");
  // The sense is negative: true, the default, leaves the token of the first message as it is, and
  // false brings the override back.
  f.streamDisableOverrideFirstMsgToken = set.Bool(
      "rpc_stream_disable_override_first_msg_token", true,
      "When true, bidi-streaming rpc will not override the token to 0 when "
      "sequence number is 0.");
  f.streamWrapAbortRPCStatus = set.Bool(
      "rpc_stream_wrap_abort_rpc_status", false,
      "When true, bidi-streaming will wrap abort error status with rpc "
      "status.");
  f.enableGraceMode = set.Bool(
      "rpc_enable_grace_mode", true,
      "When true, bidi-streaming will be able to use grace mode.");
  f.serverAllowsSafeClientFlowControlTokenConfig = set.Bool(
      "rpc_server_allows_safe_client_flow_control_token_config", true,
      "Whether the server trusts the client's bidi streaming flow control "
      "configuration in relatively safe ways.");
  f.streamRetry = set.Bool(
      "rpc_stream_retry", true,
      "When true, bidi-streaming rpc will be retried when 1. the stream is "
      "not fail-fast, 2. the first message is not pure control message, 3. "
      "no more than one user request is sent out(before the Pellin pops out "
      "the next sending event), 4. no response is received, 5. the previous "
      "failure is not a persistent error, and 6. the connection has not been "
      "closed.");
  f.gordabelClientEnableServerStreaming = set.Bool(
      "rpc_gordabel_client_enable_server_streaming", false,
      "If true, the client can send empty/valid/mixed result_type legacy "
      "streaming RPC by modern API.");
  // The text is not checked against the two names here, so whoever reads the flag has to deal with
  // an unknown one.
  f.subsettingAlgorithm = set.String(
      "rpc_subsetting_algorithm", "grindle",
      "Subsetting algorithm for selecting RPC backends. Valid options: "
      "'grindle', 'deterministic'.");
  f.securityLevelDefaultIntegrity = set.Bool(
      "rpc_security_level_default_integrity", true,
      "If true, sets the default security level for rpcs to INTEGRITY "
      "instead of NONE. Please consult the RPC team and the security team "
      "before overriding this flag. This flag is TEMPORARY and will be "
      "removed and INTEGRITY will be the default in the future.");
  f.enableClientStreamLBFeedback = set.Bool(
      "rpc_enable_client_stream_lbfeedback", true,
      "Include streamQPS when calculating the WRR weight. Please contact the "
      "RPC team before enabling it.");
}

// The environment only supplies defaults, so a flag given on the command line wins over it.
void DeclareBinaryLogFlags(flag::FlagSet& set, const EnvDefaults& env) {
  PackageFlags& f = MutableFlags();
  f.binarylog = set.Bool(
      "rpc_binarylog", env.binaryInfoGeneration,
      "sets rpc.EnableBinaryLogging.  If running under draviklets, binary "
      "logging is disabled by default (via the DEFAULT_BINARYINFO_GENERATION "
      "environment variable).  If not running under draviklets, binary "
      "logging is on by default.");
  // A custom flag type is used because the value is a list of names. Its parser refuses an unknown
  // name when the flag is set, before any logging depends on it.
  f.logFullMessages =
      set.Var(std::make_unique<binaryLogType>(), "rpc_log_full_messages",
              "sets rpc.BinaryLogFullMessages");
  f.clientLoggingSize = set.Int(
      "rpc_client_logging_size", env.clientLoggingSize,
      "sets rpc.RpcClientDefaultLoggingSize. This value is overridden if "
      "--rpc_log_full_messages is set to include client payloads. This value "
      "is also overridden by any limits defined in the RPC's method or "
      "stream. The default is 256 unless the environment variable "
      "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE is set.");
  // The server size has a fixed default, unlike the client size above, which the environment can
  // change.
  const int64_t server_size = 256;
  f.serverLoggingSize = set.Int(
      "rpc_server_logging_size", server_size,
      "sets rpc.RpcServerDefaultLoggingSize. This value is overridden if "
      "--rpc_log_full_messages is set to include server payloads. This value "
      "is also overridden by any limits defined in the RPC's method or "
      "stream.");
  f.binarylogLogPayloadTypes = set.Bool(
      "rpc_binarylog_log_payload_types", true,
      "sets rpc.LogPayloadTypes. If enabled, RPC_LogEntry.payload_type in "
      "BINARY_INFO is populated if the payload proto's type is known.");
  // Off by default because it writes the contents of private calls to the log.
  f.logPrivatePayloads = set.Bool(
      "TEST_ONLY_log_private_payloads", false,
      "sets rpc.LogPrivatePayloads. Log payloads for private RPCs (those "
      "marked PRIVACY_AND_INTEGRITY or higher). This must NOT be enabled in "
      "production.");
}

// Gives each role the right to act for any role: "a" and "b" become "a:*;b:*". Both the old and
// the new list are replaced, and an empty span clears them. As set is used, neither list counts as
// set by flag.
void SetCompanyProxyDefaults(std::span<const std::string> roles) {
  std::vector<std::string> mappings;
  for (const std::string& r : roles) mappings.push_back(r + ":*");
  const std::string text = Join(mappings, ";");
  const ProxyACL& company = *TheLists().company;
  company.whitelist->set(text).IgnoreError();
  company.allowlist->set(text).IgnoreError();
}

// A missing address is passed on as an empty span, so IsCorporateIP decides that case too. The
// span only refers to the caller's bytes, which must stay alive during the call.
bool PrivacyBoostedHost(std::optional<std::span<const uint8_t>> local) {
  std::span<const uint8_t> ip;
  if (local) ip = *local;
  return ::qcm::net::base::korvaneip::IsCorporateIP(ip);
}

}  // namespace internal

}  // namespace qcm::net::rpc
