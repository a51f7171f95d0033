/*
 * Checks the version 2 service description, its stream handler and the generated schemas, with
 * version 1 alongside for contrast. The registry test depends on version 1 being registered before
 * version 2, since both use the short name. The handler tests bypass the registry: they take the
 * handler from the description and run it over a fake framework stream, with the server wrapped in
 * a std::any. The schema tests look names up in the generated descriptor pool and round-trip
 * messages to pin presence, enum and oneof behaviour on the wire.
 */
#include "security/yolvar/q2v/proto/v2/v2.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "google/protobuf/descriptor.h"
#include "net/rpc/flags.h"
#include "security/yolvar/q2v/proto/q2v_context.pb.h"
#include "security/yolvar/q2v/proto/v1.h"
#include "security/yolvar/q2v/proto/v2/q2v_context.pb.h"

namespace qcm::security::yolvar::q2v::proto::v2 {
namespace {

using net::rpc::SecState;
namespace v1 = ::qcm::security::yolvar::q2v::proto;

// Version 1 goes first so that version 2's registration of "Q2VService" is the one that remains.
// Swapping the two calls would make the short name lead to version 1. The once flag lets several
// tests call this.
void RegisterBoth() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::SetOSArgs({"v2_test"});
    base::log::RegisterLog();
    net::rpc::RegisterRpc();
    v1::RegisterV1();
    RegisterV2();
  });
}

