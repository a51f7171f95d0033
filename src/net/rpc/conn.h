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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.h"
#include "net/rpc/authinfo.h"
#include "net/rpc/desc.h"
#include "net/rpc/framing.h"
#include "net/rpc/healthcheck.h"
#include "net/rpc/hooks.h"
#include "net/rpc/message.h"
#include "net/rpc/writerlist.h"
#include "util/sync/mutex.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class connReadWriteWatcher;  // rwwatcher.h

// A message's pooled buffer as the framing's growable buffer: growing takes
// a larger pooled buffer with the same bytes.
class messageBuffer final : public packBuffer {
 public:
  explicit messageBuffer(message& m) : m_(m) {}
  char* data() override { return m_.buf.data(); }
  size_t size() const override { return m_.buf.len; }
  size_t capacity() const override { return m_.buf.absent() ? 0 : m_.buf.cap; }
  void reserve(size_t n) override {
    if (n > capacity()) bufrealloc(m_, n);
  }
  void resize(size_t n) override { m_.buf.resize(n); }

 private:
  message& m_;
};

// The channel-options state of a connection, guarded by its `mu`.
struct connOptions {
  int64_t sendSeq = 0;   // next client options sequence number
  int64_t recvSeq = -1;  // last server options applied
  bool sentVersion = false;
  struct {
    bool mode = false;
    int64_t seq = 0;
  } serverLameduck;
  bool serverRequiresPackageNames = false;
  bool allowFlowControl = false;
  double serverDependencyLayer = 0;
  bool sendResponseExtensionsOnAbortedStream = false;
  // The failure-detection delay the server asked for, in seconds, until the
  // health checker takes it.
  std::optional<double> failureDelay;
  // The server's connection-monitor label, kept as the connection's
  // naming-system name until the statistics status takes it.
  std::string zqv;
};

// "server" for the server side (true), "client" otherwise.
std::string sideString(bool side);

// What the stream queues of one connection hold, in bytes as the streams
// count a queued message (queuedCost, stream.h): the receive queues, which
// the peer fills, and on the server the outgoing messages, which handlers
// answering the peer fill, from their queuing until they are written.
// Shared by the connection and its streams, which may outlive it. Safe for
// concurrent use.
class streamQueueTotals {
 public:
  std::atomic<int64_t> recv{0};

  // The outgoing bytes held now.
  int64_t sent() const { return send_.load(std::memory_order_relaxed); }
  // Adds `n` outgoing bytes when the total stays within `bound`, or when
  // nothing is held (so that one message larger than the bound still
  // goes); false otherwise, adding nothing.
  bool takeSend(int64_t n, int64_t bound) {
    int64_t held = send_.load(std::memory_order_relaxed);
    do {
      if (held > 0 && held > bound - n) return false;
    } while (!send_.compare_exchange_weak(held, held + n,
                                          std::memory_order_relaxed));
    return true;
  }
  // Gives back `n` outgoing bytes and wakes the senders waiting for room.
  void releaseSend(int64_t n) {
    send_.fetch_sub(n, std::memory_order_relaxed);
    wakeSenders();
  }

  // A sender that found no room reads sendChanges() before it looked, and
  // then waits in waitSendChange until the count moves: every release, and
  // every wakeSenders (which a stream calls when a sender of its own must
  // stop waiting), moves it, so no wake-up between the look and the wait is
  // lost.
  uint64_t sendChanges() const { return changes_.load(); }
  void waitSendChange(uint64_t seen) {
    std::unique_lock<std::mutex> l(waitMu_);
    waiters_.fetch_add(1);
    while (changes_.load() == seen) drained_.wait(l);
    waiters_.fetch_sub(1);
  }
  void wakeSenders() {
    changes_.fetch_add(1);
    if (waiters_.load() == 0) return;
    // Taken so that a waiter between its look at the count and its wait
    // has reached the wait before the notification.
    { std::lock_guard<std::mutex> l(waitMu_); }
    drained_.notify_all();
  }

