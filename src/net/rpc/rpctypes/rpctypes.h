// Types shared by the RPC framework and the service stubs generated for it:
// the stream a stream handler is given and the record of an authenticated
// peer.
#ifndef QCM_NET_RPC_RPCTYPES_RPCTYPES_H_
#define QCM_NET_RPC_RPCTYPES_RPCTYPES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "google/protobuf/message.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::rpctypes {

// The unit of a stream's flow-control tokens ("BYTE", "MESSAGE").
using TokenUnit = std::string;

// The record of an authenticated peer. Pointers are borrowed from the
// connection's handshake and live as long as the connection. The one
// security mechanism of this program (no security) yields an empty peer.
struct Peer {
  // CredentialsType and UserType values, kept as their enum numbers.
  int32_t creds_type = 0;
  int32_t user_type = 0;
  const google::protobuf::Message* instance_info = nullptr;
  const google::protobuf::Message* machine_certificate_digest = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> roles;
  std::string realm;
  std::vector<std::string> tags;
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
  virtual std::string TokenUnit() const = 0;
};

}  // namespace qcm::net::rpc::rpctypes

#endif  // QCM_NET_RPC_RPCTYPES_RPCTYPES_H_
