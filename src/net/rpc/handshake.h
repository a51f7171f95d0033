// The connection handshake: the HTTP/1.0 switch from a plain stream to the
// binary framing (request, response and the version rules), the
// process-wide security registry, the connection-side interfaces of a
// security handshake (AuthIO, authIO) and the insecure authentication
// noAuth that every new connection starts with.
//
// The switch and the handshake run on the dialing task before the
// connection is shared. The registry is filled during package
// initialisation and only read afterwards.
#ifndef QCM_NET_RPC_HANDSHAKE_H_
#define QCM_NET_RPC_HANDSHAKE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/rpc/authinfo.h"
#include "net/rpc/conn.h"
#include "net/rpc/framing.h"
#include "security/authorization/server_authorization/public/policy/client_policy.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Decodes `bytes` into `m` (cleared first). Peer bytes are decoded with
// this, so a missing required field is an error here and never a log line
// of the protocol library. Errors: "cannot parse TYPE", "TYPE: missing
// required fields: LIST".
Status decodeMessage(google::protobuf::Message& m, std::string_view bytes);

// The message of a coded status (without its space and code); the text of
// any other error.
std::string statusMessage(const Status& s);

// ---- Buffered reading ----

// A buffered reader over a byte source, with look-ahead. Bytes it has taken
// from the source and not yet handed out stay buffered for the next Read.
class bufReader final : public ByteSource {
 public:
  static constexpr size_t kDefaultSize = 4096;
  // `src` is borrowed and must outlive the reader; sizes below 4096 are
  // raised to it.
  explicit bufReader(ByteSource* src, size_t size = kDefaultSize);

  // The next `n` bytes (n <= size()) without consuming them. A stream that
  // ends first gives ErrEOF (nothing buffered) or ErrUnexpectedEOF.
  StatusOr<std::string_view> Peek(size_t n);
  // Appends the bytes up to and including the next line feed to `line`,
  // never letting `line` grow beyond `max` bytes: a longer line fails with
  // ErrLineTooLong() as soon as `max` bytes have arrived.
  Status ReadLine(std::string& line, size_t max);
  StatusOr<size_t> Read(std::span<uint8_t> buf) override;

  size_t size() const { return buf_.size(); }
  size_t Buffered() const { return end_ - start_; }

 private:
  Status fill();  // reads once into the free part of buf_

