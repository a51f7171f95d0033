/*
 * Runs the gRPC stubs end to end: a test registers a server under one or more names on an
 * in-process server, opens a client on its channel and compares the replies or the error text. The
 * echo server serves the tests that need real traffic, and its request limit decides when the
 * stream ends. Other tests cover the placeholder server, both directly and through its table
 * entry, and the process stop on an unknown schema file. Servers and placeholders are declared
 * before the in-process server that uses them, so they outlive it.
 */
#include "security/yolvar/q2v/proto/v2/q2vgrpc/q2vgrpc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/grpcplaceholder/grpcplaceholder.h"

namespace qcm::security::yolvar::q2v::proto::v2::q2vgrpc {
namespace {

using ::q2v::proto::v2::SessionReq;
using ::q2v::proto::v2::SessionResp;

// Each test calls this first, so a test can run alone or in any order, while the registrations
// still happen once per process.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::SetOSArgs({"q2vgrpc_test"});
    base::log::RegisterLog();
    RegisterQ2vgrpc();
  });
}

// Answers each request with its SNI in the status details, then ends the
// stream after `limit` requests.
class EchoServer : public Q2VServiceServer {
 public:
  // A limit above the number of requests sent keeps the stream open for the whole test; a limit of
  // 1 makes the server close right after its first reply.
  explicit EchoServer(int limit) : limit_(limit) {}
  grpc::Status SetUpSession(Q2VService_SetUpSessionServer* s) override {
    for (int i = 0; i < limit_; ++i) {
      StatusOr<SessionReq> req = s->Recv();
      // A failed receive is how the client's departure shows up here, so it ends the call with OK
      // rather than an error.
      if (!req.ok()) return grpc::Status::OK;
      SessionResp resp;
      resp.mutable_status()->set_details(
          req->get_tls_configuration_req().sni());
      if (!s->Send(resp).ok()) return grpc::Status::OK;
    }
    return grpc::Status::OK;
  }

 private:
  int limit_;
};

