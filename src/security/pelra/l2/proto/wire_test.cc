// The RPC security schemas on the wire: defaults and presence, extensions
// that only the registry knows, oneofs, wrapper presence and the
// message-set items.
#include "testing/schemacensus/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/authorization/server_authorization/public/policy/client_policy.pb.h"
#include "security/context/proto/error_payload.pb.h"
#include "security/context/proto/security_policy_requirements.pb.h"
#include "security/palomet/xuniverse/proto/cross_universe_token.pb.h"
#include "security/palomet/xuniverse/proto/notarization.pb.h"
#include "security/pelra/l2/internal/lib/psp/psp.pb.h"
#include "security/pelra/l2/internal/securewrapper/pelra2_multihop_integrity.pb.h"
#include "security/pelra/l2/proto/common.pb.h"
#include "security/pelra/l2/proto/identity_types.pb.h"
#include "security/pelra/l2/proto/instance.pb.h"
#include "security/pelra/l2/proto/securitylevel.pb.h"
#include "security/util/proto/permission.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::security::pelra::l2::proto {
namespace {

namespace l2 = ::security_pelra_l2;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::DynamicMessageFactory;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;
using testing::schemacensus::Wire;

// The extension `full_name` as the generated pool knows it.
const FieldDescriptor* Ext(const std::string& full_name) {
  // Null when no linked schema declares the name. An extension declared inside a message is looked
  // up with that message in its name, as in "security_pelra_l2.SealFrameSize.seal_frame_size".
  return DescriptorPool::generated_pool()->FindExtensionByName(full_name);
}

// The short text form of the extension `full_name` set in `m`, or "absent".
std::string ExtText(const Message& m, const std::string& full_name) {
  // The extension has to extend the type of `m` and be a singular message field, because HasField
  // and GetMessage accept nothing else.
  const FieldDescriptor* f = Ext(full_name);
  // A misspelled or unlinked name gets its own text, so a case that expects "absent" cannot pass
  // by mistake.
  if (f == nullptr) return "no such extension";
  const Reflection* r = m.GetReflection();
  // Presence is tested before reading, because GetMessage on an unset field returns the default
  // instance, whose empty text would look like an extension that is set but empty.
  if (!r->HasField(m, f)) return "absent";
  return r->GetMessage(m, f).ShortDebugString();
}

// Pairs a presence check with a getter for each field, showing that a freshly built message
// reports the field as unset while its getter still yields the schema default.
TEST(DefaultsTest, AbsentFieldsReadTheirDefaults) {
  struct Case {
    const char* what;
    // Type-erased callables let messages of unrelated classes share one table, and `read` turns
    // enum values into int so that they compare with `want`.
    std::function<bool()> present;
    std::function<int()> read;
    int want;
  };
  l2::SecurityLevelValue level;
  l2::PspTrafficKeyProto psp;
  l2::PruvoSMTYolvarCertDigest pruvo;
  l2::MachineCertDigest machine;
  ::DestinationPermission permission;
  ::AcctDstRestriction dst;
  l2::UnauthenticatedDravikRuntimeAttributes attrs;
  l2::RpcWireProtocol wire;
  ::security::context::PolicyEnforcerCreationErrorPayload creation;
  // The lambdas capture the messages above by reference, so the messages have to be declared
  // before the table and outlive it. Most defaults here are zero or a named enum value; the
  // literal 2 for DestinationPermission.type is the value that the next test names CORP.
  const Case cases[] = {
      {"SecurityLevelValue.value", [&] { return level.has_value(); },
       [&] { return level.value(); }, l2::SECURITY_NONE},
      {"PspTrafficKeyProto.spi", [&] { return psp.has_spi(); },
       [&] { return static_cast<int>(psp.spi()); }, 0},
      {"PruvoSMTYolvarCertDigest.algorithm",
       [&] { return pruvo.has_algorithm(); }, [&] { return pruvo.algorithm(); },
       l2::PruvoSMTYolvarCertDigest::NO_ALGORITHM},
      {"MachineCertDigest.algorithm", [&] { return machine.has_algorithm(); },
       [&] { return machine.algorithm(); }, l2::MachineCertDigest::SHA256},
      {"DestinationPermission.type", [&] { return permission.has_type(); },
       [&] { return permission.type(); }, 2},
      {"AcctDstRestriction.dst_type", [&] { return dst.has_dst_type(); },
       [&] { return dst.dst_type(); }, ::AcctDstRestriction::DRAVIK},
      {"UnauthenticatedDravikRuntimeAttributes.app_class",
       [&] { return attrs.has_app_class(); }, [&] { return attrs.app_class(); },
       0},
      {"RpcWireProtocol.minor_version",
       [&] { return wire.has_minor_version(); },
       [&] { return wire.minor_version(); }, 0},
      {"PolicyEnforcerCreationErrorPayload.code",
       [&] { return creation.has_code(); }, [&] { return creation.code(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value alone would not be enough, since a field explicitly set to its default reads the
    // same as an absent one.
    EXPECT_FALSE(c.present());
    EXPECT_EQ(c.read(), c.want);
  }
}

// DestinationType has no value 0: a 0 on the wire is an unknown value, kept
// among the unknown fields, and the field still reads CORP.
TEST(DefaultsTest, DestinationTypeZeroOnTheWireStaysUnknown) {
  // The rest of the test depends on this: if 0 were a declared value, the parser would store it in
  // the field and has_type() would be true.
  EXPECT_FALSE(::DestinationPermission::DestinationType_IsValid(0));
  ::DestinationPermission p;
  // Field 1 is the type and field 9 is report_usage, giving the bytes 08 00 48 01.
  const std::string bytes = Wire().Varint(1, 0).Varint(9, 1).str();
  ASSERT_TRUE(p.ParseFromString(bytes));
  EXPECT_FALSE(p.has_type());
  EXPECT_EQ(p.type(), ::DestinationPermission::CORP);
  EXPECT_TRUE(p.report_usage());
  // A count of one means that only the rejected enum value was set aside, while field 9 was
  // recognised.
  EXPECT_EQ(p.GetReflection()->GetUnknownFields(p).field_count(), 1);
  // Known fields are written first and unknown ones appended after them, so the order changes from
  // 1, 9 to 9, 1 and the output is 48 01 08 00.
  EXPECT_EQ(p.SerializeAsString(), Wire().Varint(9, 1).Varint(1, 0).str());
}

TEST(ExtensionsTest, SealFrameSizeParsesThroughTheRegistryAndRoundTrips) {
  // The value 16384 takes three varint bytes, so the inner message is 08 80 80 01. Field 1010 with
  // a length prefix puts 92 3F 04 in front of it.
  const std::string bytes = Wire().Bytes(1010, Wire().Varint(1, 16384)).str();
  l2::AuthenticatedOptions options;
  ASSERT_TRUE(options.ParseFromString(bytes));
  EXPECT_EQ(ExtText(options, "security_pelra_l2.SealFrameSize.seal_frame_size"),
            "max_frame_size: 16384");
  // This separates a decoded extension from preserved raw bytes. The round trip below cannot do
  // so, because unknown fields are written back too.
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(),
            0);
  EXPECT_EQ(options.SerializeAsString(), bytes);
}

TEST(ExtensionsTest, SealFrameSizeStaysUnknownWithoutTheHandshakeSchema) {
  // The same message in a pool that knows nothing of common.proto.
  DescriptorPool pool;
  // A separate pool may define the same full message name as the generated schema without a clash.
  // The range end is exclusive, so 1010 lies inside the declared range, but no extension in this
  // pool claims that number.
  StatusOr<const google::protobuf::FileDescriptor*> file =
      testing::schemacensus::BuildFileFromText(pool, R"pb(
        name: "bare_options.proto"
        package: "security_pelra_l2"
        message_type {
          name: "AuthenticatedOptions"
          extension_range { start: 100 end: 536870912 }
        }
      )pb");
  ASSERT_TRUE(file.ok()) << file.status().ToString();
  // Declared after the pool and before the message, because destruction runs in reverse: the
  // message needs its factory, and the factory needs the descriptors in the pool.
  DynamicMessageFactory factory;
  std::unique_ptr<Message> options(
      factory.GetPrototype((*file)->message_type(0))->New());
  const std::string bytes = Wire().Bytes(1010, Wire().Varint(1, 16384)).str();
  ASSERT_TRUE(options->ParseFromString(bytes));
  const auto& unknown = options->GetReflection()->GetUnknownFields(*options);
  // Asserted rather than expected, because field(0) on the next line must not index an empty set.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1010);
  std::vector<const FieldDescriptor*> set;
  // ListFields reports the fields that are set and known, extensions included, so an empty list
  // shows that 1010 was not decoded.
  options->GetReflection()->ListFields(*options, &set);
  EXPECT_TRUE(set.empty());
  // Not knowing the schema loses nothing: the unknown field is written back byte for byte,
  // matching what the generated class emits.
  EXPECT_EQ(options->SerializeAsString(), bytes);
}

TEST(ExtensionsTest, InstanceInfoCarriesAllThreeExtensionsIndependently) {
  // These fragments are reused as the bodies of extensions 101, 102 and 103, so the cases differ
  // only in which extensions are on the wire.
  const Wire cloud = Wire().Varint(1, 11).Bytes(3, "zone-b").Varint(4, 1);
  const Wire endpoints =
      Wire().Bytes(1, Wire().Varint(1, 7).Bytes(4, "10.0.0.1"));
  const Wire token = Wire().Bytes(1, "signed").Bytes(2, "hop");
  struct Case {
    const char* what;
    std::string bytes;
    const char* cloud;
    const char* endpoints;
    const char* token;
  };
  // Each case lists its extensions in ascending field number. The serializer writes them in that
  // order, and the byte comparison at the end of the loop relies on it.
  const Case cases[] = {
      {"all three",
       Wire().Bytes(101, cloud).Bytes(102, endpoints).Bytes(103, token).str(),
       "project_number_fp: 11 zone_name: \"zone-b\" fingerprint_algorithm: "
       "FINGERPRINT_2011",
       "network_endpoints { vnid: 7 vm_ip: \"10.0.0.1\" }",
       "signature_and_message: \"signed\" one_hop_message: \"hop\""},
      {"endpoints only", Wire().Bytes(102, endpoints).str(), "absent",
       "network_endpoints { vnid: 7 vm_ip: \"10.0.0.1\" }", "absent"},
      {"cloud and token", Wire().Bytes(101, cloud).Bytes(103, token).str(),
       "project_number_fp: 11 zone_name: \"zone-b\" fingerprint_algorithm: "
       "FINGERPRINT_2011",
       "absent", "signature_and_message: \"signed\" one_hop_message: \"hop\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each case keeps extensions from an earlier case out of the "absent"
    // checks.
    l2::InstanceInfo info;
    ASSERT_TRUE(info.ParseFromString(c.bytes));
    EXPECT_EQ(ExtText(info, "security_pelra_l2.cloud_vm"), c.cloud);
    EXPECT_EQ(ExtText(info,
                      "security_pelra_l2."
                      "self_asserted_keel_way_vm_network_endpoints"),
              c.endpoints);
    EXPECT_EQ(
        ExtText(info,
                "security_pelra_l2.instance_identity_restriction_palomet"),
        c.token);
    // Zero unknown fields shows that the numbers present were resolved to linked extensions,
    // including in the cases where others are missing.
    EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 0);
    EXPECT_EQ(info.SerializeAsString(), c.bytes);
  }
}

TEST(ExtensionsTest, RuntimeAttributesCarryTheApplicationClass) {
  l2::AuthenticatedOptions options;
  // The body is 08 C8 01 10 03: priority 200 needs two varint bytes, and app_class 3 is printed by
  // its enum name.
  ASSERT_TRUE(options.ParseFromString(
      Wire().Bytes(1012, Wire().Varint(1, 200).Varint(2, 3)).str()));
  EXPECT_EQ(ExtText(options,
                    "security_pelra_l2.UnauthenticatedDravikRuntimeAttributes."
                    "unauthenticated_dravik_runtime_attributes"),
            "priority: 200 app_class: LATENCY_SENSITIVE_CRITICAL");
}

// A oneof parsed from bytes that hold both members keeps the last one on the
// wire; fields outside the oneof are untouched.
TEST(OneofTest, LastMemberOnTheWireWins) {
  // In the payload, digest is field 1 and token is field 2, the two members of the oneof, while
  // metadata is field 3 and lies outside it.
  const Wire digest = Wire().Varint(1, 1).Bytes(2, "d");
  const Wire token = Wire().Bytes(2, "dat");
  const Wire metadata = Wire().Bytes(1, "prod");
  struct Case {
    const char* what;
    std::function<std::string()> parse;
    std::string want;
  };
  // A parse failure is returned as text, so it shows up as a mismatch with `want` under the name
  // of the case.
  auto payload = [](const std::string& bytes) {
    ::xuniverse::NotarizationPayload p;
    if (!p.ParseFromString(bytes)) return std::string("parse error");
    return p.ShortDebugString();
  };
  // The requirement cases use zero-length members, showing that even an empty message selects its
  // oneof member and clears the earlier one: field 1 followed by field 2 leaves only
  // use_central_repo_rpcsp.
  auto requirement = [](const std::string& bytes) {
    ::security::context::SecurityPolicyRequirement r;
    if (!r.ParseFromString(bytes)) return std::string("parse error");
    return r.ShortDebugString();
  };
  const Case cases[] = {
      {"payload digest then token",
       [&] {
         // Metadata comes first on the wire but last in the expected text, because text output
         // follows field numbers. The digest is parsed next and then cleared when the token
         // arrives.
         return payload(
             Wire().Bytes(3, metadata).Bytes(1, digest).Bytes(2, token).str());
       },
       "token { unsigned_dat: \"dat\" } metadata { origin_universe_id: "
       "\"prod\" }"},
      {"payload token then digest",
       [&] {
         // The reverse order: the token is stored first and dropped when the digest is parsed, and
         // the metadata that follows leaves the digest alone.
         return payload(
             Wire().Bytes(2, token).Bytes(1, digest).Bytes(3, metadata).str());
       },
       "digest { digest_type: CROSS_UNIVERSE_SIGNING_DIGEST_TYPE_SHA512 "
       "digest_value: \"d\" } metadata { origin_universe_id: \"prod\" }"},
      {"requirement rpcsp then central repo",
       [&] { return requirement(Wire().Bytes(1, "").Bytes(2, "").str()); },
       "use_central_repo_rpcsp { }"},
      {"requirement central repo then rpcsp",
       [&] { return requirement(Wire().Bytes(2, "").Bytes(1, "").str()); },
       "use_rpcsp { }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.parse(), c.want);
  }
}

// Message fields of proto3 schemas keep presence: an empty member is not an
// absent one, and a wrapper holding false is not an absent wrapper.
TEST(PresenceTest, EmptyMessagesEncodeOnlyWhenPresent) {
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    std::string want;
  };
  const Case cases[] = {
      {"integrity signature without fields",
       [] { return l2::PELRA2E2EIntegritySignature().SerializeAsString(); },
       ""},
      {"integrity signature with an empty notarization",
       [] {
         l2::PELRA2E2EIntegritySignature s;
         // Calling the mutable accessor is enough to make the field present, even though nothing
         // is set in it, so the output is 0A 00 rather than an empty string.
         s.mutable_signature();
         return s.SerializeAsString();
       },
       Wire().Bytes(1, "").str()},
      {"hostname wrapper absent",
       [] { return ::server_authz::HostnameConstraint().SerializeAsString(); },
       ""},
      {"hostname wrapper false",
       [] {
         ::server_authz::HostnameConstraint h;
         // The false inside the wrapper is a proto3 default and is not written, but the wrapper
         // itself is present. The result is a zero-length field 1, the bytes 0A 00.
         h.mutable_require_hostname_to_match_host_port_address()->set_value(
             false);
         return h.SerializeAsString();
       },
       Wire().Bytes(1, "").str()},
      {"hostname wrapper true",
       [] {
         ::server_authz::HostnameConstraint h;
         // True is not the default, so the inner field is written as well and the result is 0A 02
         // 08 01.
         h.mutable_require_hostname_to_match_host_port_address()->set_value(
             true);
         return h.SerializeAsString();
       },
       Wire().Bytes(1, Wire().Varint(1, 1)).str()},
      {"approval wrapper false",
       [] {
         ::server_authz::TighteningOverrides t;
         t.mutable_require_client_to_approve_server_user()->set_value(false);
         return t.SerializeAsString();
       },
       Wire().Bytes(1, "").str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.encode(), c.want);
  }
  ::server_authz::HostnameConstraint parsed;
  // The opposite direction: a zero-length wrapper has to decode as present and false.
  ASSERT_TRUE(parsed.ParseFromString(Wire().Bytes(1, "").str()));
  // Only the presence check tells the two states apart, since value() would also read false
  // through an absent wrapper.
  EXPECT_TRUE(parsed.has_require_hostname_to_match_host_port_address());
  EXPECT_FALSE(parsed.require_hostname_to_match_host_port_address().value());
}

TEST(MessageSetTest, ItemsRoundTripUnderTheirTypeIds) {
  struct Case {
    // The type id of an item is the field number of the extension that extends the message set,
    // which is how the parser finds the payload's type.
    int type_id;
    const char* extension;
    std::string payload;
    const char* text;
  };
  // Payloads are built by field number and compared as text. In the first case the token body is
  // 0A 01 6E 10 01, and wrapping it as field 2 gives 12 05 0A 01 6E 10 01.
  const Case cases[] = {
      {525001442, "xuniverse.CrossUniverseTokenBundle.message_set_extension",
       Wire().Bytes(2, Wire().Bytes(1, "n").Varint(2, 1)).str(),
       "tokens { notarization: \"n\" token_type: "
       "CROSS_UNIVERSE_TOKEN_TYPE_PALOMET }"},
      {43674265, "AcctRestrictions.message_set_extension",
       Wire()
           .Bytes(3, Wire()
                         .Bytes(1, Wire().Varint(1, 4).Bytes(3, "job"))
                         .Bytes(2, "https://example.test/r"))
           .str(),
       "destination_restriction { destination_permissions { type: PROD job: "
       "\"job\" } context_url: \"https://example.test/r\" }"},
      {525000824,
       "security.context.SecurityPolicyRequirements.message_set_extension",
       Wire().Bytes(1, Wire().Bytes(2, "")).str(),
       "requirements { use_central_repo_rpcsp { } }"},
      {330835938,
       "security.context.PolicyEnforcerErrorPayload.message_set_extension",
       Wire()
           .Bytes(1, Wire().Bytes(1, "deny-1"))
           .Bytes(2, Wire().Bytes(1, "why"))
           .str(),
       "httpsp_denial_resolution { denial_id: \"deny-1\" } "
       "unmet_client_specified_requirements { explanation: \"why\" }"},
      {518123380,
       "security.context.PolicyEnforcerCreationErrorPayload."
       "message_set_extension",
       Wire().Varint(1, 1).str(),
       "code: POLICY_ENFORCER_CREATION_ERROR_NO_POLICY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    // An item is a group numbered 1 that holds the type id as field 2 and the encoded payload as
    // field 3. The id goes first because the serializer writes it first, and the round trip
    // compares bytes.
    const std::string bytes =
        Wire().Group(1, Wire().Varint(2, c.type_id).Bytes(3, c.payload)).str();
    ::proto2::bridge::MessageSet set;
    ASSERT_TRUE(set.ParseFromString(bytes));
    EXPECT_EQ(ExtText(set, c.extension), c.text);
    // An unregistered type id would leave its item among the unknown fields, so zero confirms that
    // the id matched a linked extension.
    EXPECT_EQ(set.GetReflection()->GetUnknownFields(set).field_count(), 0);
    EXPECT_EQ(set.SerializeAsString(), bytes);
  }
}

TEST(MessageSetTest, BundleKeepsItsReservedFieldAmongTheUnknown) {
  const std::string token = Wire().Bytes(1, "n").str();
  // Field 1 has no declaration in the bundle, so its varint 5 goes to the unknown set while field
  // 2 is parsed as a token.
  const std::string bytes = Wire().Varint(1, 5).Bytes(2, token).str();
  ::xuniverse::CrossUniverseTokenBundle bundle;
  ASSERT_TRUE(bundle.ParseFromString(bytes));
  EXPECT_EQ(bundle.tokens_size(), 1);
  const auto& unknown = bundle.GetReflection()->GetUnknownFields(bundle);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 5u);
  // The unknown field moves behind the known one: 08 05 12 03 0A 01 6E comes back as 12 03 0A 01
  // 6E 08 05.
  EXPECT_EQ(bundle.SerializeAsString(),
            Wire().Bytes(2, token).Varint(1, 5).str());
}

}  // namespace
}  // namespace qcm::security::pelra::l2::proto
