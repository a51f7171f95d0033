// rpc-probe dup ADDR: duplicate suppression of the server's counting method
// (Echo.Count). Sends one request twice with one id on one connection,
// then the same id on a second connection, each asking for duplicate
// suppression, and prints "dup: first=A second=B other=C": the executions
// the method reported for each. A server that keys duplicates by client
// prints first=1 second=1 other=2. Failures print "dup failed: " and the
// status. Exit status 0 done, 1 failed, 2 usage.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/message.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "util/gofmt/format.h"

namespace {

using namespace ::qcm::net::rpc;

// Sends `req` as a Count request with `id` and answers the executions the
// server reported.
::qcm::StatusOr<int64_t> countOnce(dialedConn& d, uint64_t id,
                                   const ::rpc::testecho::EchoRequest& req) {
  ::RPC_Request h;
  h.set_id(id);
  h.set_method("/" + std::string(testecho::kServiceName) + "." +
               std::string(testecho::kCount));
  h.set_suppress_dups(true);
  MessagePtr m = msgalloc(1024);
  packArgs a;
  a.msg = m.get();
  a.header = &h;
  a.payloadMessage = &req;
  writeRPCResp w =
      d.c->writeRPC(::qcm::context::Background(), a, writeMode{}, nullptr);
  msgfree(m);
  if (!w.st.ok()) return w.st;
  d.src->SetDeadline(std::chrono::steady_clock::now() +
                     std::chrono::seconds(30));
  for (;;) {  // skips the connection's own packets (options, health)
    readRPCReq r = d.c->startReadRPC(std::make_unique<::RPC_Response>());
    ::qcm::Status s = r.err;
    if (s.ok()) s = finishUnpackRPC(d.c->authInfo(), *r.msg, *r.hdr);
    if (!s.ok()) {
      msgfree(r.msg);
      return s;
    }
    const auto& resp = static_cast<const ::RPC_Response&>(*r.hdr);
    if (resp.type() != ::RPC_Request::REQUEST || resp.id() != id) {
      msgfree(r.msg);
      continue;
    }
    ::rpc::testecho::EchoResponse body;
    const bool parsed = body.ParseFromArray(
        r.msg->pay.data(), static_cast<int>(r.msg->pay.size()));
    msgfree(r.msg);
    if (s = unmarshalStatus(resp); !s.ok()) return s;
    if (!parsed) return ::qcm::Status::New("cannot parse the Count response");
    return body.executions();
  }
}

}  // namespace

int runDup(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rpc-probe dup ADDR\n");
    return 2;
  }
  // A fresh id and key, so that earlier runs against the server count for
  // nothing.
  const uint64_t id = std::random_device()() | 1;
  ::rpc::testecho::EchoRequest req;
  req.set_text(::qcm::fmt::Sprintf("rpc-probe dup %016x", id));
  int64_t seen[3] = {0, 0, 0};
  std::unique_ptr<dialedConn> conns[2];
  for (int i = 0; i < 3; ++i) {
    const int which = i < 2 ? 0 : 1;
    if (conns[which] == nullptr) {
      auto d = dialAddress(argv[2], {});
      if (!d.ok()) {
        std::printf("dup failed: %s\n", d.status().Text().c_str());
        return 1;
      }
      conns[which] = std::move(*d);
    }
    auto n = countOnce(*conns[which], id, req);
    if (!n.ok()) {
      std::printf("dup failed: %s\n", n.status().Text().c_str());
      return 1;
    }
    seen[i] = *n;
  }
  std::printf("dup: first=%lld second=%lld other=%lld\n",
              static_cast<long long>(seen[0]), static_cast<long long>(seen[1]),
              static_cast<long long>(seen[2]));
  return 0;
}
