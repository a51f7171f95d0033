/*
 * Runs a client stream on top of an ordinary RPC call. OpenStream finds the stream's description,
 * prepares and starts the call, and joins the stream to a transport through two functions, send
 * and flush. The first packet leaves as the call's request, and later ones are queued on the
 * connection that request used. A separate task runs the call's event loop and passes a failed
 * call's status on to the stream. Destruction aborts the stream, cancels the call and then waits
 * for both tasks.
 */
#include "net/rpc/clientstream.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "net/rpc/callctx.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/starttask.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace rs = ::qcm::net::rpc::rpcstatus;
namespace icp = ::qcm::net::rpc::interceptor::intercept;

// The result points into the description's own list, so it stays valid only as long as that list
// is unchanged. A null service gives null, as does an unknown name.
const StreamDesc* findStream(const ServiceDesc* svc, std::string_view name) {
  if (svc == nullptr) return nullptr;
  for (const StreamDesc& d : svc->streams) {
    if (d.stream_name == name) return &d;
  }
  return nullptr;
}

// Where the client side's packets go: the first one is the call's own
// request (a send attempt), the others stream messages on the connection
// the call went out on, queued there and waited for at the next flush.
// Used by the stream's sender task only.
class clientTransport {
 public:
  // The call is held weakly so that the transport does not prolong its life. Once the call is
  // gone, send fails with kCancelled.
  clientTransport(std::weak_ptr<Call> call, icp::Params params)
      : call_(std::move(call)), params_(std::move(params)) {}

  // Takes over the payload and releases it on each way out. Sequence number 0 selects the request
  // path; any other number is a packet on the existing connection.
  Status send(const ::rpc::StreamHeader& h, MessagePtr payload,
              decompressCharge* charge) {
    std::shared_ptr<Call> call = call_.lock();
    if (call == nullptr) {
      msgfree(payload);
      return rs::NewStatus(rs::RPCSpace(), rs::kCancelled,
                           "stream call is gone");
    }
    if (h.sequence() == 0) {
      {
        ::qcm::MutexLock l(&call->mu);
        *call->req.mutable_stream_header() = h;
        // The bytes are copied because the payload is released below. The lock ends with this
        // block, so sendAttempt runs without it.
        call->marshaled_args =
            payload != nullptr ? std::string(payload->pay) : std::string();
        call->args = nullptr;
      }
      msgfree(payload);
      // The attempt returns nothing here, so this path reports OK. A call that fails reaches the
      // stream through the task started in run, which aborts it.
      sendAttempt(call, params_);
      remember(*call);
      return Status();
    }
    // Looked up again for each later packet, so that a newer attempt's connection replaces the
    // remembered one.
    remember(*call);
    std::shared_ptr<conn> c;
    // An empty result means the read lock is held and must be given back. The shared pointer taken
    // under it keeps the connection object alive after the unlock.
    if (nc_ != nullptr && nc_->rLock() == std::nullopt) {
      c = nc_->currentConn();
      nc_->rUnlock();
    }
    if (c == nullptr) {
      msgfree(payload);
      return rs::NewStatus(rs::RPCSpace(), rs::kUnreachable,
                           "stream connection lost");
    }
    ::RPC_Request hdr;
    MessagePtr buf;
    context::Context ctx;
    {
      ::qcm::MutexLock l(&call->mu);
      hdr.set_type(::RPC_Request::STREAM_MESSAGE);
      hdr.set_id(call->id);
      *hdr.mutable_stream_header() = h;
      buf = call->newMessage();
      ctx = call->parent_ctx;
    }
    packArgs a;
    a.msg = buf.get();
    a.header = &hdr;
    if (payload != nullptr) a.payloadBytes = payload->pay;
    a.charge = charge;
    a.stream = call->sd;
    a.desiredFormat = call->request_format;
    // With defer set the packet is queued, not waited for. A pending handle in the result means
    // its outcome is still open; without one the write is settled at once.
    writeRPCResp w =
        c->writeRPC(ctx, a, writeMode{.defer = true}, call->deadline_done);
    msgfree(payload);
    // The payload is no longer needed once writeRPC has returned, but a queued write still needs
    // its buffer, so that moves into the list together with what the wait requires.
    if (w.pending != nullptr) {
      pending_.push_back(pendingWrite{std::move(c), std::move(buf),
                                      std::move(w), std::move(ctx),
                                      call->deadline_done});
      return Status();
    }
    return settle(*call, buf, w);
  }

  // Waits for the packets written since the last flush; the first error.
  Status flush() {
    std::shared_ptr<Call> call = call_.lock();
    Status first;
    for (pendingWrite& p : pending_) {
      // Each packet is waited for even after an earlier one failed or the call has gone. If the
      // second and third of three fail, the second's error is returned.
      p.c->waitRPC(p.ctx, p.w, *p.buf, p.cancel);
      Status err = call != nullptr ? settle(*call, p.buf, p.w) : Status();
      if (first.ok()) first = err;
    }
    pending_.clear();
    return first;
  }

 private:
  // A stream packet queued on the connection and not yet waited for.
  struct pendingWrite {
    std::shared_ptr<conn> c;
    MessagePtr buf;
    writeRPCResp w;
    context::Context ctx;
    std::shared_ptr<Signal> cancel;
  };

