// AuthInfo: the security of one connection, as the packet framing and the
// connection use it. A connection owns its AuthInfo; implementations are
// safe for concurrent use (several tasks sign and encrypt on one
// connection, its reader task verifies and decrypts).
#ifndef QCM_NET_RPC_AUTHINFO_H_
#define QCM_NET_RPC_AUTHINFO_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/rpc/rpctypes/rpctypes.h"
#include "security/rpc_restrictions/restriction_usage_reporting.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class AuthIO;
class Call;

// What the server side admits a call by.
struct CallDesc {
  std::string name;
  std::string securityLabel;
  int securityLevel = 0;
};

// The outcome of a server-side admission check.
struct CheckCallResult {
  std::vector<std::string> SecurityTags;
  std::optional<::security_rpc_restrictions::PermissionUsageReport> PermissionUsageReport;
};

class AuthInfo {
 public:
  virtual ~AuthInfo() = default;

  // Server-side admission of an inbound call of `method`.
  virtual StatusOr<CheckCallResult> CheckCall(Call* inbound, std::string_view method,
                                              const CallDesc& desc, bool flag) = 0;
  // The client's handshake after the switch, through `io`.
  virtual Status ClientHandshake(AuthIO& io) = 0;

  // Appends the plaintext of `ciphertext` to `dst`.
  virtual Status Decrypt(std::string& dst, std::string_view ciphertext) = 0;
  // A token that delegates this connection's identity to `peer`.
  virtual StatusOr<std::string> DelegationToken(const rpctypes::Peer& peer) = 0;
  // Appends the ciphertext of `plaintext` to `dst`.
  virtual Status Encrypt(std::string& dst, std::string_view plaintext) = 0;
  // The protocol the handshake negotiated.
  virtual std::string NextProtocol() const = 0;
  // The security protocol's name; empty for an insecure connection.
  virtual std::string Protocol() const = 0;
  // The authenticated identity of the peer.
  virtual rpctypes::Peer RemotePeer() const = 0;
  // The server's handshake after the switch, through `io`.
  virtual Status ServerHandshake(AuthIO& io) = 0;
  // The session_id of security headers.
  virtual uint64_t SessionID() const = 0;
  // Appends the signature of `data` (SignatureLen() bytes) to `dst`.
  virtual Status Sign(std::string& dst, std::string_view data) = 0;
  // Sign of the concatenated `parts`, without joining them: a packet that
  // refers to a shared payload is signed over its pieces in wire order.
  virtual Status SignParts(std::string& dst,
                           std::span<const std::string_view> parts) = 0;
  virtual int SignatureLen() const = 0;
  // Whether a call at integrity level is raised to privacy.
  virtual bool UpgradeSecurityLevelToPrivacy(bool requested) = 0;
  // OK when `signature` is the signature of `data`.
  virtual Status Verify(std::string_view signature, std::string_view data) = 0;
  // The peer a delegation token stands for.
  virtual StatusOr<rpctypes::Peer> VerifyDelegationToken(
      std::string_view token) = 0;
};

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_AUTHINFO_H_
