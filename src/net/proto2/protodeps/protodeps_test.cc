// Every foundation schema must be found by full name in the generated pool
// of a binary that links the schemas.
#include "net/proto2/protodeps/protodeps.h"

#include <gtest/gtest.h>

#include <string>

namespace qcm::net::proto2::protodeps {
namespace {

TEST(ProtoDepsTest, SchemasFoundByFullName) {
  for (const char* name :
       {"proto2.bridge.MessageSet", "util.StatusProto", "korvane.rpc.Status",
        "devtools.api.buildinfo.BuildInfo", "korvane.api.Auditing", "korvane.api.AuditingRule",
        "korvane.api.Auditing.LabelsEntry", "proto2.Empty"}) {
    SCOPED_TRACE(name);
    StatusOr<const google::protobuf::Descriptor*> d = FindMessageByName(name);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->full_name(), name);
    EXPECT_NE(GlobalTypes()->GetPrototype(*d), nullptr);
  }
  for (const char* name :
       {"util.error.Code", "jspb.JsType", "devtools.api.buildinfo.BuildInfo.BuildClientStatus"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GlobalFiles()->FindEnumTypeByName(name), nullptr);
  }
  for (const char* name :
       {"util.message_set_extension", "korvane.rpc.error_details_ext",
        "devtools.api.buildinfo.BuildInfo.message_set_extension", "jspb.ignore", "jspb.jstype",
        "jspb.use_broken_java_unsigned_serialization_behavior",
        "jspb.allow_broken_java_unsigned_deserialization_behavior", "jspb.message_id",
        "jspb.generate_xid", "jspb.js_namespace", "jspb.generate_legacy_nullable_accessors",
        "korvane.api.field_auditing", "korvane.api.method_auditing"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GlobalFiles()->FindExtensionByName(name), nullptr);
  }
  const auto* ms = GlobalFiles()->FindMessageTypeByName("proto2.bridge.MessageSet");
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 10071)->full_name(),
            "util.message_set_extension");
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 39194249)->full_name(),
            "devtools.api.buildinfo.BuildInfo.message_set_extension");
  EXPECT_EQ(GlobalFiles()->FindExtensionByNumber(ms, 82012934)->full_name(),
            "korvane.rpc.error_details_ext");
  EXPECT_TRUE(FindMessageByName("no.such.Type").status().Is(NotFound()));
}

}  // namespace
}  // namespace qcm::net::proto2::protodeps
