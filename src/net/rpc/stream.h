// One side (client or server) of a bidirectional stream: the messages both
// ends send until each closes its sending direction or one aborts, with
// token flow control counted in messages or in payload bytes.
//
// The stream never touches a socket. Its caller feeds it the received
// stream packets (`recvIncoming`), and a sender task of its own, one
// thread per stream, takes the queued commands in order and hands each
// outgoing packet (a stream header and, unless it is a pure control
// message, a payload) to the stream's `streamTransport`: on the client the
// call's connection, on the server the call's responses. Two streams wired
// back to back through their transports talk to each other in process.
//
// Thread-safety: the application may send and receive from several
// threads at once; `recvIncoming` is called by one reader at a time, in
// arrival order. The call's mutex, when held, is taken before the stream's.
#ifndef QCM_NET_RPC_STREAM_H_
#define QCM_NET_RPC_STREAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "google/protobuf/message.h"
#include "net/rpc/call.h"
#include "net/rpc/desc.h"
#include "net/rpc/eventqueue.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/message.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "net/rpc/stream.pb.h"
#include "util/task/status/status.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::net::rpc {

class streamQueueTotals;  // conn.h

// Where a stream's sender task delivers its packets.
struct streamTransport {
  // Sends one stream packet: its header and its payload (null for a pure
  // control message). With a `charge` (on the account of what the payload
  // holds of the decompression budget), the packet built of it is charged
  // there for as long as its writer holds it (packArgs::charge). An error
  // is logged by the sender; the stream goes on, since the connection's own
  // failure ends the call.
  std::function<Status(const ::rpc::StreamHeader& h, MessagePtr payload,
                       decompressCharge* charge)>
      send;
  // Server side: the stream was aborted with this status, so the server
  // call is cancelled. May be empty.
  std::function<void(const Status& st)> cancel;
  // May be empty. When set, `send` may return before its packet is
  // written, and the sender calls flush once the commands queued so far are
  // sent (and before anything that waits for the packet, such as a close of
  // the sending direction): it waits for every packet sent since the last
  // flush, so packets queued back to back leave in one write, and answers
  // the first error.
  std::function<Status()> flush = nullptr;
};

// The two plain errors of the send path.
const Status& ErrNotEnoughTokens();  // "not enough tokens"
const Status& ErrStreamClosed();     // "stream closed"

// What a queued message costs beyond the bytes it keeps: the queue's entry,
// the record of its storage and the allocator's overhead, rounded up (an
// empty received message takes about 100 bytes in all), so that an empty
// message counts as well.
inline constexpr int64_t kQueuedEntryOverhead = 256;

// The payload of a received stream message as its receive queue keeps it.
struct queuedMessage {
  // The received message itself, kept whole in place of a copy while the
  // queue is short: the application takes it soon.
  MessagePtr whole;
  // Otherwise holds `pay`: the packet's own buffer when the payload fills
  // most of it, else storage of the payload's size; absent for an empty
  // payload. The message record and its other buffers went back at once.
  Buffer bytes;
  // As it arrived: compressed in `format` unless that is kFormatNone.
  std::string_view pay;
  int format = kFormatNone;
  int64_t stated = -1;  // the decoded size the header stated; -1: none
  int64_t size = 0;     // the decoded payload's length
};

// Takes the payload of received message `m` (decoded by finishUnpackRPC)
// for a receive queue: a decompressed payload is let go (its charge
// ends) in favour of the bytes it arrived as, and a payload that would
// leave more than an eighth of its buffer unused is copied into storage of
// its own size; but unless `compact`, such a payload that arrived
// uncompressed is not copied: the whole message is taken (`m` is null
// afterwards). Whatever is not taken stays in `m`.
queuedMessage receivedPayload(MessagePtr& m, bool compact = true);
// Frees what a queue entry holds.
void freeQueued(queuedMessage& q);

// A stream's receive queue keeps small payloads in their packet buffers
// (costing the buffer) while it holds less than this, and its connection's
// queues less than kKeepBuffersBelow * 16: a queue the application keeps
// up with costs no copy; one that grows keeps only what it must.
inline constexpr int64_t kKeepBuffersBelow = int64_t{1} << 20;

