/*
 * Signs, verifies, encrypts and decrypts byte strings under two compile-time keys, and builds
 * signed delegation tokens from a peer's user name. Sign and Verify both come down to SignParts,
 * and the token methods rest on those two, so one MAC routine decides what a valid signature is.
 * Signing, encrypting and decrypting append to the caller's string, and on failure leave its
 * earlier contents as they were. Calls share just the constant keys and the fetched HMAC
 * algorithm, since each makes its own OpenSSL context.
 */
#include "net/rpc/testauth/testauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace qcm::net::rpc::testauth {
namespace {

// Fixed test keys; never use this type outside tests.
constexpr unsigned char kMacKey[32] = {
    0x51, 0x0b, 0x7e, 0x22, 0x93, 0x4c, 0xd1, 0x08, 0x3a, 0xf5, 0x66,
    0x19, 0xc4, 0x2d, 0x8e, 0x70, 0x05, 0xb3, 0x4a, 0xe7, 0x1f, 0x98,
    0x62, 0xdc, 0x37, 0x81, 0x0e, 0xa9, 0x54, 0xfb, 0x2c, 0x46};
constexpr unsigned char kEncKey[32] = {
    0x9d, 0x24, 0x6f, 0xb1, 0x0a, 0xe3, 0x58, 0x17, 0xcc, 0x41, 0x7a,
    0x95, 0x3e, 0xd0, 0x62, 0x0b, 0xf8, 0x13, 0xa6, 0x4d, 0x89, 0x2f,
    0x70, 0xbe, 0x15, 0xc9, 0x53, 0x06, 0xea, 0x31, 0x7d, 0x84};

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

cipherCtx newCtx() {
  return cipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

unsigned char* at(std::string& s, size_t i) {
  return reinterpret_cast<unsigned char*>(s.data()) + i;
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status TestAuthInfo::Sign(std::string& dst, std::string_view data) {
  return SignParts(dst, std::span<const std::string_view>(&data, 1));
}

// Feeds the parts into one HMAC in order with no separators, so {"ab", "c"} and {"a", "bc"} both
// give the signature of "abc". dst is written only after the MAC is final, so a part may view dst
// itself.
Status TestAuthInfo::SignParts(std::string& dst,
                               std::span<const std::string_view> parts) {
  using macPtr = std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)>;
  using macCtx = std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)>;
  // Fetched on the first call and then kept; if that fetch fails, the null stays and later calls
  // fail too.
  static const macPtr kHMAC(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                            EVP_MAC_free);
  // A writable array because the OSSL_PARAM constructor takes a char*; length 0 makes OpenSSL
  // measure it with strlen.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  macCtx ctx(kHMAC != nullptr ? EVP_MAC_CTX_new(kHMAC.get()) : nullptr,
             EVP_MAC_CTX_free);
  bool ok = ctx != nullptr &&
            EVP_MAC_init(ctx.get(), kMacKey, sizeof kMacKey, params) == 1;
  for (std::string_view p : parts) {
    ok = ok && EVP_MAC_update(ctx.get(), bytes(p), p.size()) == 1;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!ok || EVP_MAC_final(ctx.get(), mac, &n, sizeof mac) != 1) {
    return Status::New("testauth: signing failed");
  }
  dst.append(reinterpret_cast<const char*>(mac), n);
  return OkStatus();
}

Status TestAuthInfo::Verify(std::string_view signature, std::string_view data) {
  std::string want;
  RETURN_IF_ERROR(Sign(want, data));
  // The size test comes first so the compare can't read past a short signature. CRYPTO_memcmp's
  // running time doesn't depend on where the bytes differ.
  if (signature.size() != want.size() ||
      CRYPTO_memcmp(signature.data(), want.data(), want.size()) != 0) {
    return Status::New("testauth: bad signature");
  }
  return OkStatus();
}

// With 5 bytes already in dst and 10 of plaintext, dst grows to 43: nonce at 5, ciphertext at 17,
// tag at 27. plaintext must not view dst, as the resize may move its buffer.
Status TestAuthInfo::Encrypt(std::string& dst, std::string_view plaintext) {
  const size_t base = dst.size();
  dst.resize(base + kNonceLen + plaintext.size() + kTagLen);
  cipherCtx ctx = newCtx();
  int n = 0;
  int fin = 0;
  // Order matters: the nonce is drawn before init reads it from dst, and the tag can be fetched
  // only after the final step.
  if (ctx == nullptr || RAND_bytes(at(dst, base), kNonceLen) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kEncKey,
                         at(dst, base)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), at(dst, base + kNonceLen), &n,
                        bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), at(dst, base + kNonceLen + n), &fin) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          at(dst, base + kNonceLen + plaintext.size())) != 1) {
    dst.resize(base);
    return Status::New("testauth: encryption failed");
  }
  return OkStatus();
}

Status TestAuthInfo::Decrypt(std::string& dst, std::string_view ciphertext) {
  if (ciphertext.size() < static_cast<size_t>(kNonceLen + kTagLen)) {
    return Status::New("testauth: ciphertext too short");
  }
  // For 38 bytes of input, len is 10 and the tag starts at offset 22. Input of exactly 28 bytes is
  // valid and decrypts to nothing.
  const size_t len = ciphertext.size() - kNonceLen - kTagLen;
  const size_t base = dst.size();
  dst.resize(base + len);
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(ciphertext.substr(kNonceLen + len));
  cipherCtx ctx = newCtx();
  int n = 0;
  int fin = 0;
  // DecryptUpdate writes plaintext before it is authenticated; the final step checks the tag, so
  // the tag must be set before it, and a mismatch drops the new bytes from dst.
  if (ctx == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kEncKey,
                         bytes(ciphertext)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), at(dst, base), &n,
                        bytes(ciphertext) + kNonceLen,
                        static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), at(dst, base + n), &fin) != 1) {
    dst.resize(base);
    return Status::New("testauth: decryption failed");
  }
  return OkStatus();
}

StatusOr<std::string> TestAuthInfo::DelegationToken(
    const rpctypes::Peer& peer) {
  std::string token = "delegate:" + peer.user;
  // token is both input and output: the MAC is computed over the whole body before the signature
  // is appended. User "ann" gives 12 bytes of body and 32 of signature.
  RETURN_IF_ERROR(Sign(token, token));
  return token;
}

StatusOr<rpctypes::Peer> TestAuthInfo::VerifyDelegationToken(
    std::string_view token) {
  constexpr std::string_view kPrefix = "delegate:";
  // The length test also keeps the subtraction below from wrapping. The split is by length, so a
  // user name may contain colons or be empty.
  if (token.size() < kPrefix.size() + kSignatureLen ||
      token.substr(0, kPrefix.size()) != kPrefix) {
    return Status::New("testauth: bad delegation token");
  }
  std::string_view body = token.substr(0, token.size() - kSignatureLen);
  RETURN_IF_ERROR(Verify(token.substr(body.size()), body));
  rpctypes::Peer p;
  p.user = std::string(body.substr(kPrefix.size()));
  return p;
}

}  // namespace qcm::net::rpc::testauth
