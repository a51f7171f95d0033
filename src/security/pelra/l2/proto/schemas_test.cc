// The RPC security schemas as a binary that links every schema (like the
// tool) registers them: census of every file, registration order, and the
// extensions found by extendee and number.
#include "security/pelra/l2/proto/schemas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "security/credentials/proto/schemas.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::security::pelra::l2::proto {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using testing::schemacensus::FileCensus;
using testing::schemacensus::CensusDifferences;

// Paths of imported schemas that lie outside the list under test; the census rows name them as
// dependencies.
constexpr char kSembrel[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";
constexpr char kMessageSet[] = "net/proto2/bridge/proto/message_set.proto";
constexpr char kPalometCore[] =
    "security/palomet/proto/core/palomet_core.proto";
constexpr char kPalomet[] = "security/palomet/proto/palomet.proto";
constexpr char kPrincipal[] = "security/credentials/proto/principal.proto";
// This and the three prefixes below end in a slash, so that Cat can append a bare file name.
constexpr char kL2[] = "security/pelra/l2/proto/";
constexpr char kXu[] = "security/palomet/xuniverse/proto/";
constexpr char kPolicy[] =
    "security/authorization/server_authorization/public/policy/";
constexpr char kCtx[] = "security/context/proto/";

// Converts the first part to std::string, because two C strings cannot be joined with `+`.
std::string Cat(const char* a, const char* b) { return std::string(a) + b; }

// Compares the linked descriptors with a table that has one row for each file of
// WireSecuritySchemaFiles, in the same order. A row begins with path, package, syntax and imports,
// so an import added to a schema has to be added to its row as well.
TEST(WireSecuritySchemasTest, Census) {
  // Held in a variable because the path is used twice: as a row of its own and as an import of the
  // multi-hop integrity schema. The permission path below is shared in the same way with the
  // usage-reporting row.
  const std::string attestation =
      "tlq/membrane/palomet_attestation/"
      "boundary_proxy_attestation_signature.proto";
  const std::string permission = "security/util/proto/permission.proto";
  const FileCensus want[] = {
      {Cat(kL2, "credstype.proto"), "security_pelra_l2", "proto3", {}, 0, 1, 0},
      {Cat(kL2, "usertype.proto"), "security_pelra_l2", "proto3", {}, 0, 1, 0},
      {Cat(kL2, "securitylevel.proto"),
       "security_pelra_l2",
       "proto2",
       {},
       1,
       1,
       0},
      {Cat(kL2, "identity_types.proto"),
       "security_pelra_l2",
       "proto2",
       {},
       2,
       2,
       0},
      {"security/pelra/l2/internal/lib/psp/psp.proto",
       "security_pelra_l2",
       "proto2",
       {kSembrel},
       1,
       0,
       0},
      {Cat(kL2, "common.proto"),
       "security_pelra_l2",
       "proto2",
       {"dravik/common/app_class.proto", kPalometCore, kSembrel},
       9,
       5,
       6},
      {Cat(kL2, "instance.proto"),
       "security_pelra_l2",
       "proto2",
       {Cat(kL2, "common.proto"), kPalometCore, kSembrel},
       3,
       2,
       3},
      {Cat(kXu, "cross_universe_digest_type.proto"),
       "xuniverse",
       "proto2",
       {},
       0,
       1,
       0},
      {Cat(kXu, "cross_universe_digest.proto"),
       "xuniverse",
       "proto2",
       {Cat(kXu, "cross_universe_digest_type.proto")},
       1,
       0,
       0},
      {Cat(kXu, "cross_universe_token.proto"),
       "xuniverse",
       "proto2",
       {kMessageSet, kPalomet, kSembrel},
       4,
       1,
       1},
      {Cat(kXu, "notarization_metadata.proto"),
       "xuniverse",
       "proto2",
       {"google/protobuf/timestamp.proto"},
       1,
       0,
       0},
      {Cat(kXu, "notarization.proto"),
       "xuniverse",
       "proto2",
       {Cat(kXu, "cross_universe_digest.proto"),
        Cat(kXu, "cross_universe_token.proto"),
        Cat(kXu, "notarization_metadata.proto")},
       2,
       0,
       0},
      {attestation, "tlq.membrane", "proto2", {}, 1, 0, 0},
      {"security/pelra/l2/internal/securewrapper/"
       "pelra2_multihop_integrity.proto",
       "security_pelra_l2",
       "proto3",
       {attestation, Cat(kXu, "notarization.proto")},
       1,
       0,
       0},
      {permission,
       "",
       "proto2",
       {kMessageSet, kPrincipal, kPalomet, kSembrel},
       5,
       2,
       1},
      {"security/rpc_restrictions/restriction_usage_reporting.proto",
       "security_rpc_restrictions",
       "proto2",
       {permission},
       1,
       0,
       0},
      {Cat(kPolicy, "target.proto"),
       "server_authz",
       "proto3",
       {kSembrel},
       1,
       1,
       0},
      {Cat(kPolicy, "client_policy.proto"),
       "server_authz",
       "proto3",
       {"google/protobuf/wrappers.proto", Cat(kPolicy, "target.proto"),
        kPrincipal, kSembrel},
       7,
       0,
       0},
      {Cat(kCtx, "httpsp_denial_resolution.proto"),
       "security.context",
       "proto3",
       {},
       1,
       0,
       0},
      {Cat(kCtx, "security_policy_requirements.proto"),
       "security.context",
       "proto2",
       {"google/protobuf/empty.proto", kMessageSet},
       2,
       0,
       1},
      {Cat(kCtx, "unmet_client_specified_requirements.proto"),
       "security.context",
       "proto2",
       {Cat(kCtx, "security_policy_requirements.proto")},
       1,
       0,
       0},
      {Cat(kCtx, "error_payload.proto"),
       "security.context",
       "proto2",
       {kMessageSet, Cat(kCtx, "httpsp_denial_resolution.proto"),
        Cat(kCtx, "unmet_client_specified_requirements.proto")},
       2,
       1,
       2},
  };
  // An empty result means that the table and the schemas agree. Matching on the collection, and
  // not on a bare boolean, lets a failure print the differences.
  EXPECT_THAT(CensusDifferences(WireSecuritySchemaFiles(), want),
              ::testing::IsEmpty());
}

// Every import of a file is registered before it: by this package, earlier
// in its list, or by the credential schemas, or it is a foundation or
// runtime schema outside both lists.
TEST(WireSecuritySchemasTest, EachFileRegistersAfterItsImports) {
  // Repeats are cheap: if registration has already run in this process, the once flag skips it.
  RegisterWireSecuritySchemas();
  // The two iterators come from separate calls. They form a valid range only because both spans
  // view the same static array.
  std::vector<std::string> ours(WireSecuritySchemaFiles().begin(),
                                WireSecuritySchemaFiles().end());
  const auto creds =
      ::qcm::security::credentials::proto::CredentialSchemaFiles();
  // Looks at direct imports only. Indirect ones need no search of their own when they pass through
  // a listed file, since that file gets its own turn in this loop.
  for (size_t i = 0; i < ours.size(); ++i) {
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(ours[i]);
    // Fatal, because the loop below reads through the pointer.
    ASSERT_NE(f, nullptr) << ours[i];
    for (int k = 0; k < f->dependency_count(); ++k) {
      const std::string dep = f->dependency(k)->name();
      SCOPED_TRACE(ours[i] + " imports " + dep);
      // The position found here is compared with the importer's own. For example, instance.proto
      // is entry 6 and imports common.proto, entry 5, so the check is 5 < 6. A file placed before
      // its import would fail it.
      auto at = std::find(ours.begin(), ours.end(), dep);
      if (at != ours.end()) {
        // The iterator difference is signed and the index is not, so the cast keeps the comparison
        // between signed values.
        EXPECT_LT(at - ours.begin(), static_cast<ptrdiff_t>(i));
      } else if (dep.starts_with("security/")) {
        // An import under security/ that is absent from this list must be a credential schema, as
        // principal.proto is for permission.proto. Imports under other roots, such as
        // google/protobuf/timestamp.proto, match neither branch and are not checked.
        EXPECT_NE(std::find(creds.begin(), creds.end(), dep), creds.end());
      }
    }
  }
}

// Field numbers in declaration order, for messages whose declaration order
// differs from the numbers' or whose labels, deprecation and laziness are
// part of the schema.
TEST(WireSecuritySchemasTest, FieldsInDeclarationOrderWithTheirLabels) {
  // The suffix letters are compared as plain text, so a row must write them in the order the loop
  // appends them: r, then d, then l.
  struct Case {
    const char* message;
    // number, followed by 'r' for repeated, 'd' for deprecated, 'l' for lazy
    std::vector<std::string> fields;
  };
  // In the DestinationPermission row, "8r" in second place means that repeated field 8 is declared
  // right after field 1, and "5rd" is field 5, repeated and deprecated.
  const Case cases[] = {
      {"security_pelra_l2.CloudVMInfo",
       {"1", "5", "2", "6", "7", "3", "8r", "4", "9"}},
      {"DestinationPermission",
       {"1", "8r", "7r", "2", "3", "4r", "5rd", "6", "9"}},
      {"AcctDstRestriction", {"1", "2", "3", "4r", "5r", "8r", "9r", "7"}},
      {"AcctRestrictions", {"1rd", "2d", "3l"}},
      {"security_pelra_l2.KeelWayVmNetworkEndpoints.NetworkEndpoint",
       {"1", "2", "3r", "4", "5r"}},
      {"xuniverse.CrossUniverseTokenBundle", {"2r"}},
      {"server_authz.UserConstraint", {"1r", "3r"}},
      {"security_pelra_l2.PELRA2E2EIntegritySignature", {"1", "2"}},
  };
  // Besides the labels, the loop checks presence. A repeated field has none, a singular proto2
  // field has it, and a singular proto3 field is expected to have it only when it holds a message.
  // A proto3 scalar declared optional or placed in a oneof would have presence too, so adding one
  // to a message in this table would fail the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto* d =
        DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> got;
    // Indexing with field(i) follows the order of declaration in the schema file, not the field
    // numbers. That is what makes the order in the table testable.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string field = std::to_string(f->number());
      if (f->is_repeated()) field += "r";
      if (f->options().deprecated()) field += "d";
      if (f->options().lazy()) field += "l";
      got.push_back(field);
      // Message fields keep presence in proto3 files too.
      EXPECT_EQ(f->has_presence(),
                !f->is_repeated() &&
                    (f->file()->syntax() ==
                         google::protobuf::FileDescriptor::SYNTAX_PROTO2 ||
                     f->message_type() != nullptr))
          << f->name();
    }
    // Compares whole lists, so an added, removed or moved field fails just as a changed label
    // does.
    EXPECT_EQ(got, c.fields);
  }
}