 private:
  std::atomic<int64_t> send_{0};
  std::atomic<uint64_t> changes_{0};
  std::atomic<int> waiters_{0};
  std::mutex waitMu_;
  std::condition_variable drained_;
};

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
  // payloadBytes as sent, shared with other packets: when the connection
  // sends its format (conn::sentFormat), the packet is built of them
  // without encoding them again and, where the packet's security allows,
  // written from them without a copy (packRequest::packed).
  packedPayload packed;
  // What the packet is built of is charged here (null: nothing is): the
  // packet's own bytes are charged from it, on its account, for as long as
  // the writer holds them (until written, or until the connection ends,
  // whatever became of the write's waiter), and this charge is lowered by
  // what the packet took, its charged shared payload included.
  decompressCharge* charge = nullptr;
  // Queues the finished packet under the writer lock (may be empty).
  packetQueuer enqueue;
};

// The outcome of writeRPC.
struct writeRPCResp {
  int64_t n = 0;  // bytes written; 0 on failure
  Status st;
  bool encodeFailure = false;    // the packet could not be built
  bool timeout = false;          // the writer list reported a time-out
  bool completeTimeout = false;  // ...before the packet's turn came
  std::optional<std::string> payCopy;
  // A deferred write (writeMode::defer) still to be waited for with
  // conn::waitRPC; null once settled.
  WriterList::writeTicket* pending = nullptr;
};

// writeRPC's mode: `copy` asks for a copy of the uncompressed payload;
// `detached` hands the packet to the writer list without waiting; `defer`
// queues it and leaves the wait to conn::waitRPC, so that packets queued
// back to back go out together.
struct writeMode {
  bool copy = false;
  bool detached = false;
  bool defer = false;
};

struct packOutput {
  std::string_view packet;  // into msg->buf, from the preamble on
  std::string_view tail;    // the shared payload, in `packed`
  std::string_view trailer;  // into msg->buf, after the tail on the wire
  std::optional<std::string> payCopy;
  Status queued;  // what `enqueue` returned
};

class conn final : public healthCheckable {
 public:
  // `reader` and `writer` are the two sides of the connection's read/write
  // watcher; both are borrowed and must outlive the connection.
  conn(bool side, std::unique_ptr<AuthInfo> auth, ByteSource* reader,
       PacketWriter* writer = nullptr);
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // A connection over its own read/write watcher (which it owns).
  conn(bool side, std::unique_ptr<AuthInfo> auth,
       std::unique_ptr<connReadWriteWatcher> rw);
  ~conn() override;

  bool side() const { return side_; }
  AuthInfo* authInfo() const { return authInfo_.get(); }
  ::qcm::Mutex& writerMu() { return writerMu_; }
  int maxSupportedCompressionFormat() const { return maxFormat_.load(std::memory_order_relaxed); }
  // The payload format a packet asking for `desired` is sent in: the lower
  // of it and the largest the connection supports, Stroudel sent as Snappy.
  int sentFormat(int desired) const;
  void setMaxSupportedCompressionFormat(int f) { maxFormat_.store(f, std::memory_order_relaxed); }

  // ---- Handshake ----

  // The byte source and the socket writer the connection was made with.
  ByteSource* reader() const { return rw_; }
  PacketWriter* writer() const { return w_; }
  // Replaces the authentication; only while the dialing task alone holds
  // the connection.
  void setAuthInfo(std::unique_ptr<AuthInfo> auth) { authInfo_ = std::move(auth); }
  // The negotiated wire protocol version (0 before the switch).
  int wireProtocol() const;
  void setProtocol(int version);
  // The label of the connection in log lines, and its peer's address.
  const std::string& tag() const { return tag_; }
  void setTag(std::string tag) { tag_ = std::move(tag); }
  const std::string& remoteAddr() const { return raddr_; }
  void setRemoteAddr(std::string a) { raddr_ = std::move(a); }
  // The connection-monitor entry of the socket, a net/util/netmon Entry
  // (null when not monitored). Kept untyped so that this header does not
  // open a namespace that hides ::qcm::util for its includers.
  void* netmonEntry() const { return netmonEntry_; }
  void setNetmonEntry(void* e) { netmonEntry_ = e; }

