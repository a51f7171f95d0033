// AuthInfo: the security of one connection, as the packet framing and the
// connection use it. A connection owns its AuthInfo; implementations are
// safe for concurrent use (several tasks sign and encrypt on one
// connection, its reader task verifies and decrypts).
#ifndef QCM_NET_RPC_AUTHINFO_H_
#define QCM_NET_RPC_AUTHINFO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "net/rpc/rpctypes/rpctypes.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class AuthInfo {
 public:
  virtual ~AuthInfo() = default;

  // Appends the plaintext of `ciphertext` to `dst`.
  virtual Status Decrypt(std::string& dst, std::string_view ciphertext) = 0;
  // A token that delegates this connection's identity to `peer`.
  virtual StatusOr<std::string> DelegationToken(
      const rpctypes::Peer& peer) = 0;
  // Appends the ciphertext of `plaintext` to `dst`.
  virtual Status Encrypt(std::string& dst, std::string_view plaintext) = 0;
  // The protocol the handshake negotiated.
  virtual std::string NextProtocol() const = 0;
  // The security protocol's name; empty for an insecure connection.
  virtual std::string Protocol() const = 0;
  // The authenticated identity of the peer.
  virtual rpctypes::Peer RemotePeer() const = 0;
  // The session_id of security headers.
  virtual uint64_t SessionID() const = 0;
  // Appends the signature of `data` (SignatureLen() bytes) to `dst`.
  virtual Status Sign(std::string& dst, std::string_view data) = 0;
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