// What a message costs in a stream's queue: a received one what it keeps,
// an outgoing one its buffers and record; each with kQueuedEntryOverhead.
int64_t queuedCost(const queuedMessage& q);
int64_t queuedCost(const message& m);

// What the queues of a stream hold at most, by queuedCost, in each
// direction, and what the receive queues of one connection's streams hold
// together (on the server also their outgoing messages, which handlers
// answering the peer fill, until each is written, each counted twice: the
// transport builds a packet as large of it), whatever window the peer
// announced (or none). An empty queue of a stream still takes one
// message of any size the framing allows, and so does a connection that
// holds nothing. A peer that sends more than the application takes ends
// the stream with "not enough tokens" (the connection and its other
// streams go on); a sender without room waits for the queues to drain.
inline constexpr int64_t kDefaultMaxQueuedBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxConnQueuedBytes = int64_t{128} << 20;
// The bounds in force, process-wide (negative values count as 0).
int64_t maxQueuedBytes();
void setMaxQueuedBytes(int64_t n);
int64_t maxConnQueuedBytes();
void setMaxConnQueuedBytes(int64_t n);

// Adds `n` (> 0) to `total`, stopping at INT64_MAX.
int64_t saturatingAdd(int64_t total, int64_t n);

// The value the "flow" template shows.
struct flowData {
  int64_t AvailableTokens = 0;
};

class streamImpl final : public rpctypes::Stream {
 public:
  // The stream of `call`, side `isServer`, receiving messages of
  // `streamType` (null: untyped), counting tokens in `unit`, with the
  // initial credits of both sides (-1: that side is not flow-controlled).
  // The sender task starts at once. `call` must outlive the stream; the
  // caller points the call at the stream (see initFromStreamDesc).
  streamImpl(Call* call, bool isServer, MessageType streamType,
             rpctypes::TokenUnit unit, int64_t initialClientTokens,
             int64_t initialServerTokens, streamTransport out);
  ~streamImpl() override;
  streamImpl(const streamImpl&) = delete;
  streamImpl& operator=(const streamImpl&) = delete;

  // The stream of `call` as its description sets it up: the receiving
  // side's message type, the unit named by the description's token unit
  // (MESSAGE when empty or unknown) and its initial tokens. Points the
  // call's `bidi_stream` at it and sets `bidi_streaming`.
  static std::shared_ptr<streamImpl> initFromStreamDesc(Call& call,
                                                        const StreamDesc& sd,
                                                        bool isServer,
                                                        streamTransport out);

  // ---- The operations a stream handler and the stubs use.
  void Abort(const Status& error) override;
  void AddRecvQuota(int64_t n) override;
  Status CloseSend() override;
  bool IsQuotaBytes() const override;
  Status NonBlockingSendProto(const google::protobuf::Message& m) override;
  rpctypes::PeerInfo Peer() const override;
  // The end of the stream, after the queued messages, is ErrEOF().
  Status RecvProto(google::protobuf::Message* m) override;
  Status SendProto(const google::protobuf::Message& m) override;
  rpctypes::SendQuotaInfo SendQuota() const override;
  void SetRecvQuotaUpdateThreshold(int64_t n) override;
  rpctypes::TokenUnit TokenUnit() const override;
  // "rpc.streamImpl(<the call's text form>)".
  std::string String() const;
  // "<i>RPC: [Stream Flow] Available Tokens:N</i>".
  ::qcm::webutil::htmltemplate::SafeHtml HTML() const;

  // ---- The framework's side.
  // One received stream message (`h` null: a message without a stream
  // header). Takes `m` in every case. True when the stream wants no more
  // messages. The client side's caller holds the call's mutex.
  bool recvIncoming(const ::rpc::StreamHeader* h, MessagePtr m);
  // Records the authenticated peer; a second time logs an ERROR line and
  // overwrites.
  void initPeer(const std::string& raddr, const rpctypes::Peer& peer);
  // Sends `m` (encoded here); `blocking` waits for credit and for room in
  // the outgoing queue (a non-blocking send short of either fails with "not
  // enough tokens"). With `dest`, the packet is put there in place of being
  // queued.
  Status sendProto(const google::protobuf::Message& m, bool blocking,
                   MessagePtr* dest);
  // Closes the sending direction, after `m` when given.
  Status sendAndHalfClose(const google::protobuf::Message* m);
  // Abort for a stream whose peer has been told already (a refused server
  // call answered with an error response): nothing more is sent.
  void abortWithoutNotice(const Status& error);
  // The status an abort with `error` records.
  static Status abortStatus(const Status& error);

