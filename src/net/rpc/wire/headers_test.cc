// The RPC wire headers on the wire: defaults of absent fields, enumeration
// numbers this build does not name, required fields, the older options'
// group encoding, the integrity overlay under the reserved number, the
// message-set items and the health-check headers prepared at start.
#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/protodeps/protodeps.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/loadbalancing-feedback.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "testing/schemacensus/wire.h"

namespace qcm::net::rpc::wire {
namespace {

using ::qcm::testing::schemacensus::Wire;
namespace protodeps = ::qcm::net::proto2::protodeps;

TEST(HeaderDefaultsTest, EmptyHeadersReadTheirDefaults) {
  ::RPC_Request req;
  EXPECT_EQ(req.type(), ::RPC_Request::REQUEST);
  EXPECT_EQ(req.criticality(), -1);
  EXPECT_EQ(req.id(), 0u);
  EXPECT_FALSE(req.streaming());
  EXPECT_FALSE(req.has_privacy_context());
  EXPECT_EQ(req.stream_header().initial_client_tokens(), -1);

  ::RPC_Response resp;
  EXPECT_EQ(resp.type(), 0);
  EXPECT_TRUE(resp.final_response());
  EXPECT_EQ(resp.status(), 0);
  EXPECT_EQ(resp.app_code(), 0);
  EXPECT_EQ(resp.seqno(), 0);

  ::rpc::StreamHeader sh;
  EXPECT_EQ(sh.sequence(), 0);
  EXPECT_EQ(sh.initial_client_tokens(), -1);
  EXPECT_EQ(sh.initial_server_tokens(), -1);
  EXPECT_EQ(sh.token_unit(), ::rpc::StreamHeader::UNSPECIFIED);

  ::rpc::LoadBalancingFeedback lb;
  EXPECT_EQ(lb.utilization_adjustment(), 1.0f);
  EXPECT_EQ(lb.utilization(), 0.0f);
  EXPECT_EQ(lb.stream_eps(), 0.0f);

  EXPECT_TRUE(::RPC_EnhancedHCResponse().insecure_allowed());
  EXPECT_TRUE(::RPC_StreamingOption().server_streaming_supported());
  EXPECT_TRUE(
      ::RPC_ClientStreamingOption().send_response_extensions_on_abort());
  EXPECT_EQ(::RPC_ClientLoadBalancingMetadata().client_policy(), 1);
  EXPECT_EQ(::RPC_ServerChannelOptions::Option().type(),
            ::RPC_ServerChannelOptions::UNKNOWN);
  EXPECT_EQ(::RPC_SecurityHeader().protection_type(),
            ::RPC_SecurityHeader::INTEGRITY_ONLY);
  // No value 0: an absent level reads as the first declared.
  EXPECT_EQ(::rpc::NeedsBetterSecurityLevel().needed_security_level(),
            ::rpc::NeedsBetterSecurityLevel::NONE);
}

// type, protocol_version and payload_format are plain integers: numbers no
// enumeration names come back unchanged, byte for byte.
TEST(HeaderWireTest, UnknownEnumerationNumbersSurvive) {
  const std::string bytes = Wire()
                                .Varint(1, 42)   // type
                                .Varint(15, 9)   // payload_format
                                .Varint(16, 77)  // protocol_version
                                .str();
  ::RPC_Request req;
  ASSERT_TRUE(req.ParseFromString(bytes));
  EXPECT_EQ(req.type(), 42);
  EXPECT_EQ(req.payload_format(), 9);
  EXPECT_EQ(req.protocol_version(), 77);
  EXPECT_EQ(req.SerializeAsString(), bytes);

  const std::string neg = Wire().Varint(1, static_cast<uint64_t>(-3)).str();
  ::RPC_Response resp;
  ASSERT_TRUE(resp.ParseFromString(neg));
  EXPECT_EQ(resp.type(), -3);
  EXPECT_EQ(resp.SerializeAsString(), neg);
  EXPECT_EQ(protodeps::EnumText(::RPC_Request::TYPE_descriptor(), 42), "42");
}

TEST(HeaderWireTest, RequiredFieldsFailTheCheckWhenMissing) {
  struct Case {
    const char* what;
    google::protobuf::Message* m;
    std::string bytes;
    const char* missing;  // empty: parses
  };
  ::RPC_LogEntry entry;
  ::RPC_SecurityHeader sec;
  ::RPC_ClientChannelOptions client;
  ::RPC_ServerChannelOptions server;
  ::RPC_AuthMessage auth;
  ::rpc::NeedsBetterSecurityLevel level;
  const Case cases[] = {
      {"log entry without bytes", &entry, Wire().Varint(1, 0).str(), "bytes"},
      {"log entry without type", &entry, Wire().Varint(2, 10).str(), "type"},
      {"log entry with both", &entry, Wire().Varint(1, 0).Varint(2, 0).str(),
       ""},
      {"security header", &sec, Wire().Varint(2, 1).str(), "session_id"},
      {"client option without type", &client,
       Wire().Group(1, Wire().Bytes(3, "v")).Varint(8, 0).str(),
       "option[0].type"},
      {"server option without type", &server,
       Wire().Group(1, Wire().Bytes(3, "v")).str(), ""},
      {"auth message without protocol", &auth, Wire().Varint(1, 5).str(),
       "protocol"},
      {"level payload", &level, "", "needed_security_level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = protodeps::Unmarshal(c.bytes, c.m);
    if (std::string(c.missing).empty()) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_THAT(s.ToString(),
                  ::testing::HasSubstr(std::string("proto: required field \"") +
                                       c.missing + "\" not set"));
    }
  }
  EXPECT_EQ(server.option(0).type(), ::RPC_ServerChannelOptions::UNKNOWN);
}

// The older typed options are a proto2 group: start tag of field 1 (0x0B),
// the option's fields, end tag of field 1 (0x0C).
TEST(HeaderWireTest, OptionGroupTagsOnTheWire) {
  ::RPC_ClientChannelOptions client;
  auto* o = client.add_option();
  o->set_type(::RPC_ClientChannelOptions::ROLE);
  o->set_value("r");
  client.set_sequence_number(0);
  EXPECT_EQ(client.SerializeAsString(),
            std::string("\x0b\x10\x01\x1a\x01r\x0c\x40\x00", 9));

  ::RPC_ServerChannelOptions server;
  server.add_option()->set_type(::RPC_ServerChannelOptions::LAMEDUCK_MODE_ON);
  server.mutable_option(0)->set_value_double(0.5);
  EXPECT_EQ(server.SerializeAsString(),
            Wire()
                .Group(1, Wire().Varint(2, 1).Fixed64(
                              4, 0x3fe0000000000000ull))  // 0.5
                .str());
}

// The checksum fields' tags are the bytes a reader looks for at the start
// of a header: 0x75 for checksum (14, fixed32), 0xAD 0x01 for
// header_checksum (21, fixed32); the value follows little-endian.
TEST(HeaderWireTest, ChecksumTagBytes) {
  ::RPC_Request req;
  req.set_checksum(0x01020304);
  EXPECT_EQ(req.SerializeAsString(), std::string("\x75\x04\x03\x02\x01", 5));
  ::RPC_Response resp;
  resp.set_header_checksum(0x0a0b0c0d);
  EXPECT_EQ(resp.SerializeAsString(),
            std::string("\xad\x01\x0d\x0c\x0b\x0a", 6));
}

// Field 34 is reserved in both headers and is the overlay's only field:
// parsed as a header it stays an unknown field and is written back
// unchanged; parsed as the overlay it is the signature.
TEST(HeaderWireTest, IntegrityOverlaySharesTheHeaderBytes) {
  ::RPC_E2EIntegrity_Overlay overlay;
  overlay.mutable_signature()->set_original_header_size(12);
  const std::string header = Wire().Varint(1, 4).Fixed64(2, 7).str();
  const std::string bytes = header + overlay.SerializeAsString();

  ::RPC_Request req;
  ASSERT_TRUE(req.ParseFromString(bytes));
  EXPECT_EQ(req.type(), 4);
  EXPECT_EQ(req.id(), 7u);
  const auto& unknown = req.GetReflection()->GetUnknownFields(req);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 34);
  EXPECT_EQ(req.SerializeAsString(), bytes);