  // Writes one authentication packet: two 0xFFFFFFFF words, the message
  // length L (little-endian) and the encoded message, in one write under
  // `mu`. Errors: "auth message too long" above 2147483647 bytes in all; a
  // write error as an RPC status (default UNREACHABLE).
  Status WriteAuth(const ::RPC_AuthMessage& m);
  // Reads the next authentication packet into `m`, skipping health checks.
  // The buffer grows as the bytes arrive and no packet may exceed the
  // framing's limit. Errors (RPC statuses, UNREACHABLE): "auth message too
  // long", "received HTTP response instead of auth packet", "header lengths
  // corrupted", "missing expected auth message", "message too long", and
  // "received ConnectionFailureStatus instead of auth packet" after storing
  // the status (connectionFailureStatus()).
  Status ReadAuth(::RPC_AuthMessage& m);
  // The connection-failure status read during the handshake, if any.
  std::optional<::RPC_ConnectionFailureStatus> connectionFailureStatus() const;

  // The lock of the options state and of the authentication write buffer.
  ::qcm::Mutex& mu() { return mu_; }
  connOptions& opts() { return opts_; }  // under mu()
  // Set once while the connection is set up, read afterwards.
  const std::string& localAddr() const { return laddr_; }
  void setLocalAddr(std::string a) { laddr_ = std::move(a); }
  bool streamingCalvex() const { return streamingCalvex_; }
  void setStreamingCalvex(bool on) { streamingCalvex_ = on; }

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
  // Waits for the deferred write in `resp` (of the packet in `m`) and
  // settles `resp` as writeRPC would have; the same `ctx` and `cancel`.
  void waitRPC(const context::Context& ctx, writeRPCResp& resp, message& m,
               const std::shared_ptr<Signal>& cancel);

  // Reads one packet into a new message and decodes its header into
  // `header` (an empty RPC_Request on the server side, RPC_Response on the
  // client side). The buffer grows as bytes arrive. On the client side a
  // packet stated longer than maxResponseLength() is refused with
  // ErrMessageTooLong before its payload is read; `header` then holds the
  // packet's header when it was small enough to read (unchecked), else
  // nothing, and the connection cannot go on.
  readRPCReq startReadRPC(std::unique_ptr<google::protobuf::Message> header);
  // The second half, given the 12 preamble bytes.
  readRPCReq startReadRPC2(std::unique_ptr<google::protobuf::Message> header,
                           std::span<const uint8_t, kPreambleLen> preamble);
  // Removes security wrapping, delegation token and compression. A start
  // error or an unpack error frees the message and is returned.
  StatusOr<MessagePtr> finishReadRPC(readRPCReq req);
  // What the connection's decompressed payloads, and what is parsed from
  // them, hold of the process's decompression budget.
  const std::shared_ptr<decompressAccount>& budgetAccount() const {
    return budgetAccount_;
  }

  // ---- The transport beneath the framing ----

  struct initOptions {
    uint8_t qos = 0;  // a net/base/netqos Class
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
  // Makes the connection's writes fail at once from now on, the one under
  // way included, however little the peer reads: its socket writer is shut
  // down for writing (PacketWriter::ShutdownWrite). Reading is left alone.
  void shutdownWrites() {
    if (w_ != nullptr) w_->ShutdownWrite();
  }
  // Ends the writer list (WriterList::Close): what is queued goes out or
  // fails, its task is joined, and later writes fail with ErrWriterClosed,
  // so that the writer is not used any more once it returns.
  void closeWriter() { writerList_.Close(); }
  // The host part of the remote address; "<nil>" without one.
  std::string Addr() const;
  // "rpc.conn(client, RADDR, TAG)".
  std::string String() const;
  const std::string& laddr() const { return laddr_; }
  connReadWriteWatcher* watcher() const { return watcher_.get(); }
  healthChecker& health() { return healthChecker_; }
  const context::Context& ctx() const { return ctx_; }
  bool monitored() const { return netmonEntry_ != nullptr; }
  // The QoS class recorded on calls, a net/base/netqos Class (kept as its
  // number so that this header opens no namespace that hides ::qcm::base).
  uint8_t effectiveQOS() const { return effectiveQOS_; }
  void setEffectiveQOS(uint8_t c) { effectiveQOS_ = c; }

