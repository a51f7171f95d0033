// Every foundation schema must be found by full name in the generated pool
// of a binary that links the schemas.
#include "net/proto2/protodeps/protodeps.h"

#include <gtest/gtest.h>

#include <string>

#include "security/authorization/server_authorization/public/policy/target.pb.h"
#include "security/pelra/l2/proto/credstype.pb.h"
#include "security/pelra/l2/proto/securitylevel.pb.h"
#include "security/util/proto/permission.pb.h"

namespace qcm::net::proto2::protodeps {
namespace {

// Messages go through FindMessageByName, while enums and extensions are looked up in the pool
// itself by full name. A schema that is not linked into the test shows up as a failed lookup, and
// the trace tells which name it was.
TEST(ProtoDepsTest, SchemasFoundByFullName) {
  for (const char* name :
       {"proto2.bridge.MessageSet", "util.StatusProto", "korvane.rpc.Status",
        "devtools.api.buildinfo.BuildInfo", "korvane.api.Auditing",
        "korvane.api.AuditingRule", "korvane.api.Auditing.LabelsEntry",
        "proto2.Empty"}) {
    SCOPED_TRACE(name);
    StatusOr<const google::protobuf::Descriptor*> d = FindMessageByName(name);
    // Stops the test on a failed lookup, because the next lines dereference the result.
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->full_name(), name);
    // The generated factory returns a prototype just for descriptors of the generated pool, so
    // this also ties the descriptor to its linked C++ class.
    EXPECT_NE(GlobalTypes()->GetPrototype(*d), nullptr);
  }
  for (const char* name :
       {"util.error.Code", "jspb.JsType",
        "devtools.api.buildinfo.BuildInfo.BuildClientStatus"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GlobalFiles()->FindEnumTypeByName(name), nullptr);
  }
  // An extension declared inside a message carries that message in its full name, as
  // BuildInfo.message_set_extension does.
  for (const char* name :
       {"util.message_set_extension", "korvane.rpc.error_details_ext",
        "devtools.api.buildinfo.BuildInfo.message_set_extension", "jspb.ignore",
        "jspb.jstype", "jspb.use_broken_java_unsigned_serialization_behavior",
        "jspb.allow_broken_java_unsigned_deserialization_behavior",
        "jspb.message_id", "jspb.generate_xid", "jspb.js_namespace",
        "jspb.generate_legacy_nullable_accessors", "korvane.api.field_auditing",
        "korvane.api.method_auditing"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GlobalFiles()->FindExtensionByName(name), nullptr);
  }
  const auto* ms =
      GlobalFiles()->FindMessageTypeByName("proto2.bridge.MessageSet");
  // Extension numbers are unique only within one extended message, so these lookups need `ms` as
  // well as the number.
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 10071)->full_name(),
            "util.message_set_extension");
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 39194249)->full_name(),
            "devtools.api.buildinfo.BuildInfo.message_set_extension");
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 82012934)->full_name(),
            "korvane.rpc.error_details_ext");
  // An unknown name must come back as an error that matches NotFound(), not as an ok result
  // holding a null descriptor.
  EXPECT_TRUE(FindMessageByName("no.such.Type").status().Is(NotFound()));
}

TEST(ProtoDepsTest, EnumTextIsTheNameOrTheDecimalNumber) {
  struct Case {
    std::string got;
    const char* want;
  };
  // The casts make values that the enumerations do not name: 7 must print as "7", and -1 must keep
  // its sign.
  const Case cases[] = {
      {EnumText(::security_pelra_l2::CREDS_TYPE_EMERGENCY),
       "CREDS_TYPE_EMERGENCY"},
      {EnumText(static_cast<::security_pelra_l2::CredentialsType>(7)), "7"},
      {EnumText(::security_pelra_l2::SECURITY_NONE), "SECURITY_NONE"},
      {EnumText(static_cast<::security_pelra_l2::SecurityLevel>(-1)), "-1"},
      // A reserved number and a number below the first value.
      {EnumText(static_cast<::server_authz::TargetType>(15)), "15"},
      {EnumText(static_cast<::DestinationPermission::DestinationType>(0)), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // The generated lookup that EnumText stands in for.
  EXPECT_EQ(::security_pelra_l2::CredentialsType_Name(7), "");
}

TEST(ProtoDepsDeathTest, MustBuildFilesPanicsNamingTheMissingFile) {
  static constexpr const char* kFiles[] = {
      "net/proto2/bridge/proto/message_set.proto", "no/such/schema.proto",
      "util/task/status.proto"};
  // With the first entry alone the call must return normally, here in the test process itself.
  MustBuildFiles("test", std::span(kFiles).first(1));
  // EXPECT_EXIT runs the call in a child process and matches its error output, so the panic does
  // not end the test run. The text must name the second entry, the first one that cannot be found.
  EXPECT_EXIT(MustBuildFiles("owner/pkg", kFiles), ::testing::ExitedWithCode(2),
              "owner/pkg: schema not linked: no/such/schema.proto");
}

}  // namespace
}  // namespace qcm::net::proto2::protodeps
