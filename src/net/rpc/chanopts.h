// The channel options exchange after the security handshake: the client's
// options packet, the server's answer and its effect on the connection, and
// the log form of options with their sensitive fields removed.
//
// The options fields of a connection are guarded by its `mu`;
// recvServerOptions holds it for its whole body, so options from the reader
// task and from the handshake never interleave.
#ifndef QCM_NET_RPC_CHANOPTS_H_
#define QCM_NET_RPC_CHANOPTS_H_

#include <functional>
#include <string>

#include "net/rpc/conn.h"
#include "net/rpc/rpc.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// What a balancer may add to the client options before they are sent.
class ClientChannelOptionSetter {
 public:
  virtual ~ClientChannelOptionSetter() = default;
  virtual void SetClientChannelOptions(::RPC_ClientChannelOptions& opts) = 0;
};

// The largest payload format this process offers: 4 with
// --rpc_zstd_compression_enabled, else 3 with --rpc_brotli_compression_enabled,
// else 2 with --rpc_stroudel_compression_enabled, else 1.
int advertisedMaxFormat();

// The client options for a connection (without the sequence number).
::RPC_ClientChannelOptions clientOptions(double failureDetectionDelay);

// Sends the client options (failure-detection delay in seconds) in one
// CHANNEL_OPTIONS packet; `balancer` may be null. Without a connection:
// "RPC Client is closing".
Status sendClientOptions(conn* c, double failureDetectionDelay,
                         ClientChannelOptionSetter* balancer);

// What the options tell the address connection and its channel; every
// member may be empty (the effects then stay on the connection record).
struct optionsTarget {
  // Text of the address connection for log lines.
  std::string name;
  // The address the connection was dialed to, for error texts.
  std::string addr;
  // Tells the address connection its lame-duck state; answers whether it
  // changed.
  std::function<bool(bool lameduck)> duck;
  // Tells the channel that the address went lame duck or came back.
  std::function<void(bool lameduck)> channelDuck;
  // Hands a connection-failure status to the channel for this address.
  std::function<void(const ::RPC_ConnectionFailureStatus&)>
      setConnectionFailureStatus;
  // Records the server's naming-system name in the connection's statistics.
  std::function<void(const std::string&)> setZQV;
};

// Reads one packet and applies the server options it must be (called when
// the wire version is above 4).
Status awaitServerOptions(conn& c, const optionsTarget& t);
// Applies an options payload received on `c` (during the dial or later).
Status handleServerOptions(conn& c, const optionsTarget& t,
                           std::string_view payload, bool encrypted);
// Applies `opts` to the connection's state; answers the server's
// connection-monitor label (empty when none or ignored).
std::string recvServerOptions(conn& c, const ::RPC_ServerChannelOptions& opts);

// The compact text of the options' log copy (wire/logcopy.h): every field
// listed in their sensitive_options cleared, known to this schema or not
// (the list itself stays), and key material always cleared.
std::string filterClientSensitiveOptionsStr(
    const ::RPC_ClientChannelOptions& opts);
std::string filterServerSensitiveOptionsStr(
    const ::RPC_ServerChannelOptions& opts);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CHANOPTS_H_