  // The totals the queues of this connection's streams charge.
  const std::shared_ptr<streamQueueTotals>& streamQueues() const {
    return streamQueues_;
  }

  healthState healthCheckState() override;
  // Writes the pre-encoded health-check packet of `type` without waiting.
  void sendHealthCheck(int type) override;

 private:
  // The client side's refusal of a response stated longer than it takes.
  void readOversized(readRPCReq& out, packetLengths l);
  // The outcome of a write of `len` bytes that ended with `err`.
  void settleWrite(writeRPCResp& resp, message& m, int64_t len,
                   const Status& err);
  void logWrite(const writeRPCResp& resp, const message& m) const;

  const bool side_;
  std::unique_ptr<AuthInfo> authInfo_;
  // The owned watcher, when there is one; declared before the borrowed
  // pointers into it and destroyed after the writer list that writes to it.
  std::unique_ptr<connReadWriteWatcher> watcher_;
  ByteSource* const rw_;    // borrowed; outlives the connection
  PacketWriter* const w_;   // borrowed; outlives the connection
  ::qcm::Mutex writerMu_;
  // A server's ends its connection both ways when its task cannot start.
  WriterList writerList_;
  std::atomic<int> maxFormat_{kFormatSnappy};
  const std::shared_ptr<decompressAccount> budgetAccount_ =
      std::make_shared<decompressAccount>();

  mutable ::qcm::RWMutex wireMu_;
  int wireProtocol_ = 0;  // guarded by wireMu_
  std::string tag_;
  std::string raddr_;
  void* netmonEntry_ = nullptr;
  mutable ::qcm::Mutex mu_;
  std::string wb_;       // guarded by mu_
  connOptions opts_;     // guarded by mu_
  std::optional<::RPC_ConnectionFailureStatus> connectionFailureStatus_;  // guarded by mu_
  // Transport.
  std::string laddr_;
  bool streamingCalvex_ = false;
  std::shared_ptr<void> netmonHold_;  // the Entry behind netmonEntry_
  uint8_t effectiveQOS_ = 0;
  context::Context ctx_;
  context::CancelFunc cancelCtx_;
  std::atomic<bool> closed_{false};
  healthChecker healthChecker_;
  const std::shared_ptr<streamQueueTotals> streamQueues_ =
      std::make_shared<streamQueueTotals>();
};

// writeRPC of a connection that may be missing: without one, n = 0 and st
// = UNREACHABLE "not connected".
writeRPCResp writeRPC(conn* c, const context::Context& ctx, packArgs a,
                      writeMode mode, const std::shared_ptr<Signal>& cancel);

// Checks the header checksum of `m` and decodes its header.
Status startUnpackRPC(AuthInfo* auth, message& m,
                      google::protobuf::Message& header);
// Removes the security wrapping, delegation token and compression of `m`.
// A decompressed payload is charged to `account` (the connection's) as long
// as `m` holds it; without one, to the process's budget alone. Its bytes as
// they arrived are recorded in `m.zpay`, `m.zformat` and `m.zstated`, also
// when its decode was refused for its size (payloadRefused), or when it is
// not to be decoded (`decode` false): `m.pay` is then empty, and
// decodeHeldPayload may still decode them.
Status finishUnpackRPC(
    AuthInfo* auth, message& m, google::protobuf::Message& header,
    const std::shared_ptr<decompressAccount>& account = nullptr,
    bool decode = true);

// Decodes the compressed payload `m` holds only as it arrived (refused by
// finishUnpackRPC, or let go by dropDecodedPayload) as finishUnpackRPC
// does, charged to `account`. Does nothing for a payload that is decoded
// or arrived uncompressed. Errors: decompressPayload's (the budget's and
// the cap's refusals among them).
Status decodeHeldPayload(message& m,
                         const std::shared_ptr<decompressAccount>& account);

// Lets the decoded payload of `m` go, and its charge with it, keeping the
// bytes as they arrived for decodeHeldPayload. Does nothing for a payload
// that arrived uncompressed.
void dropDecodedPayload(message& m);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CONN_H_
