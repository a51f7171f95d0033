// End-user token, minting-universe, account mint and corporate sign-on
// schemas: their options as the descriptors carry them, defaults and
// presence, and open enums on the wire.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "identity/sarnet/proto/platform_options.pb.h"
#include "identity/sarnet/proto/universe.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "ostrel/mint/protos/core/mint.pb.h"
#include "ostrel/mint/protos/core/signature_type.pb.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/loggable_original_authority.pb.h"
#include "security/credentials/proto/principal.pb.h"
#include "security/mirdane/service_ticket.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::security::credentials {
namespace {

namespace opt = ::sarnet::options;
using ::google::protobuf::EnumValueOptions;

// Reads the custom options straight from the generated enum descriptor, with no message instance
// involved. Four values are sampled: one with its own payload, the unspecified one, a linked one
// and a short-lived one.
TEST(SarnetPlatformTest, ValueOptionsReadFromTheDescriptor) {
  const auto* e = ::sarnet::SarnetPlatform_descriptor();
  const EnumValueOptions& zevrin = e->FindValueByName("ZEVRIN")->options();
  EXPECT_EQ(zevrin.GetExtension(opt::keystore_config_id), 76141);
  // 1209600 seconds is 14 days (14 * 86400).
  EXPECT_EQ(zevrin.GetExtension(opt::max_overall_lifetime_seconds), 1209600);
  // HasExtension, not GetExtension, is used here because the getter returns the default for an
  // unset option, which would hide the difference between "not declared" and "declared with the
  // default value".
  EXPECT_FALSE(zevrin.HasExtension(opt::max_lifetime_seconds));
  EXPECT_FALSE(zevrin.HasExtension(opt::max_extended_lifetime_seconds));
  EXPECT_EQ(zevrin.GetExtension(opt::payload_proto_name),
            "sarnet.zevrin.ZevrinSarnetPayload");

  // The unspecified value must carry none of the options. A new option checked for the other
  // values belongs in this list too.
  const EnumValueOptions& none =
      e->FindValueByName("PLATFORM_UNSPECIFIED")->options();
  EXPECT_FALSE(none.HasExtension(opt::payload_proto_name));
  EXPECT_FALSE(none.HasExtension(opt::loggable_payload_proto_name));
  EXPECT_FALSE(none.HasExtension(opt::keystore_config_id));
  EXPECT_FALSE(none.HasExtension(opt::is_linked_platform));
  // A repeated extension has no presence bit, so its size stands in for HasExtension.
  EXPECT_EQ(none.ExtensionSize(opt::primary_platforms), 0);
  EXPECT_FALSE(none.HasExtension(opt::unsigned_payload_proto_name));
  EXPECT_FALSE(none.HasExtension(opt::loggable_unsigned_payload_proto_name));
  EXPECT_FALSE(none.HasExtension(opt::max_lifetime_seconds));
  EXPECT_FALSE(none.HasExtension(opt::max_extended_lifetime_seconds));
  EXPECT_FALSE(none.HasExtension(opt::max_overall_lifetime_seconds));

  // The linked platforms name their primary by number.
  const EnumValueOptions& approval =
      e->FindValueByName("DRAVIK_NOTARY_APPROVAL")->options();
  EXPECT_TRUE(approval.GetExtension(opt::is_linked_platform));
  // Fatal on purpose: the next check reads index 0, which must exist. The exact size also catches
  // a second primary being added.
  ASSERT_EQ(approval.ExtensionSize(opt::primary_platforms), 1);
  EXPECT_EQ(approval.GetExtension(opt::primary_platforms, 0),
            ::sarnet::DRAVIK_NOTARY_ATTESTATION);
  const EnumValueOptions& sandbox = e->FindValueByName("SANDBOX")->options();
  // 900 seconds is 15 minutes.
  EXPECT_EQ(sandbox.GetExtension(opt::max_lifetime_seconds), 900);
  EXPECT_EQ(sandbox.GetExtension(opt::loggable_unsigned_payload_proto_name),
            "sarnet.sandbox.SandboxSarnetLoggableUnsignedPayload");
}

TEST(SarnetUniverseTest, OpenEnumsKeepUnknownNumbers) {
  ::sarnet::SarnetUniverse zero;
  EXPECT_EQ(zero.SerializeAsString(), "");

  // Each field is a tag and a varint, the tag being number * 8 + wire type: 0x08 is field 1, 0x0c
  // its value 12, 0x10 is field 2, then 7.
  const std::string wire("\x08\x0c\x10\x07", 4);  // platform 12, realm 7
  ::sarnet::SarnetUniverse u;
  ASSERT_TRUE(u.ParseFromString(wire));
  // The cast compares plain numbers, since an open enum stores a number that has no enumerator to
  // compare with.
  EXPECT_EQ(static_cast<int>(u.platform()), 12);
  EXPECT_EQ(static_cast<int>(u.data_realm()), 7);
  // The unnamed numbers are written back as ordinary field values, so a reader with an older enum
  // can pass the message on unchanged.
  EXPECT_EQ(u.SerializeAsString(), wire);
}

// The loggable universe is a proto2 message: the same enums are closed there,
// so a number they lack is kept as an unknown field, not as the value.
TEST(SarnetUniverseTest, LoggableUniverseKeepsUnknownNumbersAsBytes) {
  // The same bytes as in the test above, so the two results differ because of the message type and
  // not the input.
  const std::string wire("\x08\x0c\x10\x07", 4);
  ::security::credentials::LoggableSarnetProto::LoggableSarnetUniverse u;
  // The parse still succeeds: a number outside a closed enum is not an error, which is why the
  // presence checks below are needed to notice it.
  ASSERT_TRUE(u.ParseFromString(wire));
  EXPECT_FALSE(u.has_platform());
  EXPECT_FALSE(u.has_data_realm());
  EXPECT_EQ(u.SerializeAsString(), wire);

  const std::string known("\x08\x07\x10\x01", 4);
  // ParseFromString clears the message first, so the unknown fields of the first parse do not
  // linger. Here 0x08 0x07 is platform 7 and 0x10 0x01 is realm 1, both of which have names.
  ASSERT_TRUE(u.ParseFromString(known));
  EXPECT_EQ(u.platform(), ::sarnet::ZEVRIN);
  EXPECT_EQ(u.data_realm(), ::sarnet::SarnetUniverse::PROD);
}

TEST(MintAndTicketTest, DefaultsReadWithoutPresence) {
  ::ostrel_mint::MintWrapper mint;
  EXPECT_FALSE(mint.has_encoding_format());
  // The default is pinned once by number and once by name, so both renumbering the enumerator and
  // changing the declared default are caught.
  EXPECT_EQ(mint.encoding_format(), 1);
  EXPECT_EQ(mint.encoding_format(), ::ostrel_mint::MintWrapper::HOLLENBY_RSA);
  ::security::mirdane::ServiceTicket ticket;
  EXPECT_FALSE(ticket.has_version());
  EXPECT_EQ(ticket.version(), 3);
  // Reading a default does not set the field, so nothing is written. A reader therefore fills in
  // the default of its own schema, and changing a declared default changes what existing empty
  // messages mean.
  EXPECT_EQ(mint.SerializeAsString(), "");
  EXPECT_EQ(ticket.SerializeAsString(), "");
}

TEST(AnnotationsTest, OptionsStayInTheDescriptors) {
  namespace sc = ::security::credentials;
  const auto* loggable_oa = sc::LoggableOriginalAuthority::descriptor()->file();
  EXPECT_TRUE(loggable_oa->options().GetExtension(
      ::logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(loggable_oa->options().GetExtension(::sembrel::file_vetting_status),
            "latest");
  // The getter gives false both for an unset option and for one set to false; this check accepts
  // either.
  EXPECT_FALSE(
      sc::AuthenticatorProto::descriptor()->file()->options().GetExtension(
          ::logs_proto::file_not_used_for_logging_except_enums));
  // Options belong to the file, so one type per file is enough to reach them. The signature type
  // is an enum, hence its free descriptor function.
  for (const auto* file : {sc::PrincipalProto::descriptor()->file(),
                           sc::AuthenticatorProto::descriptor()->file(),
                           ::ostrel_mint::MintWrapper::descriptor()->file(),
                           ::ostrel_mint::SignatureType_descriptor()->file(),
                           ::sarnet::SarnetUniverse::descriptor()->file()}) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->options().GetExtension(::sembrel::file_vetting_status),
              "latest");
  }

  // The deduced return type drops the reference, so callers get their own copy of the options. The
  // name has to be that of a declared field, as the lookup result is used directly.
  const auto field = [](const google::protobuf::Descriptor* d,
                        const char* name) {
    return d->FindFieldByName(name)->options();
  };
  const auto ldap =
      field(sc::LdapGroupMembershipProto::descriptor(), "ldap_group");
  EXPECT_EQ(ldap.GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_IDENTIFYING_ID);
  EXPECT_TRUE(ldap.GetExtension(::sembrel::qualifier).is_korvane());
  const auto object_id =
      field(sc::ResourceRoleProto::descriptor(), "object_id");
  // The field's own type is the broad ST_VALUE, while the identifying type sits one level down in
  // field_details. Code that looks at semantic_type alone does not see it.
  EXPECT_EQ(object_id.GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_VALUE);
  EXPECT_EQ(object_id.GetExtension(::sembrel::qualifier).related_field(), 1);
  ASSERT_EQ(
      object_id.GetExtension(::sembrel::field_details).semantic_type_size(), 1);
  EXPECT_EQ(object_id.GetExtension(::sembrel::field_details).semantic_type(0),
            ::sembrel::ST_IDENTIFYING_ID);
  EXPECT_EQ(field(sc::ResourceRoleProto::descriptor(), "application_id")
                .GetExtension(::sembrel::qualifier)
                .related_field(),
            2);
  EXPECT_EQ(field(::ostrel_mint::MintWrapper::descriptor(), "remote_host")
                .GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_IP_ADDRESS);
  // A field without an annotation reports the defaults.
  EXPECT_EQ(field(sc::LdapGroupMembershipProto::descriptor(), "member")
                .GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_NOT_SPECIFIED);
}

// The placeholder files re-export what they import publicly: a schema that
// imports only a placeholder resolves the names of the files behind it, and
// nothing that the placeholder's own imports import privately.
TEST(PlaceholderTest, PublicImportsResolveThroughThePlaceholders) {
  struct Case {
    const char* import;
    const char* type;
    bool resolves;
  };
  const Case cases[] = {
      {"logs/proto/security/credentials/loggable_end_user_credentials.proto",
       ".security.credentials.EndUserCredentialsProto", true},
      {"logs/proto/security/credentials/loggable_end_user_credentials.proto",
       ".security.credentials.IAMRequestExtension", true},
      {"logs/proto/security/credentials/loggable_authenticator.proto",
       ".security.credentials.LoggableAuthenticatorProto", true},
      {"logs/proto/security/credentials/loggable_original_authority.proto",
       ".security.credentials.LoggableOriginalAuthority", true},
      {"security/palomet/proto/palomet.proto", ".palomet.Palomet", true},
      // Imported, but not publicly, by the file behind the placeholder.
      {"logs/proto/security/credentials/loggable_original_authority.proto",
       ".security.credentials.OriginalAuthority", false},
      {"logs/proto/security/credentials/loggable_authenticator.proto",
       ".security.credentials.PrincipalProto", false},
  };
  // Numbers the probe files, probe0.proto to probe6.proto for the seven rows.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.import) + " " + c.type);
    // The new pool uses the generated pool as its underlay: imports are found there, while the
    // probe is added to the local pool and vanishes with it.
    google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::generated_pool());
    // A file descriptor in text form with one message M, whose one field f has the type under
    // test. The leading dot in the type name makes it absolute, so package 'probe' plays no part
    // in the lookup.
    const std::string text =
        "name: 'probe" + std::to_string(n++) + ".proto' package: 'probe' " +
        "dependency: '" + c.import + "' message_type { name: 'M' field { " +
        "name: 'f' number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE " +
        "type_name: '" + c.type + "' } }";
    auto built = testing::schemacensus::BuildFileFromText(pool, text);
    // Both imports used by the false rows also appear in a true row, so a false row fails over the
    // type's visibility and not over a missing import.
    EXPECT_EQ(built.ok(), c.resolves);
  }
}

// Scopes extend DataAccessTokenScope only from 1000 up.
TEST(TokenScopeTest, ExtensionsBelow1000CannotBeDeclared) {
  struct Case {
    int number;
    bool builds;
  };
  // The numbers sit on the edges: 999 is just below the range, 1000 is its first number, and
  // 536870911 (2^29 - 1) is the largest field number protobuf permits.
  const Case cases[] = {{999, false}, {1000, true}, {536870911, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // A fresh pool per row is needed because the rows reuse the name scope_probe.proto with
    // different contents, which one pool would reject as a conflict.
    google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::generated_pool());
    const std::string text =
        "name: 'scope_probe.proto' package: 'probe' dependency: "
        "'security/credentials/proto/data_access_token_scope.proto' "
        "extension { name: 'x' number: " +
        std::to_string(c.number) +
        " label: LABEL_OPTIONAL type: TYPE_INT32 extendee: "
        "'.security.credentials.DataAccessTokenScope' }";
    EXPECT_EQ(testing::schemacensus::BuildFileFromText(pool, text).ok(),
              c.builds);
  }
}

}  // namespace
}  // namespace qcm::security::credentials