TEST(Registry, ShortNameNamesVersionTwoAndFullNamesTheirOwn) {
  RegisterBoth();
  // Pointers are compared, not contents: the registry has to return the very object that
  // Q2VServiceDesc owns.
  EXPECT_EQ(net::rpc::LookupService("Q2VService"), &Q2VServiceDesc());
  EXPECT_EQ(net::rpc::LookupService("q2v.proto.v2.Q2VService"),
            &Q2VServiceDesc());
  EXPECT_EQ(net::rpc::LookupService("q2v.proto.Q2VService"),
            &v1::Q2VServiceDesc());

  struct Case {
    const char* name;
    const net::rpc::ServiceDesc* desc;
    SecState required;
    // Bit 2 marks the token unit and bit 12 an explicit server-required level. Version 2 sets
    // both, 4 + 4096 = 4100; version 1 passes an empty level and sets only bit 2, so its required
    // level resolves to the strongest one.
    int32_t bits;
    const char* package;
    const char* filename;
  } cases[] = {
      {"v2", &Q2VServiceDesc(), SecState::kNone, (1 << 2) | (1 << 12),
       "q2v.proto.v2", "security/yolvar/q2v/proto/v2/q2v.proto"},
      {"v1", &v1::Q2VServiceDesc(), SecState::kStrongPrivacyAndIntegrity,
       1 << 2, "q2v.proto", "security/yolvar/q2v/proto/q2v.proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desc->service_name, "Q2VService");
    EXPECT_EQ(c.desc->filename, c.filename);
    // The service's one method is streaming, so it is listed under streams and the unary list
    // stays empty.
    EXPECT_TRUE(c.desc->methods.empty());
    ASSERT_EQ(c.desc->streams.size(), 1u);
    const net::rpc::StreamDesc& s = c.desc->streams[0];
    EXPECT_EQ(s.stream_name, "SetUpSession");
    EXPECT_EQ(s.package_name, c.package);
    EXPECT_EQ(s.token_unit, "BYTE");
    EXPECT_EQ(s.optional_fields, c.bits);
    EXPECT_EQ(s.serverRequiredSecState(), c.required);
    EXPECT_EQ(s.secState(), SecState::kIntegrity);  // flag default
    // The description stores default instances as message prototypes; their descriptors show that
    // each version was built with its own types and not the other's.
    EXPECT_EQ(s.client_message_type->GetDescriptor()->full_name(),
              std::string(c.package) + ".SessionReq");
    EXPECT_EQ(s.server_message_type->GetDescriptor()->full_name(),
              std::string(c.package) + ".SessionResp");
    auto file = c.desc->ProtoDesc();
    ASSERT_TRUE(file.ok()) << file.status().Text();
    EXPECT_EQ(file->service(0).name(), "Q2VService");
  }
}

// A framework stream that replays queued requests and records responses.
class FakeStream : public net::rpc::rpctypes::Stream {
 public:
  void Abort(const Status&) override {}
  void AddRecvQuota(int64_t) override {}
  Status CloseSend() override { return Status(); }
  bool IsQuotaBytes() const override { return true; }
  // Passes through SendProto, so both kinds of send are recorded in the same list.
  Status NonBlockingSendProto(const google::protobuf::Message& m) override {
    return SendProto(m);
  }
  net::rpc::rpctypes::PeerInfo Peer() const override { return {}; }
  Status RecvProto(google::protobuf::Message* m) override {
    // An empty queue acts as a peer that has closed. Without this error the Echo loop would never
    // end.
    if (in.empty()) return Status::New("EOF");
    m->CopyFrom(in.front());
    in.pop_front();
    return Status();
  }
  Status SendProto(const google::protobuf::Message& m) override {
    // Stored in serialized form, so any message type can be recorded and a test parses back what
    // would have gone over the wire.
    out.push_back(m.SerializeAsString());
    return Status();
  }
  net::rpc::rpctypes::SendQuotaInfo SendQuota() const override { return {}; }
  void SetRecvQuotaUpdateThreshold(int64_t) override {}
  net::rpc::rpctypes::TokenUnit TokenUnit() const override {
    return net::rpc::rpctypes::TokenUnit::kByte;
  }

  std::deque<SessionReq> in;
  std::vector<std::string> out;
};

// Answers each request with a response whose status details name the
// server kind, then returns the receive error.
template <typename S>
Status Echo(S* stream, const std::string& who) {
  // The only ways out are a failed receive or a failed send. With two queued requests it sends two
  // responses and returns "EOF" on the third receive.
  for (;;) {
    StatusOr<SessionReq> req = stream->Recv();
    if (!req.ok()) return req.status();
    SessionResp resp;
    resp.mutable_status()->set_details(who);
    RETURN_IF_ERROR(stream->Send(resp));
  }
}

class InHouse : public Q2VServiceServer {
 public:
  Status SetUpSession(Q2VService_SetUpSessionServer* s) override {
    return Echo(s, "in-house");
  }
};
class GRPCForm : public GRPCQ2VServiceServer {
 public:
  // Receives the same wrapper object as the in-house form, but through the narrower interface,
  // which has only Context, Recv and Send.
  Status SetUpSession(GRPCQ2VService_SetUpSessionServer* s) override {
    return Echo(s, "grpc-form");
  }
};

TEST(Handler, AcceptsTheThreeServerKinds) {
  InHouse in_house;
  GRPCForm grpc_form;
  SetUpSessionFunc func = [](Q2VService_SetUpSessionServer* s) {
    return Echo(s, "function");
  };
  struct Case {
    const char* want;
    // std::any_cast matches the exact stored type and knows nothing of base classes. The objects
    // are therefore cast to their interface pointers first; a stored InHouse* would match none of
    // the handler's three kinds and stop the process.
    std::any server;
  } cases[] = {
      {"in-house", static_cast<Q2VServiceServer*>(&in_house)},
      {"grpc-form", static_cast<GRPCQ2VServiceServer*>(&grpc_form)},
      {"function", func},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeStream stream;
    // Two default requests are enough, since Echo never looks at their contents.
    stream.in.resize(2);
    Status st = Q2VServiceDesc().streams[0].handler(context::Context(),
                                                    c.server, &stream);
    EXPECT_EQ(st.Text(), "EOF");  // the receive error, passed through
    ASSERT_EQ(stream.out.size(), 2u);
    SessionResp resp;
    // Reading the second response shows that the handler kept serving after the first one.
    ASSERT_TRUE(resp.ParseFromString(stream.out[1]));
    EXPECT_EQ(resp.status().details(), c.want);
  }
}

TEST(HandlerDeathTest, OtherServerShapesStopTheProcess) {
  RegisterBoth();  // the logging package writes the fatal line
  // The fatal line's flush waits (up to its 10 s bound) for tasks that a
  // forked copy of this threaded process does not have; a fresh process has
  // them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using TwoArgs =
      std::function<Status(Q2VService_SetUpSessionServer*, int)>;
  // The extra int parameter makes this a different std::function type, so the handler's cast fails
  // even though the first parameter is right.
  TwoArgs two = [](Q2VService_SetUpSessionServer*, int) { return Status(); };
  // A version 1 server is another type altogether.
  v1::SetUpSessionFunc other_version = [](v1::Q2VService_SetUpSessionServer*) {
    return Status();
  };
  // Three shapes that match no cast: a function with one parameter too many, a function over
  // version 1's stream type, and a plain int.
  for (const std::any& server : {std::any(two), std::any(other_version),
                                 std::any(42)}) {
    FakeStream stream;
    // Each death happens in a child process, so the loop goes on to the next shape. The pattern
    // leaves the printed type name open, as its spelling depends on the type.
    EXPECT_DEATH(
        (void)Q2VServiceDesc().streams[0].handler(context::Context(), server,
                                                  &stream),
        "invalid server type .*: neither a function, nor a type with a "
        "\"SetUpSession\" method");
  }
}

TEST(Schemas, EveryFileAndTypeIsRegisteredByName) {
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  // Linking the generated types keeps their files in the pool.
  (void)::q2v::proto::Q2VContext::default_instance();
  (void)::q2v::proto::v2::Q2VContext::default_instance();
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"security/yolvar/q2v/proto/common.proto", "q2v.proto.Identity"},
      {"security/yolvar/q2v/proto/q2v_context.proto", "q2v.proto.Q2VContext"},
      {"security/yolvar/q2v/proto/q2v.proto", "q2v.proto.SessionReq"},
      {"security/yolvar/q2v/proto/v2/common.proto", ""},
      {"security/yolvar/q2v/proto/v2/q2v_context.proto",
       "q2v.proto.v2.Q2VContext"},
      {"security/yolvar/q2v/proto/v2/q2v.proto",
       "q2v.proto.v2.GetTlsConfigurationResp.ServerTlsConfiguration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const google::protobuf::FileDescriptor* f = pool->FindFileByName(c.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // An empty type name means that only the file's presence is checked, as for version 2's
    // common.proto.
    if (*c.type != 0) {
      EXPECT_NE(pool->FindMessageTypeByName(c.type), nullptr);
    }
  }
  EXPECT_NE(pool->FindEnumTypeByName("q2v.proto.v2.AlpnProtocol"), nullptr);
  EXPECT_NE(pool->FindServiceByName("q2v.proto.v2.Q2VService"), nullptr);
  EXPECT_NE(pool->FindServiceByName("q2v.proto.Q2VService"), nullptr);
  const auto* server_cfg = pool->FindMessageTypeByName(
      "q2v.proto.v2.GetTlsConfigurationResp.ServerTlsConfiguration");
  // The wire format carries field numbers, not names, so renumbering a field breaks peers built
  // with the old schema. This pins ciphersuites to 10 and keeps number 4 unassigned.
  EXPECT_EQ(server_cfg->FindFieldByName("ciphersuites")->number(), 10);
  EXPECT_EQ(server_cfg->FindFieldByNumber(4), nullptr);
}