  const std::string resp_bytes =
      Wire().Varint(1, 4).Fixed64(3, 7).str() + overlay.SerializeAsString();
  ::RPC_Response resp;
  ASSERT_TRUE(resp.ParseFromString(resp_bytes));
  EXPECT_EQ(resp.id(), 7u);
  ASSERT_EQ(resp.GetReflection()->GetUnknownFields(resp).field_count(), 1);
  EXPECT_EQ(resp.GetReflection()->GetUnknownFields(resp).field(0).number(), 34);
  EXPECT_EQ(resp.SerializeAsString(), resp_bytes);

  ::RPC_E2EIntegrity_Overlay back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.signature().original_header_size(), 12);
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 2);
}

// The framework prepares one header-only health-check pair per packet type
// at start; each must serialise and read back as built.
TEST(HeaderWireTest, HealthCheckHeadersForEveryType) {
  const auto* types = ::RPC_Request::TYPE_descriptor();
  ASSERT_EQ(types->value_count(), 9);
  for (int i = 0; i < types->value_count(); ++i) {
    const int type = types->value(i)->number();
    SCOPED_TRACE(types->value(i)->name());
    ::RPC_Request req;
    req.set_type(type);
    req.set_id(0);
    std::string bytes;
    ASSERT_TRUE(req.SerializeToString(&bytes));
    EXPECT_EQ(bytes, Wire().Varint(1, type).Fixed64(2, 0).str());
    ::RPC_Request req_back;
    ASSERT_TRUE(req_back.ParseFromString(bytes));
    EXPECT_TRUE(req_back.has_type() && req_back.has_id());
    EXPECT_EQ(req_back.type(), type);

    ::RPC_Response resp;
    resp.set_type(type);
    resp.set_server_id(0x1122334455667788ull);
    resp.set_id(0);
    ASSERT_TRUE(resp.SerializeToString(&bytes));
    EXPECT_EQ(bytes, Wire()
                         .Varint(1, type)
                         .Fixed64(3, 0)
                         .Fixed64(7, 0x1122334455667788ull)
                         .str());
    ::RPC_Response resp_back;
    ASSERT_TRUE(resp_back.ParseFromString(bytes));
    EXPECT_EQ(resp_back.type(), type);
    EXPECT_EQ(resp_back.server_id(), 0x1122334455667788ull);
    EXPECT_TRUE(resp_back.has_id());
  }
}

