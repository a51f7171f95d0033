/*
 * Runs the in-house RPC stack at both ends of a benchmark connection. OurServer::Start and
 * OurClient::Dial each go through InitOurs first, so either may come first in a process. Echo
 * makes unary calls, while Sink streams messages one way and checks the count that SinkHandler
 * sends back, which needs ServeSinkStreams to have installed that handler. The client reuses its
 * request and reply messages without a lock, so one OurClient serves one caller at a time.
 */
#include "rpccall/ourpeer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "context/context.h"
#include "net/rpc/clientstream.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/framing.h"
#include "net/rpc/flags.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/testecho.h"

namespace qcm::bench {

namespace rpc = ::qcm::net::rpc;

void InitOurs() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::base::flag::SetOSArgs({"rpc-bench"});
    ::qcm::base::log::RegisterLog();
    rpc::RegisterRpc();
    rpc::testecho::RegisterEcho();
  });
}

namespace {

constexpr std::chrono::seconds kStreamDeadline{60};

Status SinkHandler(const ::qcm::context::Context&, const std::any&,
                   rpc::rpctypes::Stream* stream) {
  ::rpc::testecho::EchoRequest req;
  int64_t n = 0, bytes = 0;
  for (;;) {
    Status e = stream->RecvProto(&req);
    // EOF is the client's CloseSend, the normal end of the messages; any other error ends the
    // stream without an answer.
    if (e.Is(rpc::ErrEOF())) break;
    if (!e.ok()) return e;
    ++n;
    bytes += static_cast<int64_t>(req.payload().size());
  }
  ::rpc::testecho::EchoResponse out;
  out.set_seq(static_cast<int32_t>(n));
  out.set_executions(bytes);
  return stream->SendProto(out);
}

}  // namespace

void OurServer::ServeSinkStreams() {
  for (std::string_view name : {rpc::testecho::kBidiMessage, rpc::testecho::kBidiByte}) {
    // The handler is replaced in the stream's description rather than in one server, which is why
    // the method is static.
    rpc::testecho::FindStream(name)->handler = &SinkHandler;
  }
}

std::unique_ptr<OurServer> OurServer::Start(Transport t) {
  InitOurs();
  // An empty path stands for TCP from here on: it selects port 0, where the kernel picks a free
  // port, and tells the destructor there is nothing to unlink.
  const std::string path = t == Transport::kUnix ? TempSocketPath("ours") : "";
  const std::string listen = path.empty() ? std::string("tcp:127.0.0.1:0") : "unix:" + path;
  auto peer = rpc::testpeer::TestPeer::Listen(listen, rpc::testpeer::PeerOptions{});
  if (!peer.ok()) {
    std::fprintf(stderr, "test peer: %s\n", peer.status().Text().c_str());
    return nullptr;
  }
  auto s = std::make_unique<OurServer>();
  s->peer_ = std::move(*peer);
  s->unix_path_ = path;
  return s;
}

OurServer::~OurServer() {
  // The peer goes first, so the socket file is removed only after its listener is gone.
  peer_.reset();
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

std::unique_ptr<OurClient> OurClient::Dial(const std::string& addr,
                                           std::chrono::milliseconds timeout) {
  InitOurs();
  auto sa = rpc::parseSockAddr(addr);
  if (!sa.ok()) {
    std::fprintf(stderr, "%s: %s\n", addr.c_str(), sa.status().Text().c_str());
    return nullptr;
  }
  rpc::ClientConnOptions o;
  o.protocol = sa->isUnix ? "unix" : "tcp";
  // The address without its "tcp:" or "unix:" prefix; it serves as both the channel's target and
  // its single static address.
  const std::string a = sa->isUnix ? sa->path : sa->host + ":" + sa->port;
  o.target = a;
  o.timeout = timeout;
  auto c = std::make_unique<OurClient>();
  c->cc_ = rpc::testchannel::NewStaticChannel(std::move(o), {a});
  c->cc_->netAddrConn(a);
  c->client_.ClientInit(c->cc_, &rpc::testecho::EchoService());
  return c;
}

OurClient::~OurClient() {
  if (cc_) cc_->Close().IgnoreError();
}

bool OurClient::Echo(const ::rpc::testecho::EchoRequest& req) {
  ::qcm::context::Context ctx;
  rpc::ClientCallDesc d;
  d.MethodName = "/Echo.Echo";
  d.Request = &req;
  d.Reply = &reply_;
  auto [call, err] = client_.InternalCall(ctx, d);
  if (!err.ok()) {
    std::fprintf(stderr, "echo: %s\n", err.Text().c_str());
    return false;
  }
  // Only the sizes are compared, which keeps a byte-by-byte check out of the timed call.
  return reply_.payload().size() == req.payload().size();
}


bool OurClient::Sink(std::string_view stream, int64_t window, uint64_t n,
                     const std::string& payload) {
  rpc::streamWindow w;
  // Otherwise the window keeps its default-constructed value.
  if (window > 0) w.tokens = window;
  // A stream that stalls fails at its deadline rather than holding the run.
  auto [ctx, cancel] = ::qcm::context::WithTimeout(::qcm::context::Context(), kStreamDeadline);
  // Cancels the context on every return path. Being declared before the stream, it is destroyed
  // after it.
  struct Canceller {
    ::qcm::context::CancelFunc f;
    ~Canceller() { f(); }
  } canceller{cancel};
  auto s = rpc::OpenStream(client_, ctx, stream, {}, w);
  if (!s.ok()) {
    std::fprintf(stderr, "open %.*s: %s\n", static_cast<int>(stream.size()), stream.data(),
                 s.status().Text().c_str());
    return false;
  }
  // The payload is copied once here, and the same message is then sent n times.
  req_.set_payload(payload);
  for (uint64_t i = 0; i < n; ++i) {
    if (Status e = (*s)->SendProto(req_); !e.ok()) {
      std::fprintf(stderr, "stream send: %s\n", e.Text().c_str());
      return false;
    }
  }
  // Ends the handler's receive loop; without it the server would keep waiting for messages and the
  // RecvProto below would get no answer before the deadline.
  Status e = (*s)->CloseSend();
  if (e.ok()) e = (*s)->RecvProto(&reply_);
  if (e.ok()) {
    // The server's end of the stream after its one answer.
    ::rpc::testecho::EchoResponse more;
    e = (*s)->RecvProto(&more);
    // EOF is the expected outcome of this second receive, so it becomes success, while a failing
    // final status is still reported.
    if (e.Is(rpc::ErrEOF())) e = Status();
  }
  if (!e.ok()) {
    std::fprintf(stderr, "stream: %s\n", e.Text().c_str());
    return false;
  }
  return static_cast<uint64_t>(reply_.seq()) == n;
}

}  // namespace qcm::bench