// Reads annotations back from the built descriptors, at file level first and then on single
// fields. The included semantic_annotations.pb.h supplies the typed extension identifiers that
// GetExtension takes.
TEST(WireSecuritySchemasTest, DataPolicyAnnotations) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file :
       {"security/pelra/l2/internal/lib/psp/psp.proto",
        "security/util/proto/permission.proto",
        "security/authorization/server_authorization/public/policy/"
        "target.proto",
        "security/authorization/server_authorization/public/policy/"
        "client_policy.proto"}) {
    SCOPED_TRACE(file);
    const auto* f = pool->FindFileByName(file);
    ASSERT_NE(f, nullptr);
    // An option missing from the schema is no error here: GetExtension then returns the default of
    // the extension, and it is that value which is compared.
    EXPECT_EQ(f->options().GetExtension(::sembrel::file_vetting_status),
              "latest");
  }
  struct Case {
    const char* field;
    ::sembrel::SemanticType want;
  };
  // Fields are given by full name, with nested messages spelled out. Where a name is split over
  // two literals, the first ends in the dot that joins them.
  const Case cases[] = {
      {"security_pelra_l2.KeelWayVmNetworkEndpoints.NetworkEndpoint."
       "network_project_number",
       ::sembrel::ST_KORVANE_RELATIONSHIP_ID},
      {"security_pelra_l2.KeelWayVmNetworkEndpoints.NetworkEndpoint.vm_ipv6",
       ::sembrel::ST_IP_ADDRESS},
      {"security_pelra_l2.KeelWayVmNetworkEndpoints.NetworkEndpoint.vm_ip",
       ::sembrel::ST_IP_ADDRESS},
      {"security_pelra_l2.KeelWayVmNetworkEndpoints.NetworkEndpoint."
       "vm_ip_alias",
       ::sembrel::ST_IP_ADDRESS},
      {"security_pelra_l2.CloudVMInfo.instance_number",
       ::sembrel::ST_KORVANE_RELATIONSHIP_ID},
      {"xuniverse.UnsignedCrossUniverseToken.unsigned_dat",
       ::sembrel::ST_NOT_REQUIRED},
      {"xuniverse.CrossUniverseToken.notarization",
       ::sembrel::ST_ACCOUNT_CREDENTIAL},
      {"server_authz.Target.target", ::sembrel::ST_NETWORK_ENDPOINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f = pool->FindFieldByName(c.field);
    // Fatal, since the options are read through the pointer. A renamed field therefore ends the
    // test here and leaves the later rows unchecked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->options().GetExtension(::sembrel::semantic_type), c.want);
  }
}

