// A test-only AuthInfo with fixed keys: HMAC-SHA256 signatures and
// AES-256-GCM encryption (a fresh 12-byte nonce before the ciphertext, the
// 16-byte tag after it). Both ends of a test connection use one; it proves
// nothing about identity. Safe for concurrent use (no mutable state).
#ifndef QCM_NET_RPC_TESTAUTH_TESTAUTH_H_
#define QCM_NET_RPC_TESTAUTH_TESTAUTH_H_

#include "net/rpc/authinfo.h"

namespace qcm::net::rpc::testauth {

class TestAuthInfo final : public AuthInfo {
 public:
  explicit TestAuthInfo(uint64_t session_id = 1) : session_id_(session_id) {}

  StatusOr<CheckCallResult> CheckCall(Call*, std::string_view, const CallDesc&, bool) override {
    return CheckCallResult{};
  }
  // No exchange: both ends hold the same keys.
  Status ClientHandshake(AuthIO&) override { return OkStatus(); }
  Status ServerHandshake(AuthIO&) override { return OkStatus(); }
  // Errors: "testauth: ciphertext too short", "testauth: decryption failed".
  Status Decrypt(std::string& dst, std::string_view ciphertext) override;
  StatusOr<std::string> DelegationToken(const rpctypes::Peer& peer) override;
  Status Encrypt(std::string& dst, std::string_view plaintext) override;
  std::string NextProtocol() const override { return ""; }
  std::string Protocol() const override { return "testauth"; }
  rpctypes::Peer RemotePeer() const override { return {}; }
  uint64_t SessionID() const override { return session_id_; }
  Status Sign(std::string& dst, std::string_view data) override;
  Status SignParts(std::string& dst,
                   std::span<const std::string_view> parts) override;
  int SignatureLen() const override { return kSignatureLen; }
  bool UpgradeSecurityLevelToPrivacy(bool requested) override {
    return requested;
  }
  // Error: "testauth: bad signature".
  Status Verify(std::string_view signature, std::string_view data) override;
  StatusOr<rpctypes::Peer> VerifyDelegationToken(
      std::string_view token) override;

  static constexpr int kSignatureLen = 32;
  static constexpr int kNonceLen = 12;
  static constexpr int kTagLen = 16;

 private:
  uint64_t session_id_;
};

}  // namespace qcm::net::rpc::testauth

#endif  // QCM_NET_RPC_TESTAUTH_TESTAUTH_H_
