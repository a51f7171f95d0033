#include "rpccall/ourpeer.h"

#include <cstdio>
#include <mutex>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "context/context.h"
#include "net/rpc/dialsteps.h"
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

std::unique_ptr<OurServer> OurServer::Start(Transport t) {
  InitOurs();
  const std::string listen =
      t == Transport::kTcp ? std::string("tcp:127.0.0.1:0") : "unix:" + TempSocketPath("ours");
  auto peer = rpc::testpeer::TestPeer::Listen(listen, rpc::testpeer::PeerOptions{});
  if (!peer.ok()) {
    std::fprintf(stderr, "test peer: %s\n", peer.status().Text().c_str());
    return nullptr;
  }
  auto s = std::make_unique<OurServer>();
  s->peer_ = std::move(*peer);
  return s;
}

std::unique_ptr<OurClient> OurClient::Dial(const std::string& addr) {
  InitOurs();
  auto sa = rpc::parseSockAddr(addr);
  if (!sa.ok()) {
    std::fprintf(stderr, "%s: %s\n", addr.c_str(), sa.status().Text().c_str());
    return nullptr;
  }
  rpc::ClientConnOptions o;
  o.protocol = sa->isUnix ? "unix" : "tcp";
  const std::string a = sa->isUnix ? sa->path : sa->host + ":" + sa->port;
  o.target = a;
  auto c = std::make_unique<OurClient>();
  c->cc_ = rpc::testchannel::NewStaticChannel(std::move(o), {a});
  c->cc_->netAddrConn(a);
  c->client_.ClientInit(c->cc_, &rpc::testecho::EchoService());
  return c;
}

OurClient::~OurClient() {
  if (cc_) cc_->Close().IgnoreError();
}

bool OurClient::Echo(const std::string& payload) {
  req_.set_payload(payload);
  ::qcm::context::Context ctx;
  rpc::ClientCallDesc d;
  d.MethodName = "/Echo.Echo";
  d.Request = &req_;
  d.Reply = &reply_;
  auto [call, err] = client_.InternalCall(ctx, d);
  if (!err.ok()) {
    std::fprintf(stderr, "echo: %s\n", err.Text().c_str());
    return false;
  }
  return reply_.payload().size() == payload.size();
}

}  // namespace qcm::bench