// No code names these extensions; the registry must find each one from its
// extendee and number, declared where the schema says.
TEST(WireSecuritySchemasTest, ExtensionsFoundByExtendeeAndNumber) {
  // `full_name` and `scope` are separate because an extension declared inside a message takes that
  // message's name as its prefix, while one at file level takes only the package.
  struct Case {
    const char* extendee;
    int number;
    const char* full_name;
    const char* scope;  // the declaring message, or "" for the package
    const char* type;
  };
  // Number 1004 is declared inside RpcWireProtocol, so its name and its scope both carry that
  // message; 1006 is declared at file level, so its scope is "". The message type alone does not
  // identify an extension: KeelWayVmNetworkEndpoints is the type of 1006 on AuthenticatedOptions
  // and also of 102 on InstanceInfo.
  const Case cases[] = {
      {"security_pelra_l2.AuthenticatedOptions", 1004,
       "security_pelra_l2.RpcWireProtocol.rpc_wire_protocol",
       "security_pelra_l2.RpcWireProtocol",
       "security_pelra_l2.RpcWireProtocol"},
      {"security_pelra_l2.AuthenticatedOptions", 1006,
       "security_pelra_l2.keel_way_vm_network_endpoints", "",
       "security_pelra_l2.KeelWayVmNetworkEndpoints"},
      {"security_pelra_l2.AuthenticatedOptions", 1007,
       "security_pelra_l2.Hesk2MessageHash.hesk2_message_hash",
       "security_pelra_l2.Hesk2MessageHash",
       "security_pelra_l2.Hesk2MessageHash"},
      {"security_pelra_l2.AuthenticatedOptions", 1010,
       "security_pelra_l2.SealFrameSize.seal_frame_size",
       "security_pelra_l2.SealFrameSize", "security_pelra_l2.SealFrameSize"},
      {"security_pelra_l2.AuthenticatedOptions", 1011,
       "security_pelra_l2.InstanceIdentityRestrictionPalomet."
       "instance_identity_palomet",
       "security_pelra_l2.InstanceIdentityRestrictionPalomet",
       "security_pelra_l2.InstanceIdentityRestrictionPalomet"},
      {"security_pelra_l2.AuthenticatedOptions", 1012,
       "security_pelra_l2.UnauthenticatedDravikRuntimeAttributes."
       "unauthenticated_dravik_runtime_attributes",
       "security_pelra_l2.UnauthenticatedDravikRuntimeAttributes",
       "security_pelra_l2.UnauthenticatedDravikRuntimeAttributes"},
      {"security_pelra_l2.InstanceInfo", 101, "security_pelra_l2.cloud_vm", "",
       "security_pelra_l2.CloudVMInfo"},
      {"security_pelra_l2.InstanceInfo", 102,
       "security_pelra_l2.self_asserted_keel_way_vm_network_endpoints", "",
       "security_pelra_l2.KeelWayVmNetworkEndpoints"},
      {"security_pelra_l2.InstanceInfo", 103,
       "security_pelra_l2.instance_identity_restriction_palomet", "",
       "palomet.Palomet"},
      {"proto2.bridge.MessageSet", 525001442,
       "xuniverse.CrossUniverseTokenBundle.message_set_extension",
       "xuniverse.CrossUniverseTokenBundle",
       "xuniverse.CrossUniverseTokenBundle"},
      {"proto2.bridge.MessageSet", 43674265,
       "AcctRestrictions.message_set_extension", "AcctRestrictions",
       "AcctRestrictions"},
      {"proto2.bridge.MessageSet", 525000824,
       "security.context.SecurityPolicyRequirements.message_set_extension",
       "security.context.SecurityPolicyRequirements",
       "security.context.SecurityPolicyRequirements"},
      {"proto2.bridge.MessageSet", 330835938,
       "security.context.PolicyEnforcerErrorPayload.message_set_extension",
       "security.context.PolicyEnforcerErrorPayload",
       "security.context.PolicyEnforcerErrorPayload"},
      {"proto2.bridge.MessageSet", 518123380,
       "security.context.PolicyEnforcerCreationErrorPayload."
       "message_set_extension",
       "security.context.PolicyEnforcerCreationErrorPayload",
       "security.context.PolicyEnforcerCreationErrorPayload"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    // The number lookup needs the descriptor of the extendee and not its name, because extension
    // numbers are unique only within one extendee.
    const auto* extendee = pool->FindMessageTypeByName(c.extendee);
    ASSERT_NE(extendee, nullptr);
    const FieldDescriptor* ext =
        pool->FindExtensionByNumber(extendee, c.number);
    // Fatal, because each check below reads through the pointer. A null result means that no
    // linked schema extends this message with this number.
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), c.full_name);
    // A file-level extension has a null scope, which is mapped to "" to match the table. Both arms
    // are made std::string so that the conditional has one type.
    EXPECT_EQ(ext->extension_scope() == nullptr
                  ? std::string()
                  : std::string(ext->extension_scope()->full_name()),
              c.scope);
    EXPECT_FALSE(ext->is_repeated());
    // Fatal, because message_type() is null for a field that does not hold a message, and the next
    // line dereferences it.
    ASSERT_EQ(ext->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(ext->message_type()->full_name(), c.type);
  }
  // 1005, 1008 and 1009 are not ours to declare.
  const auto* options =
      pool->FindMessageTypeByName("security_pelra_l2.AuthenticatedOptions");
  // These are the gaps in the run from 1004 to 1012 covered by the table. The descriptor needs no
  // null check of its own: rows with the same extendee have asserted it in the loop above, and a
  // failure there would have ended the test.
  for (int n : {1005, 1008, 1009}) {
    // The lookup covers every schema linked into the binary, so a declaration of one of these
    // numbers in any linked file would fail here, with the number printed.
    EXPECT_EQ(pool->FindExtensionByNumber(options, n), nullptr) << n;
  }
}

}  // namespace
}  // namespace qcm::security::pelra::l2::proto
