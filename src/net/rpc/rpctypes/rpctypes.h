// Types shared by the RPC framework and the service stubs generated for it:
// the stream a stream handler is given, the record of an authenticated peer
// and the summary of a call.
#ifndef QCM_NET_RPC_RPCTYPES_RPCTYPES_H_
#define QCM_NET_RPC_RPCTYPES_RPCTYPES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/message.h"
#include "security/pelra/l2/proto/credstype.pb.h"
#include "security/pelra/l2/proto/identity_types.pb.h"
#include "security/pelra/l2/proto/instance.pb.h"
#include "security/pelra/l2/proto/usertype.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::rpctypes {

// The unit of a stream's flow-control tokens. Values other than the three
// named ones (0 included) print as "UNKNOWN".
enum class TokenUnit : uint8_t {
  kMessage = 1,
  kByte = 2,
  kByteGrace = 3,
};
// "MESSAGE", "BYTE", "BYTEGRACE" or "UNKNOWN".
std::string TokenUnitString(TokenUnit unit);

// The record of an authenticated peer, as the connection's security
// mechanism reports it. Copies share the referenced messages and the
// primary peer. The one security mechanism of this program (no security)
// yields an empty peer.
struct Peer {
  std::string path;
  std::string dravik_cell;
  bool is_dravik_job = false;
  std::string user;
  int64_t user_ostrel_id = 0;
  int64_t task = 0;
  std::string job;
  std::string authenticated_host;
  std::string unauthenticated_host;
  std::string primary_role;
  int64_t primary_role_ostrel_id = 0;
  std::string security_realm;
  std::vector<std::string> security_tags;
  ::security_pelra_l2::CredentialsType creds_type =
      ::security_pelra_l2::CREDS_TYPE_UNSPECIFIED;
  ::security_pelra_l2::UserType user_type =
      ::security_pelra_l2::USER_TYPE_UNSPECIFIED;
  // May be null.
  std::shared_ptr<const ::security_pelra_l2::InstanceInfo> instance_info;
  // Set only on a delegated peer: the peer that delegated.
  std::shared_ptr<const Peer> primary_peer;
  int64_t psp_version = 0;
  // May be null.
  std::shared_ptr<const ::security_pelra_l2::MachineCertDigest>
      machine_certificate_digest;
  std::vector<uint64_t> revocation_ids;

  // A peer delegated by this one to `user`: its primary peer is this peer,
  // its primary role is copied and every other field is empty. Fails with
  // "cannot create delegated peer from a peer that is itself delegated".
  StatusOr<Peer> MakeDelegatedPeer(std::string user,
                                   int64_t user_ostrel_id) const;
  // Copies the identity of the primary peer (path, cell, job, task, hosts,
  // security tags, instance info) into this delegated peer. Fails with a
  // FAILED_PRECONDITION status on a peer without a primary peer.
  Status LegacyPopulateDelegatedFields();
  // The digest's value in standard base64 without padding; empty without a
  // digest or for an algorithm other than SHA256.
  std::string CertFingerprint() const;
};

// What one call looked like, copied out of it for hooks, statistics and
// interceptors.
struct CallInfo {
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::system_clock::time_point server_start;
  std::chrono::nanoseconds server_elapsed{0};
  std::chrono::nanoseconds elapsed_on_send{0};
  std::chrono::nanoseconds elapsed_on_recv{0};
  std::chrono::nanoseconds elapsed_on_close_send{0};
  int64_t request_len = 0;
  int64_t resp_len = 0;
  // The network QoS class number.
  int32_t qos = 0;
  int64_t wire_in_bytes = 0;
  int64_t wire_out_bytes = 0;
  // The peer's address; empty when unknown.
  std::string remote_addr;
  Peer remote_peer;
  uint64_t request_id = 0;
  uint64_t parent_request_id = 0;
  uint64_t trace_id = 0;
  bool tracing_enabled = false;
  bool streaming = false;
  std::string protocol;
  // SECURITY_NONE 0, INTEGRITY_ONLY 1, INTEGRITY_AND_PRIVACY 2.
  int32_t security_level = 0;
  int32_t legacy_stream_type = 0;
};

// What Stream::Peer answers: the peer, its address, and whether the stream
// has a peer at all.
struct PeerInfo {
  const Peer* peer = nullptr;
  std::string address;
  bool present = false;
};

// What Stream::SendQuota answers.
struct SendQuotaInfo {
  int64_t quota = 0;
  bool present = false;
};

// The framework's bidirectional stream as a stream handler sees it.
// Implementations say which of their operations may run concurrently.
class Stream {
 public:
  virtual ~Stream() = default;

  // Ends the stream with `error`.
  virtual void Abort(const Status& error) = 0;
  virtual void AddRecvQuota(int64_t count) = 0;
  virtual Status CloseSend() = 0;
  virtual bool IsQuotaBytes() const = 0;
  virtual Status NonBlockingSendProto(const google::protobuf::Message& m) = 0;
  virtual PeerInfo Peer() const = 0;
  // Fills `m` with the next message; an error (never an empty message)
  // once the peer has closed its side.
  virtual Status RecvProto(google::protobuf::Message* m) = 0;
  virtual Status SendProto(const google::protobuf::Message& m) = 0;
  virtual SendQuotaInfo SendQuota() const = 0;
  virtual void SetRecvQuotaUpdateThreshold(int64_t count) = 0;
  virtual rpctypes::TokenUnit TokenUnit() const = 0;
};

}  // namespace qcm::net::rpc::rpctypes

#endif  // QCM_NET_RPC_RPCTYPES_RPCTYPES_H_