// One in-process server with services registered by `add`.
class InProcess {
 public:
  // A template, because the tests pass generic lambdas that take the service list as auto*.
  template <typename F>
  explicit InProcess(F add) {
    grpc::ServerBuilder builder;
    // Services have to be on the builder before BuildAndStart, and the callback stores each
    // returned service in services_ to keep it alive.
    add(&builder, &services_);
    server_ = builder.BuildAndStart();
    // The in-process channel needs no listening port, so tests cannot collide on one.
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  // Shutdown waits for running handlers. The tests declare their streams after this object, so
  // those are destroyed before the wait begins.
  ~InProcess() { server_->Shutdown(); }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

 private:
  // Members are destroyed in reverse order: channel, server, then services. Keep services_ first,
  // since a service must outlive the server it is registered on.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

SessionReq Req(const std::string& sni) {
  SessionReq r;
  r.mutable_get_tls_configuration_req()->set_sni(sni);
  return r;
}

std::unique_ptr<Q2VService_SetUpSessionClient> Open(Q2VServiceClient& client) {
  // A gRPC client context serves a single call, so each stream gets a new one.
  auto stream = client.SetUpSession(std::make_unique<grpc::ClientContext>());
  EXPECT_TRUE(stream.ok());
  return std::move(*stream);
}

// One EchoServer is registered under two names, and the client's name alone selects the path:
// "other.pkg.Agent" becomes "/other.pkg.Agent/SetUpSession".
TEST(Stubs, DefaultAndRenamedPathsReachTheirServers) {
  InitOnce();
  EchoServer server(10);
  InProcess p([&](grpc::ServerBuilder* b, auto* keep) {
    keep->push_back(RegisterQ2VServiceServerWithServiceRenamed(
        b, &server, Version::kFullName));
    keep->push_back(RegisterQ2VServiceServerWithServiceRenamed(
        b, &server, "other.pkg.Agent"));
  });
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {Version::kFullName, "/q2v.proto.v2.Q2VService/SetUpSession"},
      {"other.pkg.Agent", "/other.pkg.Agent/SetUpSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q2VServiceClient client(p.channel(), c.name);
    EXPECT_EQ(client.path(), c.path);
    auto stream = Open(client);
    // Two round trips on one stream show that it stays open between messages; the limit of 10 is
    // not reached.
    for (std::string sni : {"a.example", "b.example"}) {
      ASSERT_TRUE(stream->Send(Req(sni)).ok());
      StatusOr<SessionResp> resp = stream->Recv();
      ASSERT_TRUE(resp.ok()) << resp.status().Text();
      EXPECT_EQ(resp->status().details(), sni);
    }
  }
  // Without a name argument the client falls back to the version's full name.
  EXPECT_EQ(Q2VServiceClient(p.channel()).path(),
            "/q2v.proto.v2.Q2VService/SetUpSession");
}

TEST(Stubs, UnregisteredNameIsUnimplemented) {
  InitOnce();
  EchoServer server(10);
  InProcess p([&](grpc::ServerBuilder* b, auto* keep) {
    keep->push_back(RegisterQ2VServiceServerWithServiceRenamed(
        b, &server, "other.pkg.Agent"));
  });
  Q2VServiceClient client(p.channel());  // default name, not served
  auto stream = Open(client);
  (void)stream->Send(Req("x"));
  StatusOr<SessionResp> resp = stream->Recv();
  ASSERT_FALSE(resp.ok());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text has this prefix. The description after the code is left unchecked.
  EXPECT_EQ(resp.status().Text().rfind("rpc error: code = Unimplemented", 0),
            0u)
      << resp.status().Text();
}

TEST(Stubs, RecvAfterThePeerClosedIsAnErrorNeverAnEmptyMessage) {
  InitOnce();
  // With a limit of 1 the handler returns OK after answering "one". The send of "two" may then
  // fail, so its result is ignored.
  EchoServer server(1);
  InProcess p([&](grpc::ServerBuilder* b, auto* keep) {
    keep->push_back(RegisterQ2VServiceServerWithServiceRenamed(
        b, &server, Version::kFullName));
  });
  Q2VServiceClient client(p.channel());
  auto stream = Open(client);
  ASSERT_TRUE(stream->Send(Req("one")).ok());
  ASSERT_TRUE(stream->Recv().ok());
  (void)stream->Send(Req("two"));
  for (int i = 0; i < 2; ++i) {  // and stays an error
    StatusOr<SessionResp> resp = stream->Recv();
    ASSERT_FALSE(resp.ok());
    // A call that ended with OK still has to give an error here; otherwise a caller could take a
    // default SessionResp for a real reply.
    EXPECT_EQ(resp.status().Text(), "EOF");
  }
}

TEST(Placeholder, HandlersAreCheckedByNameAndType) {
  InitOnce();
  UnimplementedQ2VServiceServer u;
  Stubs::Handler good = [](Q2VService_SetUpSessionServer*) {
    return grpc::Status::OK;
  };
  // Left empty because it is never called: its type alone gets it refused.
  std::function<grpc::Status(Q2VService_SetUpSessionServer*, int)> two_args;
  Status st = u.SetMethodHandler("SetUpSessions", good);
  EXPECT_EQ(
      st.Text(),
      "Unknown method name for service \"Q2VService\": \"SetUpSessions\"");
  // A refused handler must leave nothing behind under the name it was offered for.
  EXPECT_FALSE(u.HasHandler("SetUpSessions"));

  st = u.SetMethodHandler("SetUpSession", two_args);
  EXPECT_EQ(st.Text().rfind("Invalid handler type for method \"SetUpSession\": "
                            "std::function<",
                            0),
            0u)
      << st.Text();
  EXPECT_NE(st.Text().find(", want std::function<grpc::Status ("),
            std::string::npos)
      << st.Text();
  EXPECT_FALSE(u.HasHandler("SetUpSession"));

  EXPECT_TRUE(u.SetMethodHandler("SetUpSession", good).ok());
  EXPECT_TRUE(u.HasHandler("SetUpSession"));
}

TEST(Placeholder, WithoutHandlerAnswersUnimplementedThroughTheTable) {
  InitOnce();
  const net::grpcplaceholder::Entry* e =
      net::grpcplaceholder::Find("q2v.proto.v2.Q2VService");
  ASSERT_NE(e, nullptr);
  // The registration gets only a raw pointer, so ph is declared before p and outlives the server.
  std::unique_ptr<net::grpcplaceholder::PlaceholderService> ph = e->make();
  InProcess p([&](grpc::ServerBuilder* b, auto* keep) {
    keep->push_back(e->register_default(b, ph.get()));
  });
  Q2VServiceClient client(p.channel());
  auto stream = Open(client);
  (void)stream->Send(Req("x"));
  StatusOr<SessionResp> resp = stream->Recv();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().Text(),
            "rpc error: code = Unimplemented desc = method \"SetUpSession\" "
            "not implemented");

  UnimplementedQ2VServiceServer direct;
  // A null stream is enough, because without a handler the placeholder answers before using the
  // stream. Code 12 is gRPC's UNIMPLEMENTED.
  grpc::Status gs = direct.SetUpSession(nullptr);
  EXPECT_EQ(gs.error_code(), 12);
}

TEST(PlaceholderDeathTest, RenamingWithAnUnregisteredFileStops) {
  InitOnce();
  EchoServer server(1);
  grpc::ServerBuilder b;
  // The statement runs in a child process, so the stop does not end the test itself.
  EXPECT_DEATH((void)Stubs::RegisterRenamedFromFile(&b, &server, "x.Agent",
                                                    "no/such/q2v.proto"),
               "failed to find file \"no/such/q2v.proto\"");
}

}  // namespace
}  // namespace qcm::security::yolvar::q2v::proto::v2::q2vgrpc