// Items of a message set: group 1 holding the type id (field 2) and the
// item's bytes (field 3).
TEST(HeaderWireTest, MessageSetItemsRoundTrip) {
  ::proto2::bridge::MessageSet set;
  ::RPC_LogEntry* entry =
      set.MutableExtension(::RPC_LogEntry::message_set_extension);
  entry->set_type(::RPC_LogEntry::SERVER_REQUEST);
  entry->set_bytes(3);
  set.MutableExtension(::rpc::LoadBalancingFeedback::message_set_extension)
      ->set_qps(2);
  set.MutableExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(
          ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);

  const std::string bytes = set.SerializeAsString();
  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.GetExtension(::RPC_LogEntry::message_set_extension).bytes(),
            3);
  EXPECT_EQ(
      back.GetExtension(::rpc::LoadBalancingFeedback::message_set_extension)
          .qps(),
      2.0f);
  EXPECT_EQ(
      back.GetExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
          .needed_security_level(),
      ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);

  // One item alone, byte for byte.
  ::proto2::bridge::MessageSet one;
  one.MutableExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(::rpc::NeedsBetterSecurityLevel::INTEGRITY);
  EXPECT_EQ(
      one.SerializeAsString(),
      Wire().Group(1, Wire().Varint(2, 34012622).Bytes(3, "\x08\x02")).str());
}

// The error payload of a response carries the security-level item.
TEST(HeaderWireTest, SecurityLevelInTheResponseErrorPayload) {
  ::RPC_Response resp;
  resp.set_status(3);
  resp.mutable_error_payload()
      ->MutableExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(
          ::rpc::NeedsBetterSecurityLevel::STRONG_PRIVACY_AND_INTEGRITY);
  ::RPC_Response back;
  ASSERT_TRUE(back.ParseFromString(resp.SerializeAsString()));
  EXPECT_EQ(
      back.error_payload()
          .GetExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
          .needed_security_level(),
      4);
}

}  // namespace
}  // namespace qcm::net::rpc::wire