  ByteSource* src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

const Status& ErrLineTooLong();  // "line too long"

// ---- HTTP/1.x heads ----

// The largest head (start line and header lines, the empty line included)
// that is read from a peer.
inline constexpr size_t kMaxHTTPHead = 64 * 1024;

// The start line and headers of an HTTP/1.x message. Header names are kept
// as sent; Get matches them without regard to case.
struct httpHead {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name`, if any.
  std::optional<std::string> Get(std::string_view name) const;
};

// Reads a head up to and including its empty line (a line feed, or
// carriage return and line feed), at most kMaxHTTPHead bytes; the body is
// left unread in `r`. Errors: "head longer than 65536 bytes" (as soon as
// that many bytes arrived), "malformed header line: %q", the reader's end of
// stream.
StatusOr<httpHead> readHTTPHead(bufReader& r);

// A response's status line: "HTTP/1.N CODE REASON".
struct httpStatus {
  int code = 0;
  std::string text;  // "CODE REASON", e.g. "403 Forbidden"
};
StatusOr<httpStatus> parseStatusLine(std::string_view line);

// ---- The switch ----

inline constexpr std::string_view kSwitchPath = "/___rPc_sWiTcH___";
inline constexpr std::string_view kProtocolVersionHeader =
    "X-Korvane-RpcProtocolVersion";
inline constexpr std::string_view kSecurityProtocolHeader =
    "X-Korvane-SecurityProtocol";
inline constexpr std::string_view kSecurityVersionHeader =
    "X-Korvane-SecurityVersion";
inline constexpr std::string_view kSecurityInfoHeader =
    "X-Korvane-SecurityInfo";

// The wire version the client offers: 9 with
// --rpc_opt_in_client_connection_failure_status on, else 7.
int offeredWireVersion();
// The switch request for `security` (empty: insecure).
std::string switchRequest(std::string_view security);
// Writes the switch request in one write; "writing HTTP request: %s".
Status sendHTTPRequest(conn& c, std::string_view security);

struct switchResult {
  int wireVersion = 0;
  uint32_t securityVersion = 0;
};
// Reads the server's switch response through `r`; framing bytes that
// follow its head stay buffered in `r`.
StatusOr<switchResult> readHTTPResponse(conn& c, bufReader& r,
                                        std::string_view security);
// "1.N" with lowest <= N <= highest; `name` is the header name for errors.
StatusOr<int> parseProtocolVersionResponse(std::string_view name,
                                           std::string_view value, int lowest,
                                           int highest);

// ---- Security registry ----

// What a security protocol's version offers the dialer.
struct SecurityFuncs {
  std::function<StatusOr<std::unique_ptr<AuthInfo>>(AuthIO&)> InitSecurity;
  std::function<std::string()> SecurityInfo;
  std::function<bool()> Enabled;
};

// Registers version `version` of `protocol`; registering a pair again
// replaces its functions and keeps its place. Only during package
// initialisation (or at the start of a test program).
void RegisterSecurity(std::string protocol, uint32_t version,
                      SecurityFuncs funcs);
// Makes the channel security name `alias` stand for `protocol`.
void RegisterSecurityAlias(std::string alias, std::string protocol);
// The protocol a channel's security name stands for (the name itself
// without an alias).
std::string securityProtocolFor(std::string_view name);

// The registered versions of `protocol` whose Enabled reports true, in
// registration order.
std::vector<uint32_t> availableSecurityVersions(std::string_view protocol);
// Those versions in decimal, separated by spaces; version 1 of "pelra" only
// with --rpc_client_enable_pelra1.
std::string securityVersionHeader(std::string_view protocol);
// The non-empty SecurityInfo texts of the available versions, joined by ",".
std::string securityInfo(std::string_view protocol);

// ---- Handshake I/O ----

// What a security handshake may use of its connection.
class AuthIO {
 public:
  virtual ~AuthIO() = default;
  // The host part of the remote address; the whole address without a port
  // part; "<nil>" without an address.
  virtual std::string Addr() const = 0;
  virtual bool AdvertisePSP() const = 0;
  virtual bool AdvertiseUdsPassthrough() const = 0;
  virtual Status ReadAuth(::RPC_AuthMessage& m) = 0;
  virtual std::string SecurityInfo() const = 0;
  virtual const ::server_authz::UnrestrictedClientPolicy*
  ServerAuthorizationPolicy() const = 0;
  virtual std::string Target() const = 0;
  virtual Status WriteAuth(const ::RPC_AuthMessage& m) = 0;
};

// The host part of an address text ("host:port", "[v6]:port", a path).
std::string addrHost(std::string_view addr);

// AuthIO over a connection, with the rest as plain fields.
class authIO final : public AuthIO {
 public:
  conn* c = nullptr;  // borrowed
  std::string target;
  std::string securityInfo;
  const ::server_authz::UnrestrictedClientPolicy* serverAuthorizationPolicy =
      nullptr;
  bool advertisePSP = false;
  bool advertiseUdsPassthrough = false;

  std::string Addr() const override;
  bool AdvertisePSP() const override { return advertisePSP; }
  bool AdvertiseUdsPassthrough() const override {
    return advertiseUdsPassthrough;
  }
  Status ReadAuth(::RPC_AuthMessage& m) override;
  std::string SecurityInfo() const override { return securityInfo; }
  const ::server_authz::UnrestrictedClientPolicy* ServerAuthorizationPolicy()
      const override {
    return serverAuthorizationPolicy;
  }
  std::string Target() const override { return target; }
  Status WriteAuth(const ::RPC_AuthMessage& m) override;
};

// The insecure authentication: handshakes succeed without exchanging
// anything; signing, encryption and delegation fail with `err` (the
// CLIENT_ERROR that says production security is needed).
class noAuth final : public AuthInfo {
 public:
  explicit noAuth(std::string raddr);

  StatusOr<CheckCallResult> CheckCall(Call*, std::string_view, const CallDesc&,
                                      bool) override {
    return CheckCallResult{};
  }
  Status ClientHandshake(AuthIO&) override { return OkStatus(); }
  Status Decrypt(std::string& dst, std::string_view ciphertext) override;
  StatusOr<std::string> DelegationToken(const rpctypes::Peer& peer) override {
    return err_;
  }
  Status Encrypt(std::string& dst, std::string_view plaintext) override;
  std::string NextProtocol() const override { return ""; }
  std::string Protocol() const override { return ""; }
  rpctypes::Peer RemotePeer() const override { return {}; }
  Status ServerHandshake(AuthIO&) override { return OkStatus(); }
  uint64_t SessionID() const override { return 0; }
  Status Sign(std::string& dst, std::string_view data) override;
  Status SignParts(std::string& dst,
                   std::span<const std::string_view>) override {
    return Sign(dst, {});
  }
  int SignatureLen() const override { return 0; }
  bool UpgradeSecurityLevelToPrivacy(bool) override { return false; }
  Status Verify(std::string_view signature, std::string_view data) override;
  StatusOr<rpctypes::Peer> VerifyDelegationToken(
      std::string_view token) override {
    return err_;
  }

  const Status& err() const { return err_; }

 private:
  Status err_;
  std::string raddr_;
};

// The authentication of (protocol, version) made through `io`, or, when the
// pair is not registered and enabled, initNoSecurity.
StatusOr<std::unique_ptr<AuthInfo>> initSecurity(std::string_view protocol,
                                                 uint32_t version, AuthIO& io);
// Logs ERROR "connection to ADDR: MESSAGE" and returns the RPC status ERROR
// saying that production security is needed.
StatusOr<std::unique_ptr<AuthInfo>> initNoSecurity(AuthIO& io);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_HANDSHAKE_H_