  // The outcome of the settled write `w` of `buf`.
  static Status settle(Call& call, MessagePtr& buf, const writeRPCResp& w) {
    if (w.st.ok() && !w.timeout) {
      msgfree(buf);
      ::qcm::MutexLock l(&call.mu);
      call.wire_out_bytes += w.n;
      return Status();
    }
    buf.reset();  // the writer may still hold it
    // A timed-out write can carry an OK status, so an error is made for it here. A status that
    // already reports a failure takes precedence.
    return w.st.ok() ? rs::NewStatus(rs::RPCSpace(), rs::kDeadlineExceeded,
                                     "stream write timed out")
                     : w.st;
  }

  // The connection of the latest send attempt; kept once the call left it.
  void remember(Call& call) {
    ::qcm::MutexLock l(&call.mu);
    if (call.nc != nullptr) nc_ = call.nc;
  }

  const std::weak_ptr<Call> call_;
  const icp::Params params_;
  std::shared_ptr<netAddrConn> nc_;
  std::vector<pendingWrite> pending_;
};

}  // namespace

ClientStream::ClientStream(std::shared_ptr<Call> call,
                           std::shared_ptr<streamImpl> s)
    : call_(std::move(call)), s_(std::move(s)) {}

// The sender starts first, then the event loop task. If either is refused, the call is finished
// here on the caller's thread, following the same steps the task would have taken.
Status ClientStream::run(const std::vector<CallOptionPtr>& opts,
                         icp::Params params) {
  Status started = s_->senderStart();
  if (started.ok()) {
    // The task holds its own references and copies. The options and params remain usable here for
    // the failure path below.
    started = startTask(loop_, rs::kUnreachable,
                        [call = call_, s = s_, opts, params] {
                          eventLoop(call, params);
                          call->client->stopRPC(call);
                          Status st;
                          {
                            ::qcm::MutexLock l(&call->mu);
                            st = call->status;
                          }
                          // A call that failed ends its stream; one that ended
                          // with the stream's own end leaves it to finish.
                          if (!st.ok()) s->Abort(st);
                          streamCallFinish(call, opts, params);
                        });
  }
  if (started.ok()) return started;
  // Nothing runs the call: it ends here, with the stream.
  {
    ::qcm::MutexLock l(&call_->mu);
    call_->status = started;
  }
  s_->abortWithoutNotice(started);
  call_->client->stopRPC(call_);
  streamCallFinish(call_, opts, params);
  return started;
}

ClientStream::~ClientStream() {
  s_->Abort(::qcm::context::Canceled());
  if (loop_.joinable()) {
    // Without this cancellation the event loop could go on waiting for the server, and the join
    // would wait with it. A stream whose run failed has no task to join.
    call_->cancelRequest(rs::NewStatus(rs::RPCSpace(), rs::kCancelled,
                                       "stream closed by its owner"));
    loop_.join();
  }
  s_->waitSenderDone();
}

StatusOr<std::unique_ptr<ClientStream>> OpenStream(
    Client& client, const context::Context& ctx, std::string_view name,
    const std::vector<CallOptionPtr>& opts, streamWindow window) {
  if (client.Conn == nullptr)
    log::Fatalf("rpc: OpenStream with uninitialized Client");
  const ServiceDesc* svc =
      client.sd != nullptr ? client.sd : LookupService(client.serviceName);
  const StreamDesc* sd = findStream(svc, name);
  if (sd == nullptr) {
    return rs::NewStatus(rs::RPCSpace(), rs::kNoSuchMethod,
                         "unknown stream " + std::string(name));
  }
  auto call = std::make_shared<Call>();
  call->self = call;
  call->client = client.Conn;
  call->service = client.serviceName;
  // Service "svc" with suffix "x" is monitored as "svc_x", while the method name below is built
  // from the service name alone.
  call->monitoring_name = client.suffix.empty()
                              ? client.serviceName
                              : client.serviceName + "_" + client.suffix;
  call->parent_ctx = ctx;
  call->svcd = svc;
  call->ctx = newCallContext(call, ctx, std::nullopt);
  call->setMethod("/" + client.serviceName + "." + std::string(name));
  call->sd = sd;
  icp::Params params;
  // Must come before the transport is built, which keeps a copy of params. A refusal returns
  // before any stream or task exists.
  if (Status err = streamCallStart(call, opts, params); !err.ok()) return err;

  // Both functions share this one object, so flush waits for exactly the packets that send has
  // queued.
  auto transport = std::make_shared<clientTransport>(call, params);
  streamTransport out;
  out.send = [transport](const ::rpc::StreamHeader& h, MessagePtr p,
                         decompressCharge* charge) {
    return transport->send(h, std::move(p), charge);
  };
  out.flush = [transport] { return transport->flush(); };
  std::shared_ptr<streamImpl> s;
  if (window.tokens.has_value()) {
    // The window goes into a copy, since the description is shared with other streams. A window of
    // 1000 sets the initial tokens to 1000 in both directions.
    StreamDesc own = *sd;
    own.client_initial_tokens = own.server_initial_tokens = *window.tokens;
    s = streamImpl::initFromStreamDesc(*call, own, false, std::move(out));
  } else {
    s = streamImpl::initFromStreamDesc(*call, *sd, false, std::move(out));
  }
  auto cs = std::make_unique<ClientStream>(call, std::move(s));
  // On failure the stream object is destroyed on return. Its loop task was never started, so the
  // destructor just aborts and waits for the sender.
  RETURN_IF_ERROR(cs->run(opts, std::move(params)));
  return cs;
}

}  // namespace qcm::net::rpc
