// A TLS dialer that takes its client configuration and a second opinion on
// the server from the session agent.
//
// Every attempt opens a new SetUpSession stream, asks the agent for the
// client configuration, shakes hands with the server and then asks the agent
// for its verdict on the chain the server presented. The dialer's own checks
// stay on throughout: the server's chain must verify against the trusted CAs
// and its certificate must name the host dialled. A server is admitted only
// when both the dialer's checks and the agent (SUCCESS, no status error)
// accept it.
//
// An attempt that fails because the agent could not be reached or did not
// answer as expected is repeated with back-off within the dial's time-out;
// after the last one the dialer falls back to a plain TLS dial, verified as
// always, when that is enabled. A refused server is final: no retry and no
// fallback.
//
// When the agent's configuration carries a client certificate with an EC
// key, the handshake offers it if the server asks and the agent makes the
// signature (keyoffload.h); a certificate with another key type is not
// offered.
//
// Thread-safety: a Dialer may be used by several tasks at once; each
// connection belongs to one task.
#ifndef QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_DIALER_H_
#define QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_DIALER_H_

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "security/yolvar/q2v/agentclient/agentclient.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::security::yolvar::q2v::agentclient {

struct DialerOptions {
  // Where the agent listens ("unix:/path", a loopback "host:port", or any
  // other "host:port", reached over TLS); empty: plain dials only.
  std::string agent_address;
  // Access token for the agent; empty: none is sent.
  std::string agent_token;
  ::q2v::proto::v2::ValidatePeerCertificateChainReq::VerificationMode mode =
      ::q2v::proto::v2::ValidatePeerCertificateChainReq::UNSPECIFIED;
  // Serialized client authorization policy passed to the agent as is.
  std::string policy;
  // PEM file of trusted CAs; empty: the system store.
  std::string ca_bundle;
  // Bounds a whole Dial, agent streams, waits and fallback included.
  std::chrono::milliseconds timeout{30'000};
  // Waits between attempts: initial, growing by backoff_factor up to
  // max_backoff, less a random share of up to backoff_jitter.
  std::chrono::milliseconds initial_backoff{250};
  std::chrono::milliseconds max_backoff{4'000};
  double backoff_factor = 2.0;
  double backoff_jitter = 0.2;
  // Dial without the agent once the attempts through it are used up.
  bool plain_fallback = true;
  // Time and waiting; tests pass a fake clock and a sleep that advances it.
  util::time::clock::Clock* clock = nullptr;  // null: the real clock
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Why a dial failed, for callers that treat the kinds apart.
class DialError final : public ErrorRep {
 public:
  enum class Kind {
    kUnavailable,  // agent or server not reachable, or the agent misbehaved
    kRefused,      // the server was refused by the dialer's checks or agent
  };
  DialError(Kind kind, std::string text)
      : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

// An established TLS connection; closes on destruction. A read or write
// that waits longer than the dial's time-out fails.
class TlsConn {
 public:
  TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Writes all of `data`.
  Status Write(std::string_view data);
  // Reads up to `max` bytes; an empty result at the end of the stream.
  StatusOr<std::string> Read(size_t max);
  // Whether the agent took part in admitting the server.
  bool via_agent() const { return via_agent_; }

 private:
  friend class Dialer;
  int fd_;
  SSL* ssl_;
  bool via_agent_ = false;
};

class Dialer {
 public:
  // Errors: the CA bundle cannot be loaded, or OpenSSL cannot make a
  // context. `agents` (may be null without an agent address) must outlive
  // the dialer.
  static StatusOr<std::unique_ptr<Dialer>> New(DialerOptions options,
                                               Agents* agents);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // A verified connection to `address` ("host:port"). The certificate must
  // name `server_name`, or the host of `address` when it is empty. Errors
  // are DialErrors.
  StatusOr<std::unique_ptr<TlsConn>> Dial(std::string_view address,
                                          std::string_view server_name = "");

 private:
  Dialer(DialerOptions options, Agents* agents, SSL_CTX* ctx)
      : options_(std::move(options)), agents_(agents), ctx_(ctx) {}
  using TimePoint = util::time::clock::Time;
  StatusOr<std::unique_ptr<TlsConn>> ViaAgent(std::string_view address,
                                              const std::string& name,
                                              TimePoint deadline);
  StatusOr<std::unique_ptr<TlsConn>> Handshake(std::string_view address,
                                               const std::string& name,
                                               const ClientTlsConfig* config,
                                               EVP_PKEY* client_key,
                                               TimePoint deadline);
  util::time::clock::Clock& clock() const;

  DialerOptions options_;
  Agents* agents_;
  SSL_CTX* ctx_;  // owned; holds the trusted CAs
};

}  // namespace qcm::security::yolvar::q2v::agentclient

#endif  // QCM_SECURITY_YOLVAR_Q2V_AGENTCLIENT_DIALER_H_
