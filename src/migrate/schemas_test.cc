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
  const DescriptorPool* pool = DescriptorPool::generated_pool();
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
    SCOPED_TRACE(file);
    EXPECT_NE(pool->FindFileByName(file), nullptr);
  }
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
  EXPECT_NE(pool->FindExtensionByName("sembrel.semantic_type"), nullptr);
}

TEST(LinkedSchemasTest, CredentialSchemasFoundByName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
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
  EXPECT_NE(pool->FindExtensionByName("security.credentials.OriginalAuthority."
                                      "end_user_creds_original_authority"),
            nullptr);
}

TEST(LinkedSchemasTest, ToolDeclaresTheMachineIdentityFlags) {
  util::testutil::RunResult r =
      util::testutil::Run({TOOL_PATH, "-help=korvane_machine_identity_dir"},
                          {{"KORVANE_STATUS_DIR", ""}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err,
              ::testing::HasSubstr(
                  "  -live_korvane_machine_identity_dir="
                  "\"/etc/korvanemachineidentity/live\": The canonical"));
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "  -staging_korvane_machine_identity_dir="
                         "\"/etc/korvanemachineidentity/staging\": The "
                         "canonical"));
}

}  // namespace
}  // namespace qcm::migrate