  // ---- Client side: starting over on another connection.
  // The call's request went out on the connection whose stream queue
  // totals `q` and budget account `account` are: the messages it brings
  // are charged there. (The server side charges its call's connection from
  // the start.)
  void chargeQueuesTo(std::shared_ptr<streamQueueTotals> q,
                      std::shared_ptr<decompressAccount> account);
  // True while the call may still be sent again after its connection
  // failed: the stream sent no packet beyond the call's request and
  // received none.
  bool mayResend() const;
  // Runs `resend` (a new send attempt of the call's request) when
  // mayResend holds and answers whether it ran. The sender task does not
  // number a packet beyond the request meanwhile, so none overtakes the
  // resent request; once one was numbered, the connection's failure must
  // end the call instead (a peer that got the request again would see the
  // stream's later packets out of order).
  bool resendIfFresh(const std::function<void()>& resend);

  // ---- Server side.
  // Marks the handler started: received messages are delivered from now.
  void serverReady();
  // Runs `handler` on this stream in the calling thread between
  // serverReady and serverDone.
  void serverHandler(const std::function<Status(rpctypes::Stream*)>& handler);
  // Ends the stream after its handler returned `st`: an error aborts it;
  // OK closes the sending direction and drops what the peer still sends.
  void serverDone(const Status& st);

  // Waits until the sender task has finished.
  void waitSenderDone();
  // The status the stream ended with: its abort status, else OK.
  Status finalStatus() const;
  // Why the stream's sender task could not start (the system refused it),
  // OK when it runs. A stream without its sender is closed both ways from
  // the start, its final status that refusal.
  const Status& senderStart() const { return senderStart_; }
  bool isServer() const { return isServer_; }

 private:
  struct closeSendState {
    bool done = false;
    Status err;
    std::condition_variable cond;
  };
  enum class cmdKind {
    kSend,
    kCloseSend,
    kAbort,
    kAddRecvQuota,
    kSetThreshold,
    kEnd
  };
  struct command {
    cmdKind kind = cmdKind::kEnd;
    MessagePtr msg;
    std::shared_ptr<closeSendState> close;
    Status st;
    int64_t n = 0;       // a grant; the queuedCost of a kSend
    bool flush = false;  // a grant goes out at once
    // What a kSend holds of the decompression budget until it is sent (its
    // packet is charged on its own while the writer holds it).
    decompressCharge charge;
  };

  void abortImpl(const Status& error, bool tellPeer);
  // Aborts with the error of a message `pm` that cannot be encoded, and
  // returns it.
  Status encodeFailed(const google::protobuf::Message& pm);
  void sendCmd(command c);  // mu_ held
  // Queues an addRecvQuotaCmd; mu_ held. The sender is woken only when the
  // credit it would hold reaches the point where it sends a grant.
  void queueGrant(command c);
  // The grant threshold the sender applies; mu_ held.
  int64_t grantThreshold() const;
  void sender();
  void processCmd(command& c);
  // Waits for the packets the transport still holds (flushOut), and an
  // error aborts (flushSent).
  Status flushOut();
  Status flushSent();
  // Sends one packet with the next sequence number, the pending grant and,
  // on the client's first packet, the flow-control set-up.
  Status sendOutgoing(::rpc::StreamHeader& h, MessagePtr payload,
                      decompressCharge* charge = nullptr);
  bool bothClosed() const { return sendClosed_ && recvClosed_; }
  // The receive queue's charge: chargeRecv adds `cost` unless the stream's
  // or the connection's queues would pass their bound (false then);
  // dropReceived frees every queued message. mu_ held.
  bool chargeRecv(int64_t cost);
  void unchargeRecv(int64_t cost);
  void dropReceived();
  // The outgoing queue's charge, counted for kSend commands (their `n`):
  // sendRoom tells whether the stream's queue has room for one of `cost`
  // now; sendTaken wakes blocked senders as the queue drains; dropSends
  // frees every queued command. mu_ held.
  bool sendRoom(int64_t cost) const;
  void sendTaken(int64_t cost);
  void dropSends();
  // The connection's part of a kSend's charge, held from its queuing until
  // the transport wrote it (no lock needed).
  bool takeConnSend(int64_t cost);
  void releaseConnSend(int64_t cost);
  // Wakes a sender of this stream that waits for the connection's room, as
  // the stream ends or closes its sending side.
  void wakeConnSenders();
  // Whether the outgoing queue is charged to the connection too: on the
  // server, where handlers answering the peer fill it.
  bool connSends() const { return isServer_ && connQueues_ != nullptr; }
  // The peer's initial credit (its window), -1 when it is not
  // flow-controlled.
  int64_t peerWindow() const;
  // Server side, first message: adopts the client's flow-control set-up;
  // an error status refuses it. mu_ held.
  Status adoptSetup(const ::rpc::StreamHeader* h);
  void addElapsed(std::atomic<int64_t>& total,
                  std::chrono::steady_clock::time_point start);

