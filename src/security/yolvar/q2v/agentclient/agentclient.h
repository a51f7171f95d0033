// The client of the secure session agent: one SetUpSession stream per TLS
// dial, over which the dialer asks the agent for its client configuration,
// for signatures made with the agent's private key and for its verdict on
// the server's certificate chain.
//
// The agent's verdict is never the only check: the dialer keeps its own
// chain and host-name verification on, and a server is admitted only when
// the agent also answered SUCCESS without a status error.
//
// Thread-safety: a Session is used by one dialer at a time (requests and
// responses strictly alternate). Agents is thread-safe.
#ifndef QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_AGENTCLIENT_H_
#define QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_AGENTCLIENT_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "grpcpp/grpcpp.h"
#include "security/yolvar/q2v/agentclient/checks.h"
#include "security/yolvar/q2v/proto/v2/q2vgrpc/q2vgrpc.h"
#include "util/task/status/status.h"

namespace qcm::security::yolvar::q2v::agentclient {

// The hash a TLS handshake asks a signature over; kNone for Ed25519, which
// signs the message itself.
enum class Hash { kNone, kSha1, kSha256, kSha384, kSha512 };

// The signing request for a leaf key of `key_type` (an EVP_PKEY_* id),
// with or without PSS, over `in` (a digest, or the message for Ed25519).
// Any other key type or hash fails here, before anything is sent.
StatusOr<::q2v::proto::v2::OffloadPrivateKeyOperationReq> SignRequest(
    int key_type, bool pss, Hash hash, std::string_view in);

// One SetUpSession stream, for one dial.
class Session {
 public:
  // Opens the stream on `client`; `ctx` bounds it (its deadline is the
  // dial's). `token`, when not empty, goes with the configuration request.
  static StatusOr<std::unique_ptr<Session>> Open(
      proto::v2::q2vgrpc::Q2VServiceClient* client,
      std::unique_ptr<grpc::ClientContext> ctx, std::string token);
  // Cancels the stream: it ends with the dial it served.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Asks for the client configuration and keeps its leaf for Sign.
  StatusOr<ClientTlsConfig> GetTlsConfiguration();

  // The agent's signature over `in` with the configuration's leaf key.
  // Fails without sending when the configuration had no certificate.
  StatusOr<std::string> Sign(bool pss, Hash hash, std::string_view in);

  // The agent's verdict on the server chain `der_chain` (leaf first, as
  // received) for `dialled_host` (a port is dropped).
  Status ValidatePeer(
      ::q2v::proto::v2::ValidatePeerCertificateChainReq::VerificationMode mode,
      const std::vector<std::string>& der_chain, std::string_view dialled_host,
      std::string policy);

 private:
  Session(std::string token,
          std::unique_ptr<proto::v2::q2vgrpc::Q2VService_SetUpSessionClient> s)
      : token_(std::move(token)), stream_(std::move(s)) {}
  StatusOr<::q2v::proto::v2::SessionResp> RoundTrip(
      const ::q2v::proto::v2::SessionReq& req);

  std::string token_;
  std::unique_ptr<proto::v2::q2vgrpc::Q2VService_SetUpSessionClient> stream_;
  int leaf_key_type_ = 0;  // EVP_PKEY_* of the leaf; 0 without one
};

// How an agent address may be dialled.
enum class Transport { kLocal, kTls };

// The transport for `address`: kLocal for "unix:" paths and loopback hosts
// ("localhost", 127.0.0.0/8, ::1), kTls otherwise. Empty or malformed
// addresses fail.
StatusOr<Transport> TransportFor(std::string_view address);

// "host" of "host:port" or "[v6]:port"; the text itself without a port.
std::string HostWithoutPort(std::string_view hostport);

// One channel per agent address, made once and reused.
class Agents {
 public:
  StatusOr<std::shared_ptr<grpc::Channel>> Channel(std::string_view address);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>, std::less<>> channels_;
};

}  // namespace qcm::security::yolvar::q2v::agentclient

#endif  // QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_AGENTCLIENT_H_
