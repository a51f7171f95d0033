// Schemas and infrastructure packages linked into the tool.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "util/testutil/subprocess.h"

namespace qcm::migrate {
namespace {

using google::protobuf::DescriptorPool;

// The tool links the schemas library whole, as this test does: every schema
// file registers itself, so lookups by name work without any reference to
// the generated code.
TEST(LinkedSchemasTest, HostEnvironmentSchemasFoundByName) {
  // The generated pool is a process-wide singleton holding the descriptors of the .proto files
  // whose generated code is linked into this binary. The pointer is borrowed and must not be
  // deleted. A successful lookup therefore speaks for what this test binary links; the tool
  // process itself is exercised by the tests that run TOOL_PATH.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // File lookups compare the whole registered path, as it was given to the protocol compiler.
  // Moving a .proto to another directory breaks its entry here even if its package and messages
  // stay the same, while the message lookups below do not depend on the path.
  for (const char* file : {
           "storage/sembrel/annotations/proto/sembrel_classification.proto",
           "storage/sembrel/annotations/proto/retention_annotations.proto",
           "storage/sembrel/annotations/proto/semantic_annotations.proto",
           "security/credentials/proto/principal.proto",
           "logs/proto/security/prodid/core/machine_identity.proto",
           "dravik/common/app_class.proto",
           "dravik/dravikletlib/migration.proto",
           "production/machine_locality/proto/machine_locality_public.proto",
           "production/machine_locality/proto/machine_locality_internal.proto",
           "production/machine_locality/wxk/universe.proto",
           "configs/cloud/locale/proto/cloud_universe.proto",
       }) {
    // Every iteration fails at the same source line, so the trace is what puts the missing name in
    // the failure output.
    SCOPED_TRACE(file);
    // A lookup that finds nothing returns null rather than aborting. EXPECT keeps the loop going
    // after a failure, so one run reports all the missing names instead of just the first.
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  // Messages are looked up by full name: package, then any enclosing messages, then the message,
  // without a leading dot. The match is exact and case-sensitive, so a renamed package fails here
  // even when the file is still linked.
  for (const char* message : {
           "security_prodid.KorvaneMachineIdentityProto",
           "security.credentials.PrincipalProto",
           "security.credentials.UserProto",
           "dravik.AppClass",
           "dravik.RestoresInfo",
           "production.machine_locality.LocalityMap",
           "production.machine_locality.wxk.Universes",
           "configs.cloud.universe.CloudUniverses",
           "sembrel.Qualifier",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  // Extensions are fields rather than types, so the message finder would return null for this
  // name; they have a finder of their own.
  EXPECT_NE(pool->FindExtensionByName("sembrel.semantic_type"), nullptr);
}

TEST(LinkedSchemasTest, CredentialSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // The two adjacent literals in the middle of the list have no comma between them, so they join
  // into one name. A comma added there would create two entries, and the first, ending in a dot,
  // could never be found.
  for (const char* message : {
           "security.credentials.AuthenticatorProto",
           "security.credentials.EndUserCredentialsProto",
           "security.credentials.OriginalAuthority",
           "security.credentials.LoggableOriginalAuthority",
           "security.credentials."
           "DummyMessageToSuppressWubricErrorsForEmptyLoggableAuthProtoFile",
           "security.data_access.StandardDatScopeProto",
           "palomet.PalometDescription",
           "sarnet.SarnetUniverse",
           "ostrel_mint.MintWrapper",
           "security.mirdane.ServiceTicket",
           "com.korvane.security.mirdane.rp.SignedVerifiers",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  // An extension declared inside a message takes that message's scope in its name. The
  // OriginalAuthority part says where the extension is declared, not which message it extends, so
  // moving the declaration changes the name to look up.
  EXPECT_NE(pool->FindExtensionByName("security.credentials.OriginalAuthority."
                                      "end_user_creds_original_authority"),
            nullptr);
}

// Messages, enums and an extension are checked through three separate finders, because each finder
// returns null when the name belongs to another kind of symbol. A new name must go into the loop
// that matches its kind.
TEST(LinkedSchemasTest, RpcSecuritySchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // AcctRestrictions has no prefix because a type declared in a file without a package has its
  // bare name as full name. Adding a package to it would make this lookup fail.
  for (const char* message : {
           "security_pelra_l2.SecurityLevelValue",
           "security_pelra_l2.MachineCertDigest",
           "security_pelra_l2.PspTrafficKeyProto",
           "security_pelra_l2.InstanceInfo",
           "security_pelra_l2.PELRA2E2EIntegritySignature",
           "xuniverse.CrossUniverseTokenBundle",
           "tlq.membrane.BoundaryProxyAttestationSignature",
           "AcctRestrictions",
           "security_rpc_restrictions.PermissionUsageReport",
           "server_authz.UnrestrictedClientPolicy",
           "security.context.PolicyEnforcerErrorPayload",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  // Enum types need FindEnumTypeByName; placed in the message list above, these names would come
  // back null although they are linked.
  for (const char* e :
       {"security_pelra_l2.CredentialsType", "security_pelra_l2.UserType",
        "security_pelra_l2.SecurityLevel"}) {
    SCOPED_TRACE(e);
    EXPECT_NE(pool->FindEnumTypeByName(e), nullptr);
  }
  EXPECT_NE(pool->FindExtensionByName("security_pelra_l2.cloud_vm"), nullptr);
}

// Paths and full names are both pinned because neither can be derived from the other: the list has
// a path under dataresidency/, while the enum checked at the end lives under data_residency.
TEST(LinkedSchemasTest, DataGovernanceVocabulariesFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Paths are compared as plain strings, so the hyphens in data-usage.proto and
  // consent-source-type.proto must stay as written. The path split over two literals is a single
  // entry.
  for (const char* file : {
           "privacy/data_governance/attributes/proto/classification.proto",
           "privacy/data_governance/attributes/proto/search.proto",
           "privacy/data_governance/attributes/proto/purpose.proto",
           "privacy/data_governance/attributes/proto/processing_type.proto",
           "privacy/data_governance/attributes/proto/computed_attributes.proto",
           "privacy/ads/user_data_enforcement/data-usage.proto",
           "privacy/ads/user_data_enforcement/consent-source-type.proto",
           "privacy/context/proto/evaluation_result.proto",
           "dataresidency/mapping/cloud/cloud_locations_enum.proto",
           "privacy/compliance_controls/proto/core_platform_service.proto",
           "privacy/compliance_controls/proto/compliance_controls.proto",
           "privacy/compliance_controls/proto/ads_compliance_controls.proto",
           "privacy/compliance_controls/proto/ostrel_compliance_controls.proto",
           "privacy/compliance_controls/proto/"
           "ormisk_visitor_compliance_controls.proto",
           "privacy/compliance_controls/proto/crummet_compliance_controls.proto",
       }) {
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  for (const char* message : {
           "privacy.data_governance.attributes.classification.Category",
           "privacy.data_governance.attributes.ProcessingDefaultsAnnotationsOverlay",
           "privacy.context.PolicyEvaluationResults",
           "compliance_controls.OstrelComplianceControls",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  EXPECT_NE(pool->FindEnumTypeByName(
                "data_residency.mapping.cloud.CloudDataResidencyLocation"),
            nullptr);
}

// Three loops cover messages, enums and extensions in turn. They share no state beyond the pool,
// and a failure in one does not stop the next.
TEST(LinkedSchemasTest, PrivacyContextSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* message : {
           "privacy.context.PrivacyContext",
           "privacy.context.PrivacyContextTraceInfo",
           "privacy.context.PrivacyContextGrpcParts",
           "privacy.context.PrivacyContextTessaloFields",
           "privacy.context.PrivacyContextId",
           "privacy.context.PrivacyAttributesSetter",
           "privacy.context.PrivacyContextDeltaTraceInfo",
           "privacy.context.PolicyBreakglass",
           "privacy.context.PrivacyContextDefaultConfig",
           "privacy.context.PrivacyContextDefaultTraceInfo",
           "dravik.DataProtectionAttributes",
           "tech.label.Label",
           "tech.label.Labels",
           "privacy.data_governance.attributes.DDTContext",
           "ptoken.PRequestContext",
           "ptoken.PToken",
           "ptoken.LogicalPolicy",
           "ptoken.SotMappings",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  for (const char* e : {
           "ptoken.PolicyRolloutEnforcementMode",
           "ptoken.GeoLocationRestriction",
           "privacy.data_governance.attributes.DDTPeerAction",
           "privacy.context.BreakglassSource",
       }) {
    SCOPED_TRACE(e);
    EXPECT_NE(pool->FindEnumTypeByName(e), nullptr);
  }
  // The first three names end in the same identifier, message_set_extension. They stay distinct
  // because each is declared inside a different message, so the enclosing message's name is a
  // required part of the lookup.
  for (const char* ext : {
           "privacy.context.PrivacyContextTraceInfo.message_set_extension",
           "privacy.context.PrivacyContextDeltaTraceInfo.message_set_extension",
           "privacy.context.PrivacyContextDefaultTraceInfo.message_set_extension",
           "ptoken.request_context_enum_priority",
       }) {
    SCOPED_TRACE(ext);
    EXPECT_NE(pool->FindExtensionByName(ext), nullptr);
  }
}

// Flags are not visible through the descriptor pool, so this test starts the real binary and reads
// its output. TOOL_PATH has to be defined by the build for this file to compile.
TEST(LinkedSchemasTest, ToolDeclaresTheMachineIdentityFlags) {
  // The value given to -help is a fragment, not a full flag name: korvane_machine_identity_dir
  // occurs in both the live_ and the staging_ flag, so one run prints the two entries checked
  // below.
  util::testutil::RunResult r =
      util::testutil::Run({TOOL_PATH, "-help=korvane_machine_identity_dir"},
                          {{"KORVANE_STATUS_DIR", ""}});
  // A help request is expected to end with status 2, not 0, and its text is looked for in r.err.
  EXPECT_EQ(r.status, 2);
  // The substring covers the two-space indent, the flag name, the quoted default and the first
  // words of the description. Changing the default directory fails the test; rewording the rest of
  // the description does not.
  EXPECT_THAT(r.err,
              ::testing::HasSubstr(
                  "  -live_korvane_machine_identity_dir="
                  "\"/etc/korvanemachineidentity/live\": The canonical"));
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "  -staging_korvane_machine_identity_dir="
                         "\"/etc/korvanemachineidentity/staging\": The "
                         "canonical"));
}

// Besides the schema lookups, this test runs the tool twice to show that two bad tag flags are
// handled differently: the first ends the process with an error, the second is logged and ignored.
TEST(LinkedSchemasTest, TagContextSchemasAndFlags) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* message : {
           "rpc.TallixContext",
           "stats_tallix.TallixQuendaInfo",
           "stats_tallix.ViewCollection",
           "stats_tallix.BuiltinViewsResponse",
           "stats_tallix.TagSetProto",
           "stats_tallix.ViewDataProto",
           "stats_tallix.TagMetadataCollection",
           "tessalo.Distribution",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }

  // The value cid:1 is a key and a value separated by a colon. The key cid is refused, so the run
  // must end with status 2 and name the offending tag.
  util::testutil::RunResult r = util::testutil::Run(
      {TOOL_PATH, "-tallix_default_tags=cid:1"}, {{"KORVANE_STATUS_DIR", ""}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "-tallix_default_tags: tag cid must not be set"));

  // An unknown layer-local key is not fatal: the tool warns, skips it and still exits with 0.
  // -logtostderr matters because the warning is a log line and the check below reads r.err. The
  // assignment replaces the first run's result, so the checks on that run must come before it.
  r = util::testutil::Run({TOOL_PATH, "-tallix_layer_local_tags=no_such_key",
                           "-logtostderr", "-version"},
                          {{"KORVANE_STATUS_DIR", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "The tag \"no_such_key\" is registered as "
                         "layer-local, but does not have the is_layer_local "
                         "marker set in tags_metadata.textproto. Skipping."));
}

// TraceRecord and EncryptedAnnotationPlaceholder are declared without a package, while the other
// messages share the rezadudiz.tracing prefix, one of them in the deeper channels scope.
TEST(LinkedSchemasTest, TracingSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* message : {
           "TraceRecord",
           "EncryptedAnnotationPlaceholder",
           "rezadudiz.tracing.LocalTraceRecord",
           "rezadudiz.tracing.SourceLocation",
           "rezadudiz.tracing.channels.ChannelIDValues",
           "rezadudiz.tracing.ChildSpanLink",
           "rezadudiz.tracing.ParentSpanLink",
           "rezadudiz.tracing.TraceContextProto",
           "rezadudiz.tracing.RPCTracedRequest",
           "rezadudiz.tracing.RPCClientRequestInfo",
           "rezadudiz.tracing.RPCStreamingResponseInfo",
           "rezadudiz.tracing.TraceLogEntryMetadata",
           "rezadudiz.tracing.TraceConfig",
           "rezadudiz.tracing.BrascotLogEntry",
           "rezadudiz.tracing.ProcessInfo",
           "rezadudiz.tracing.QuendaSamplingConfig",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  EXPECT_NE(pool->FindEnumTypeByName("rezadudiz.tracing.TraceSystem"), nullptr);
}

// Names beginning with RPC_ and names beginning with rpc. are unrelated to the pool. In
// RPC_Request the underscore is part of a bare message name; in rpc.StreamHeader the dot separates
// a scope from the message.
TEST(LinkedSchemasTest, RpcWireHeaderSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file : {
           "boundary_proxy/proto_compare/annotation.proto",
           "net/rpc/stream.proto",
           "net/rpc/tallix-context.proto",
           "net/rpc/loadbalancing-feedback.proto",
           "net/rpc/common/security-level-insufficient.proto",
           "net/rpc/rpc.proto",
           "privacy/context/lib/monitoring_data.proto",
       }) {
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  for (const char* message : {
           "RPC_Request",
           "RPC_Response",
           "RPC_SecurityHeader",
           "RPC_ClientChannelOptions.Option",
           "RPC_LogEntry",
           "RPC_ConnectionFailureStatus",
           "rpc.StreamHeader",
           "rpc.LoadBalancingFeedback",
           "rpc.NeedsBetterSecurityLevel",
           "proto_compare.ComparisonOptions",
           "privacy.context.lib.MonitoringData",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  // RPC_LogEntry.message_set_extension shows that an extension can be scoped by a message that has
  // no package; RPC_LogEntry itself is among the messages checked above.
  for (const char* ext : {
           "RPC_LogEntry.message_set_extension",
           "rpc.LoadBalancingFeedback.message_set_extension",
           "rpc.NeedsBetterSecurityLevel.message_set_extension",
           "proto_compare.file_vetting_status",
       }) {
    SCOPED_TRACE(ext);
    EXPECT_NE(pool->FindExtensionByName(ext), nullptr);
  }
}

// Nested messages are found directly by their dotted path, with no need to fetch the parent first.
TEST(LinkedSchemasTest, BinaryLogSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file :
       {"file/logging/blog.proto", "file/logging/blog_records.proto"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  // The first three entries go one level deeper each time, from BinaryLogEntry to Header to
  // SocketInfo. Moving SocketInfo out of Header would fail only the third entry.
  for (const char* message : {
           "BinaryLogEntry",
           "BinaryLogEntry.Header",
           "BinaryLogEntry.Header.SocketInfo",
           "file.logging.BinaryLogRecords",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
}

TEST(LinkedSchemasTest, NetworkEnvironmentSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file : {
           "net/base/qos.proto",
           "net/base/service_class.proto",
           "production/dependency/rpc/outboundacl/proto/protocols.proto",
       }) {
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  // TrafficClass is an enum and the similarly named TrafficClassValue, checked below, is a
  // message, so the two need different finders.
  for (const char* e :
       {"net_base.qos.TrafficClass", "net_base.nsc.ServiceClass"}) {
    SCOPED_TRACE(e);
    EXPECT_NE(pool->FindEnumTypeByName(e), nullptr);
  }
  EXPECT_NE(pool->FindMessageTypeByName("net_base.qos.TrafficClassValue"),
            nullptr);
}

// The file path and the types are checked separately, so a failure tells a moved or unlinked file
// apart from a renamed type.
TEST(LinkedSchemasTest, FaultInjectionSchemaFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindFileByName("net/rpc/contrib/skarnel2/skarnel2.proto"),
            nullptr);
  for (const char* message :
       {"skarnel2.Rule", "skarnel2.Action", "skarnel2.LookupAllRulesResp"}) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  EXPECT_NE(pool->FindEnumTypeByName("skarnel2.Position"), nullptr);
}

TEST(LinkedSchemasTest, DebugLogAndSettingsSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // RequestExtensionProto and DebugSettingsExtension appear here by name and again below, where
  // they are reached through their extension numbers.
  for (const char* message : {
           "morvish.DataIDType",
           "morvish.core.Label",
           "morvish.core.DataIDConnections",
           "morvish.core.DataID",
           "morvish.DummyMessageForFileDescriptorLookup",
           "morvish.SourceCodeLocation",
           "morvish.RequestExtensionProto",
           "morvish.core.TracerMetadata",
           "morvish.core.LegacyRequestMetadata",
           "morvish.core.DebugSettingsExtension",
           "morvish.core.TraceOwner",
           "morvish.core.RequestMetadata",
           "morvish.core.MorvishEntry",
           "morvish.core.TracerConnection.NoParent",
           "morvish.core.RPCMetadata",
           "korvane.api.ResourceContainerRule",
           "frameworks.debug.settings.proto.Identity",
           "frameworks.debug.settings.proto.AnonymousIdentity",
           "frameworks.debug.settings.proto.DebugSettings",
           "frameworks.debug.settings.proto.DebugSettingsWithMetadata",
           "frameworks.debug.settings.proto.SignedDebugSettings",
           "frameworks.debug.settings.proto.DebugSettingsExtension",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
  for (const char* e : {"morvish.LogSeverity", "morvish.core.TracingState"}) {
    SCOPED_TRACE(e);
    EXPECT_NE(pool->FindEnumTypeByName(e), nullptr);
  }
  // Extension numbers are unique only within the message they extend, so the MessageSet descriptor
  // is needed before any lookup by number. ASSERT ends the test here on null, because the pointer
  // is passed to the lookups that follow.
  const auto* set = pool->FindMessageTypeByName("proto2.bridge.MessageSet");
  ASSERT_NE(set, nullptr);
  // MessageSet items carry the extension number on the wire rather than a name, so renumbering
  // would break existing data while the lookups by name still passed. This check catches that.
  const auto* req = pool->FindExtensionByNumber(set, 122210290);
  // The next line dereferences the result, so a missing extension has to stop the test instead of
  // merely being recorded.
  ASSERT_NE(req, nullptr);
  // Finding the number is not enough, since another extension could hold it. Comparing the payload
  // type's full name ties 122210290 to RequestExtensionProto.
  EXPECT_EQ(req->message_type()->full_name(), "morvish.RequestExtensionProto");
  // The second number gets the same treatment: 157792538 must exist on MessageSet and carry
  // DebugSettingsExtension.
  const auto* settings = pool->FindExtensionByNumber(set, 157792538);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->message_type()->full_name(),
            "frameworks.debug.settings.proto.DebugSettingsExtension");
}

TEST(LinkedSchemasTest, DebugPageSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file : {
           "stats/histogram/proto/legacy_histogram.proto",
           "stats/request/statsrequest.proto",
           "webutil/html/types/proto/html.proto",
       }) {
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
  // Segment is nested inside SpliceableSafeHtmlProto, so finding it also shows that the outer
  // message is linked.
  for (const char* message : {
           "stats.LegacyHistogramState",
           "statsrequest.GetDolmarzResponse",
           "webutil.html.types.SpliceableSafeHtmlProto.Segment",
       }) {
    SCOPED_TRACE(message);
    EXPECT_NE(pool->FindMessageTypeByName(message), nullptr);
  }
}

}  // namespace
}  // namespace qcm::migrate
