// conn: one framed RPC connection, with the fields its packet framing uses
// (side, security, the read side of its read/write watcher, the writer lock
// and the largest payload format both ends support), and the framing
// operations over pooled packet buffers.
//
// Thread-safety: packRPC may run on several tasks at once (signing,
// encryption and queuing happen under `writerMu`); the read operations run
// only on the connection's reader task.
#ifndef QCM_NET_RPC_CONN_H_
#define QCM_NET_RPC_CONN_H_

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "net/rpc/authinfo.h"
#include "net/rpc/desc.h"
#include "net/rpc/framing.h"
#include "net/rpc/healthcheck.h"
#include "net/rpc/hooks.h"
#include "net/rpc/message.h"
#include "net/rpc/rwwatcher.h"
#include "net/util/netmon/netmon.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/writerlist.h"
#include "context/context.h"
#include "util/sync/signal.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// "server" for the server side (true), "client" otherwise.
std::string sideString(bool side);

// The arguments of packRPC beyond the connection.
struct packArgs {
  message* msg = nullptr;  // the packet buffer; kept by the caller
  google::protobuf::Message* header = nullptr;
  const google::protobuf::MessageLite* payloadMessage = nullptr;
  std::string_view payloadBytes;  // used when payloadMessage is null
  const MethodDesc* method = nullptr;
  const StreamDesc* stream = nullptr;
  bool copyPayload = false;  // also return a copy of the whole payload
  int desiredFormat = 0;
  // Queues the finished packet under the writer lock (may be empty).
  std::function<Status(std::string_view packet)> enqueue;
};

// The outcome of writeRPC.
struct writeRPCResp {
  int64_t n = 0;  // bytes written; 0 on failure
  Status st;
  bool encodeFailure = false;    // the packet could not be built
  bool timeout = false;          // the writer list reported a time-out
  bool completeTimeout = false;  // ...before the packet's turn came
  std::optional<std::string> payCopy;
};

// writeRPC's mode: `copy` asks for a copy of the uncompressed payload;
// `detached` hands the packet to the writer list without waiting.
struct writeMode {
  bool copy = false;
  bool detached = false;
};

struct packOutput {
  std::string_view packet;  // into msg->buf, from the preamble on
  std::optional<std::string> payCopy;
  Status queued;  // what `enqueue` returned
};

class conn final : public healthCheckable {
 public:
  // `reader` and `writer` are the two sides of the connection's read/write
  // watcher; both are borrowed and must outlive the connection.
  conn(bool side, std::unique_ptr<AuthInfo> auth, ByteSource* reader,
       PacketWriter* writer = nullptr)
      : side_(side), authInfo_(std::move(auth)), rw_(reader), w_(writer) {}
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // A connection over its own read/write watcher (which it owns).
  conn(bool side, std::unique_ptr<AuthInfo> auth,
       std::unique_ptr<connReadWriteWatcher> rw)
      : side_(side), authInfo_(std::move(auth)), watcher_(std::move(rw)),
        rw_(watcher_.get()), w_(watcher_.get()) {}
  ~conn() override;

  bool side() const { return side_; }
  AuthInfo* authInfo() const { return authInfo_.get(); }
  // The authentication the security handshake made, in place of the
  // insecure one (before the reader starts).
  void replaceAuthInfo(std::unique_ptr<AuthInfo> a) { authInfo_ = std::move(a); }
  ::qcm::Mutex& writerMu() { return writerMu_; }
  int maxSupportedCompressionFormat() const { return maxFormat_; }
  void setMaxSupportedCompressionFormat(int f) { maxFormat_ = f; }

  // Builds one packet in `a.msg`. The hooks' copy of the payload is as
  // long as the size-hook chain asks for the method and stream (kind
  // CLIENT_REQUEST on the client side, SERVER_RESPONSE on the server side)
  // and follows the private-payload rule. Chosen format = min(desired, the
  // connection's largest), 2 written as 1; the message's security flags
  // give the level (wireSecurityLevel is set). With --rpc_in_order_sender
  // on, the writer lock is held from signing or encryption until `enqueue`
  // returned. Errors are the build's; nothing is queued then.
  StatusOr<packOutput> packRPC(const packArgs& a);