  const bool isServer_;
  Call* const call_;
  const rpctypes::TokenUnit tokenUnit_;
  const MessageType streamType_;
  streamTransport out_;

  // Held by a resend of the call's request, and by the sender task while it
  // clears canRetry_ before numbering the first packet after the request.
  // Taken before mu_.
  std::mutex resendMu_;
  mutable std::mutex mu_;
  int64_t numSend_ = 0;  // sender task only
  int64_t numRecv_ = 0;  // receive path only
  // Client side: nothing was received and nothing beyond the request sent.
  bool canRetry_ = true;
  int64_t initialClientTokens_ = -1;
  int64_t initialServerTokens_ = -1;
  bool useTokens_ = false;
  bool peerUseTokens_ = false;
  rpctypes::Peer peer_;
  std::string raddr_;
  bool peerInited_ = false;
  std::optional<Status> abortStatus_;
  std::unique_ptr<google::protobuf::Message> legacyClientRecvFinalMsg_;
  bool clientInterceptorWaitFinalMsg_ = false;
  // Both queues reuse one storage while they are drained (no allocation
  // per message); a storage a burst grew large is let go once it empties.
  internal::EntryList<queuedMessage> recv_;
  // queuedCost of recv_; written under mu_, read without it where only an
  // estimate is needed.
  std::atomic<int64_t> recvBytes_{0};
  // The connection's totals the queues are charged to, and its budget
  // account, which decodes of compressed messages are admitted through;
  // null for a stream without one (a client stream before its request went
  // out). Changed only while recv_ is empty, and never on the server.
  std::shared_ptr<streamQueueTotals> connQueues_;
  std::shared_ptr<decompressAccount> account_;
  // What the message RecvProto last decoded from a compressed payload
  // holds, charged until the next RecvProto or the handler's end.
  decompressCharge held_;
  bool recvClosed_ = false;
  std::condition_variable recvCond_;
  internal::EntryList<command> send_;
  // queuedCost of the kSend commands in send_ and of those being encoded.
  int64_t sendQueued_ = 0;
  // Sender task only: the connection's charge of packets the transport may
  // still hold, given back at the next flush.
  int64_t unflushedConnSend_ = 0;
  int sendWaiters_ = 0;     // senders waiting for room in send_
  bool sendClosed_ = false;
  std::condition_variable sendCond_;
  bool senderDone_ = false;
  std::condition_variable senderCond_;
  int64_t tokens_ = 0;
  std::condition_variable tokenCond_;
  bool serverReady_ = false;
  std::condition_variable serverCond_;
  int64_t quotaUpdateThreshold_ = 0;
  // The credit the peer has left by this side's count (granted minus
  // received); a peer that sends beyond it is refused, so a flow-controlled
  // stream never queues more than its window.
  int64_t peerCredit_ = 0;
  // Sender task only: credit granted by the application and not yet sent.
  int64_t pendingGrant_ = 0;
  // Credit queued for the sender or held by it and not yet sent: what
  // pendingGrant_ will be once the sender has taken every queued grant.
  int64_t grantOwed_ = 0;

  std::jthread senderThread_;
  Status senderStart_;  // set by the constructor
};

// The stream header of a client-side response `r` (null: none), for
// recvIncoming: its own header, or one made from a legacy-streaming
// response (its seqno, its end, its error).
::rpc::StreamHeader streamingResponse(Call& call, const ::RPC_Response* r);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_STREAM_H_
