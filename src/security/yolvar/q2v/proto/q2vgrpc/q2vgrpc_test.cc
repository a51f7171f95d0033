/*
 * Drives the version 1 service end to end over in-process channels, with real servers and the
 * shared client. One test registers two tagged servers on one builder and checks by the echoed tag
 * which of them each path reaches, and that an unregistered name is refused. The other takes the
 * placeholder from the process-wide table and checks its exact error. Both call InitOnce first,
 * since the table entry exists only after registration.
 */
#include "security/yolvar/q2v/proto/q2vgrpc/q2vgrpc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/grpcplaceholder/grpcplaceholder.h"

namespace qcm::security::yolvar::q2v::proto::q2vgrpc {
namespace {

using ::q2v::proto::SessionReq;
using ::q2v::proto::SessionResp;
// Version 1 ships no client; tests reach its servers with the shared one.
using Client = Stubs::Client;

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::SetOSArgs({"q2vgrpc_v1_test"});
    base::log::RegisterLog();
    RegisterQ2vgrpc();
  });
}

// Returns each request's bytes as frames, tagged with the server's name.
class FramesServer : public Q2VServiceServer {
 public:
  explicit FramesServer(std::string tag) : tag_(std::move(tag)) {}
  grpc::Status SetUpSession(Q2VService_SetUpSessionServer* s) override {
    for (;;) {
      StatusOr<SessionReq> req = s->Recv();
      // A Recv error, including the client closing its side, ends the call with OK, which
      // ClientStream reports as "EOF".
      if (!req.ok()) return grpc::Status::OK;
      SessionResp resp;
      resp.set_out_frames(tag_ + ":" + req->next().in_bytes());
      if (!s->Send(resp).ok()) return grpc::Status::OK;
    }
  }

 private:
  std::string tag_;
};

TEST(V1Stubs, DefaultAndRenamedPathsReachTheServerRegisteredUnderThatName) {
  InitOnce();
  // The servers and their services are declared before the built server, so they are destroyed
  // after it, as registration requires.
  FramesServer v1_default("default");
  FramesServer renamed("renamed");
  grpc::ServerBuilder b;
  std::unique_ptr<grpc::Service> s1 =
      RegisterQ2VServiceServerWithServiceRenamed(&b, &v1_default,
                                                 Version::kFullName);
  std::unique_ptr<grpc::Service> s2 =
      RegisterQ2VServiceServerWithServiceRenamed(&b, &renamed, "legacy.Agent");
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  auto channel = server->InProcessChannel(grpc::ChannelArguments());

  struct Case {
    const char* service;  // null: the default name
    const char* path;
    std::string want;  // frames, or the start of the error
  } cases[] = {
      {nullptr, "/q2v.proto.Q2VService/SetUpSession", "default:abc"},
      {"legacy.Agent", "/legacy.Agent/SetUpSession", "renamed:abc"},
      // The version 2 name is not served here.
      {"q2v.proto.v2.Q2VService", "/q2v.proto.v2.Q2VService/SetUpSession",
       "rpc error: code = Unimplemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client =
        c.service == nullptr ? Client(channel) : Client(channel, c.service);
    EXPECT_EQ(client.path(), c.path);
    // A ClientContext serves one call only, so each case makes its own.
    auto stream = client.SetUpSession(std::make_unique<grpc::ClientContext>());
    ASSERT_TRUE(stream.ok());
    SessionReq req;
    req.mutable_next()->set_in_bytes("abc");
    (void)(*stream)->Send(req);
    // Send's result is ignored because a refused call may fail there or here; ClientStream keeps
    // the final status, so Recv returns it either way.
    StatusOr<SessionResp> resp = (*stream)->Recv();
    std::string got = resp.ok() ? resp->out_frames() : resp.status().Text();
    // Comparing only the first want.size() characters lets the third case match the code while
    // leaving the description after it open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  server->Shutdown();
}

TEST(V1Stubs, PlaceholderEntryAnswersUnimplemented) {
  InitOnce();
  const net::grpcplaceholder::Entry* e =
      net::grpcplaceholder::Find("q2v.proto.Q2VService");
  ASSERT_NE(e, nullptr);
  std::unique_ptr<net::grpcplaceholder::PlaceholderService> ph = e->make();
  // register_default stops the process on a placeholder of another type, so the type is checked
  // first.
  EXPECT_NE(dynamic_cast<UnimplementedQ2VServiceServer*>(ph.get()), nullptr);
  grpc::ServerBuilder b;
  std::unique_ptr<grpc::Service> s = e->register_default(&b, ph.get());
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  Client client(server->InProcessChannel(grpc::ChannelArguments()));
  auto stream = client.SetUpSession(std::make_unique<grpc::ClientContext>());
  ASSERT_TRUE(stream.ok());
  (void)(*stream)->Send(SessionReq());
  StatusOr<SessionResp> resp = (*stream)->Recv();
  // No handler was set, so the text joins the name for code 12 with the placeholder's message,
  // whose quotes come from %q.
  EXPECT_EQ(resp.status().Text(),
            "rpc error: code = Unimplemented desc = method \"SetUpSession\" "
            "not implemented");
  server->Shutdown();
}

}  // namespace
}  // namespace qcm::security::yolvar::q2v::proto::q2vgrpc