  // Writes one packet built from `a` (a.copyPayload is taken from `mode`)
  // through the writer list, waiting for it unless `mode.detached`; `cancel`
  // is the write's time-out signal (may be null). The caller keeps and frees
  // a.msg; after a write error its buffer is dropped, never pooled, since
  // the writer may still hold it.
  writeRPCResp writeRPC(const context::Context& ctx, packArgs a, writeMode mode,
                        const std::shared_ptr<Signal>& cancel);

  // Reads one packet into a new message and decodes its header into
  // `header` (an empty RPC_Request on the server side, RPC_Response on the
  // client side). The buffer grows as bytes arrive.
  readRPCReq startReadRPC(std::unique_ptr<google::protobuf::Message> header);
  // The second half, given the 12 preamble bytes.
  readRPCReq startReadRPC2(std::unique_ptr<google::protobuf::Message> header,
                           std::span<const uint8_t, kPreambleLen> preamble);
  // Removes security wrapping, delegation token and compression. A start
  // error or an unpack error frees the message and is returned.
  StatusOr<MessagePtr> finishReadRPC(readRPCReq req);

  // ---- The transport beneath the framing ----

  struct initOptions {
    ::qcm::net::base::netqos::Class qos{};
    bool serverRequiresPackageNames = false;
    bool streamingCalvex = false;
    bool allowFlowControl = false;
  };
  // Stamps the watcher, stores the addresses, tag and options, makes the
  // connection's context, picks the largest payload format the flags allow,
  // and registers an IP socket (`network` "tcp", "ip", "udp"... with or
  // without 4/6) with the process connection monitor; unix sockets are not
  // monitored.
  void init(std::string network, std::string laddr, std::string raddr,
            std::string tag, initOptions o);
  // Cancels the context, shuts the socket down, closes the health checker
  // and deletes the monitor entry. Idempotent.
  void close();
  int32_t protocol();
  void setProtocol(int32_t version);
  // The host part of the remote address; "<nil>" without one.
  std::string Addr() const;
  // "rpc.conn(client, RADDR, TAG)".
  std::string String() const;
  const std::string& laddr() const { return laddr_; }
  const std::string& raddr() const { return raddr_; }
  const std::string& tag() const { return tag_; }
  connReadWriteWatcher* watcher() const { return watcher_.get(); }
  healthChecker& health() { return healthChecker_; }
  const context::Context& ctx() const { return ctx_; }
  bool monitored() const { return netmonEntry_ != nullptr; }
  ::qcm::net::base::netqos::Class effectiveQOS() const { return effectiveQOS_; }
  void setEffectiveQOS(::qcm::net::base::netqos::Class c) { effectiveQOS_ = c; }

  healthState healthCheckState() override;
  // Writes the pre-encoded health-check packet of `type` without waiting.
  void sendHealthCheck(int type) override;

 private:
  const bool side_;
  std::unique_ptr<AuthInfo> authInfo_;
  // The owned watcher, when there is one; declared before the borrowed
  // pointers into it and destroyed after the writer list that writes to it.
  std::unique_ptr<connReadWriteWatcher> watcher_;
  ByteSource* const rw_;    // borrowed; outlives the connection
  PacketWriter* const w_;   // borrowed; outlives the connection
  ::qcm::Mutex writerMu_;
  WriterList writerList_;
  int maxFormat_ = kFormatSnappy;
  // Transport.
  std::string laddr_, raddr_, tag_;
  bool streamingCalvex_ = false;
  bool serverRequiresPackageNames_ = false;
  bool allowFlowControl_ = false;
  std::shared_mutex wireMu_;
  int32_t wireProtocol_ = 0;  // guarded by wireMu_
  std::shared_ptr<::qcm::net::util::netmon::Entry> netmonEntry_;
  ::qcm::net::base::netqos::Class effectiveQOS_{};
  context::Context ctx_;
  context::CancelFunc cancelCtx_;
  std::atomic<bool> closed_{false};
  healthChecker healthChecker_;
};

// writeRPC of a connection that may be missing: without one, n = 0 and st
// = UNREACHABLE "not connected".
writeRPCResp writeRPC(conn* c, const context::Context& ctx, packArgs a, writeMode mode,
                      const std::shared_ptr<Signal>& cancel);

// Checks the header checksum of `m` and decodes its header.
Status startUnpackRPC(AuthInfo* auth, message& m, google::protobuf::Message& header);
// Removes the security wrapping, delegation token and compression of `m`.
Status finishUnpackRPC(AuthInfo* auth, message& m, google::protobuf::Message& header);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CONN_H_