TEST(Schemas, EmptyLeafCertificateIsNotAbsent) {
  ::q2v::proto::v2::Q2VContext absent, empty;
  // Setting an empty string still marks the field as present. It is then written as a tag with
  // length 0, while the absent message serializes to no bytes at all, so the difference survives
  // parsing.
  empty.set_peer_leaf_certificate_der("");
  EXPECT_FALSE(absent.has_peer_leaf_certificate_der());
  EXPECT_TRUE(empty.has_peer_leaf_certificate_der());
  EXPECT_NE(absent.SerializeAsString(), empty.SerializeAsString());
  ::q2v::proto::v2::Q2VContext back;
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(back.has_peer_leaf_certificate_der());

  ::q2v::proto::Identity none, spiffe;
  // A oneof member behaves the same way: assigning even an empty string selects it, so an empty
  // SPIFFE ID differs from no identity.
  spiffe.set_spiffe_id("");
  EXPECT_EQ(none.identity_oneof_case(),
            ::q2v::proto::Identity::IDENTITY_ONEOF_NOT_SET);
  EXPECT_EQ(spiffe.identity_oneof_case(), ::q2v::proto::Identity::kSpiffeId);
}

TEST(Schemas, UnknownEnumNumbersSurviveARoundTrip) {
  ::q2v::proto::v2::OffloadPrivateKeyOperationReq req;
  // Proto3 enums are open, so a number without an enumerator stays in the field as it is. Here 99
  // must come back as 99 and serialize to the same bytes, not be dropped or turned into 0.
  req.set_signature_algorithm(
      static_cast<::q2v::proto::v2::SignatureAlgorithm>(99));
  std::string wire = req.SerializeAsString();
  ::q2v::proto::v2::OffloadPrivateKeyOperationReq back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(back.signature_algorithm()), 99);
  EXPECT_EQ(back.SerializeAsString(), wire);
}

TEST(Schemas, VersionOneRequestWithoutMemberRoundTrips) {
  ::q2v::proto::SessionReq req;
  // auth_mechanisms lies outside the oneof, so a request can carry a token while no oneof member
  // is set. Parsing has to accept that and keep the case unset.
  req.add_auth_mechanisms()->set_token("t");
  ::q2v::proto::SessionReq back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.req_oneof_case(), ::q2v::proto::SessionReq::REQ_ONEOF_NOT_SET);
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
}

}  // namespace
}  // namespace qcm::security::yolvar::q2v::proto::v2
