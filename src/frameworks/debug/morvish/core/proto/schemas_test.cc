// The debug-log and debug settings schemas as a binary that links every
// schema registers them: census, field tables, one-of groups, enums that
// print by name or number, and the MessageSet extensions by type id.
#include "frameworks/debug/morvish/core/proto/schemas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworks/debug/morvish/core/proto/data_id_type.pb.h"
#include "frameworks/debug/morvish/core/proto/legacy_request_metadata.pb.h"
#include "frameworks/debug/morvish/core/proto/morvish_entry.pb.h"
#include "frameworks/debug/morvish/core/proto/request_extension.pb.h"
#include "frameworks/debug/morvish/core/proto/request_metadata.pb.h"
#include "frameworks/debug/morvish/core/proto/severity.pb.h"
#include "frameworks/debug/morvish/core/proto/tracing_state.pb.h"
#include "frameworks/debug/settings/proto/debug_settings_extension.pb.h"
#include "frameworks/debug/settings/proto/identity.pb.h"
#include "frameworks/debug/settings/proto/schemas.h"
#include "korvane/api/auditing.pb.h"
#include "korvane/api/resource_container.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/protodeps/protodeps.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/schemacensus.h"
#include "testing/schemacensus/wire.h"

namespace qcm::frameworks::debug {
namespace {

using ::qcm::testing::schemacensus::EnumValues;
using ::qcm::testing::schemacensus::FieldRow;
using ::qcm::testing::schemacensus::FieldTable;
using ::qcm::testing::schemacensus::FileCensus;
using ::qcm::testing::schemacensus::TakeCensus;
using ::qcm::testing::schemacensus::Wire;
namespace settings_pb = ::frameworks::debug::settings::proto;

const std::string kM = "frameworks/debug/morvish/core/proto/";
const std::string kS = "frameworks/debug/settings/proto/";

// A row gives the file name, package, syntax and imports, then the numbers of messages, enums and
// extensions, nested ones included. tracing_state.proto, an enum without a message, is therefore
// 0, 1, 0.
TEST(DebugSchemasTest, Census) {
  // This call panics when a listed file is not linked, so getting past it is already a check.
  morvish::core::proto::RegisterMorvishSchemas();
  settings::proto::RegisterDebugSettingsSchemas();
  // Shared by the four rows whose files import the semantic annotations.
  const std::string sem =
      "storage/sembrel/annotations/proto/semantic_annotations.proto";
  const FileCensus want[] = {
      {kM + "data_id_type.proto", "morvish", "proto2", {}, 1, 1, 0},
      {kM + "label.proto", "morvish.core", "proto2", {}, 1, 0, 0},
      {kM + "data_id.proto", "morvish.core", "proto2",
       {kM + "data_id_type.proto", kM + "label.proto"}, 2, 0, 0},
      {kM + "severity.proto", "morvish", "proto2", {}, 1, 1, 0},
      {kM + "source_code_location.proto", "morvish", "proto2", {}, 1, 0, 0},
      {kM + "tracing_state.proto", "morvish.core", "proto2", {}, 0, 1, 0},
      {kM + "request_extension.proto", "morvish", "proto2",
       {"net/proto2/bridge/proto/message_set.proto"}, 1, 1, 1},
      {kM + "tracer_metadata.proto", "morvish.core", "proto2",
       {"java/com/korvane/apps/jspb/jspb.proto"}, 1, 0, 0},
      {kM + "legacy_request_metadata.proto", "morvish.core", "proto2",
       {kM + "tracer_metadata.proto", sem}, 6, 2, 0},
      {kM + "trace_owner.proto", "morvish.core", "proto2", {sem}, 1, 0, 0},
      {kM + "request_metadata.proto", "morvish.core", "proto2",
       {kM + "trace_owner.proto", kM + "tracer_metadata.proto",
        kM + "tracing_state.proto"},
       1, 0, 0},
      {kM + "morvish_entry.proto", "morvish.core", "proto2",
       {kM + "data_id.proto", kM + "label.proto", kM + "severity.proto",
        kM + "source_code_location.proto", kM + "trace_owner.proto",
        kM + "tracer_metadata.proto",
        "security/credentials/proto/principal.proto",
        "util/task/status.proto"},
       10, 3, 0},
      {kS + "identity.proto", "frameworks.debug.settings.proto", "proto2",
       {"java/com/korvane/apps/jspb/jspb.proto", "korvane/api/auditing.proto",
        "korvane/api/resource_container.proto", sem},
       2, 0, 0},
      {kS + "debug_settings.proto", "frameworks.debug.settings.proto",
       "proto2",
       {kS + "identity.proto", "google/protobuf/any.proto",
        "google/protobuf/timestamp.proto", "korvane/api/auditing.proto", sem},
       5, 1, 0},
      {kS + "debug_settings_extension.proto",
       "frameworks.debug.settings.proto", "proto2",
       {kS + "debug_settings.proto",
        "net/proto2/bridge/proto/message_set.proto"},
       1, 0, 1},
  };
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    // A file that cannot be found stops the test, while a row that merely differs is reported and
    // the loop goes on to the next.
    StatusOr<FileCensus> got = TakeCensus(w.name);
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
  // Registration order: every file after its imports.
  std::vector<std::string> order;
  for (const char* f : morvish::core::proto::MorvishSchemaFiles()) {
    order.push_back(f);
  }
  // Only the two ends and the length are compared here. data_id_type has no imports, and
  // morvish_entry comes after all the files of this package that it imports.
  EXPECT_EQ(order.front(), kM + "data_id_type.proto");
  EXPECT_EQ(order.back(), kM + "morvish_entry.proto");
  // Equals the number of rows under kM above, so a new debug-log schema needs a row there and an
  // entry in MorvishSchemaFiles.
  EXPECT_EQ(order.size(), 12u);
}

TEST(DebugSchemasTest, FieldTables) {
  using ::morvish::core::TracerMetadata;
  // Rows are number, name, type and label, in declaration order and not by number: here 6 stands
  // before 4 and 5. The numbers and types fix the wire format, so changing one breaks the reading
  // of data already written.
  EXPECT_EQ(FieldTable(TracerMetadata::descriptor()),
            (std::vector<FieldRow>{{1, "trace_id", "fixed64", "optional"},
                                   {2, "span_id", "fixed64", "optional"},
                                   {3, "start_time_micro", "fixed64", "optional"},
                                   {6, "end_time_micro", "fixed64", "optional"},
                                   {4, "system", "string", "optional"},
                                   {5, "name", "string", "optional"}}));
  // For a one-of member the last column names its group. The two groups are independent, so an
  // owner can hold one id from each.
  EXPECT_EQ(FieldTable(::morvish::core::TraceOwner::descriptor()),
            (std::vector<FieldRow>{
                {1, "ostrel_id", "int64", "oneof user_id"},
                {3, "crummet_id", "uint64", "oneof user_id"},
                {4, "fernhold_id", "int64", "oneof secondary_user_id"},
                {5, "ormisk_visitor_id", "string", "oneof secondary_user_id"},
                {2, "user_consent_token", "bytes", "optional"}}));
  // A map field shows up as a repeated field of a generated entry message, which is why the three
  // maps have types ending in Entry.
  EXPECT_EQ(FieldTable(settings_pb::DebugSettings::descriptor()),
            (std::vector<FieldRow>{
                {1, "identity", "frameworks.debug.settings.proto.Identity",
                 "optional"},
                {2, "settings",
                 "frameworks.debug.settings.proto.DebugSettings.SettingsEntry",
                 "repeated"},
                {4, "overrides",
                 "frameworks.debug.settings.proto.DebugSettings.OverridesEntry",
                 "repeated"},
                {6, "defaults",
                 "frameworks.debug.settings.proto.DebugSettings.DefaultsEntry",
                 "repeated"},
                {3, "category",
                 "frameworks.debug.settings.proto.DebugSettings.Category",
                 "optional"},
                {5, "expiration_ts", "google.protobuf.Timestamp", "optional"},
                {7, "requester_pelra", "string", "optional"}}));
  // Ten fields with a number as high as 11 mean the numbering has a gap; the number of fields does
  // not tell the next free one.
  EXPECT_EQ(FieldTable(settings_pb::Identity::descriptor()).size(), 10u);
  // The fifth column is the default declared in the schema.
  EXPECT_EQ(FieldTable(settings_pb::Identity::descriptor()).back(),
            (FieldRow{11, "is_cloud_service_account", "bool", "optional",
                      "false"}));

  // Enums.
  const auto type_values = EnumValues(::morvish::DataIDType::Type_descriptor());
  ASSERT_EQ(type_values.size(), 15u);
  EXPECT_EQ(type_values[0], (std::pair<std::string, int>{"TYPE_UNSPECIFIED", 0}));
  // The second value declared is numbered 14, and the rest lag one behind their position: index 2
  // is 1 and index 14 is 13. Position and number must not be mixed up.
  EXPECT_EQ(type_values[1].second, 14);
  for (int i = 2; i < 15; ++i) EXPECT_EQ(type_values[i].second, i - 1);
  // Apart from NONE, a larger number means a less severe entry, the reverse of the binary log's
  // severities, where kFatal is the largest. The gaps between numbers are part of the schema.
  EXPECT_EQ(EnumValues(::morvish::LogSeverity_descriptor()),
            (std::vector<std::pair<std::string, int>>{{"NONE", 0},
                                                      {"FATAL", 10},
                                                      {"STATUS", 15},
                                                      {"ERROR", 20},
                                                      {"WARNING", 30},
                                                      {"INFO", 40},
                                                      {"TRACE", 45},
                                                      {"DEBUG", 50}}));
  // Spot checks of enums nested in RPCMetadata, whose constants protobuf also makes reachable
  // through the message class.
  EXPECT_EQ(::morvish::core::RPCMetadata::UNKNOWN_DIRECTION, 0);
  EXPECT_EQ(::morvish::core::RPCMetadata::STRONG_PRIVACY_AND_INTEGRITY, 3);
  EXPECT_EQ(::morvish::core::RPCMetadata::INFER_BIDI_STREAMING, 6);
}

TEST(DebugSchemasTest, FieldOptions) {
  const auto* id = settings_pb::Identity::descriptor();
  const auto* olvq = id->FindFieldByName("olvq_user");
  // Custom options are extensions of the field's options. They can be read by type here because
  // the generated code of the files defining them is linked in.
  EXPECT_EQ(olvq->options().GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_USERNAME);
  EXPECT_TRUE(olvq->options().GetExtension(::sembrel::qualifier).is_korvane());
  EXPECT_EQ(olvq->options()
                .GetExtension(::korvane::api::resource_container)
                .type(),
            "ldap");
  EXPECT_EQ(
      olvq->options().GetExtension(::korvane::api::field_auditing).directive(),
      "AUDIT");
  // Asks HasExtension because GetExtension on an absent option would quietly return a default
  // message, indistinguishable from an empty one.
  EXPECT_FALSE(id->FindFieldByName("is_cloud_service_account")
                   ->options()
                   .HasExtension(::korvane::api::field_auditing));
  // Both the field and its message type carry the mark; protobuf does not derive one from the
  // other.
  EXPECT_TRUE(id->FindFieldByName("anonymous_id")->options().deprecated());
  EXPECT_TRUE(settings_pb::AnonymousIdentity::descriptor()
                  ->options()
                  .deprecated());
  EXPECT_EQ(::morvish::core::TraceOwner::descriptor()
                ->FindFieldByName("fernhold_id")
                ->options()
                .GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_SARPIX_FERNHOLD_ID);
}

TEST(DebugSchemasTest, OneOfGroupsClearOnlyTheirOwnMembers) {
  ::morvish::core::TraceOwner owner;
  // Follows one owner through both groups: ostrel_id and crummet_id displace each other, as do
  // fernhold_id and ormisk_visitor_id, and neither pair touches the other.
  owner.set_ostrel_id(1);
  owner.set_fernhold_id(2);  // other group: ostrel_id stays
  EXPECT_TRUE(owner.has_ostrel_id());
  owner.set_crummet_id(3);
  EXPECT_FALSE(owner.has_ostrel_id());
  // A cleared member reads as its default, so 0 alone does not tell whether an id was set; the
  // has_ call does.
  EXPECT_EQ(owner.ostrel_id(), 0);
  EXPECT_TRUE(owner.has_fernhold_id());
  owner.set_ormisk_visitor_id("v");
  EXPECT_FALSE(owner.has_fernhold_id());
  // Survives the change to ormisk_visitor_id, which belongs to the other group.
  EXPECT_EQ(owner.crummet_id(), 3u);

  settings_pb::Identity id;
  EXPECT_FALSE(id.is_cloud_service_account());
  id.set_ostrel_id(5);
  id.set_opted_in_by_ostrel_id(6);
  id.set_is_cloud_service_account(true);
  // Replaces ostrel_id within the `type` group. opted_in_by_ostrel_id and is_cloud_service_account
  // lie outside that group and keep their values.
  id.set_olvq_user("u");
  EXPECT_FALSE(id.has_ostrel_id());
  EXPECT_EQ(id.type_case(), settings_pb::Identity::kOlvqUser);
  EXPECT_EQ(id.opted_in_by_ostrel_id(), 6);
  EXPECT_TRUE(id.is_cloud_service_account());
}

TEST(DebugSchemasTest, EmptyEntryAndTracingStateNumbers) {
  ::morvish::core::MorvishEntry e;
  e.set_micro_timestamp(9);
  // Only fields that were set are written. Field 2 as a varint has the tag byte 0x10 (2 shifted
  // left by 3, wire type 0), so the whole entry is the two bytes 0x10 0x09.
  EXPECT_EQ(e.SerializeAsString(), Wire().Varint(2, 9).str());
  EXPECT_FALSE(e.has_tracer_metadata());
  // Reading through an unset submessage yields its default instance and does not create the
  // submessage.
  EXPECT_EQ(e.payload().logs_size(), 0);
  EXPECT_EQ(e.owner().ostrel_id(), 0);

  EXPECT_EQ(::morvish::core::TracingState_Name(
                ::morvish::core::TRACING_STATE_DISABLED),
            "TRACING_STATE_DISABLED");
  EXPECT_EQ(::qcm::net::proto2::protodeps::EnumText(
                ::morvish::core::TracingState_descriptor(), 100),
            "TRACING_STATE_DISABLED");
  // A number without a name is printed as digits, whereas the generated TracingState_Name gives an
  // empty string for it.
  EXPECT_EQ(::qcm::net::proto2::protodeps::EnumText(
                ::morvish::core::TracingState_descriptor(), 3),
            "3");
  // A state of 3 is no known value: kept as an unknown field and written
  // back unchanged.
  ::morvish::core::RequestMetadata m;
  ASSERT_TRUE(m.ParseFromString(Wire().Varint(2, 3).str()));
  EXPECT_FALSE(m.has_state());
  EXPECT_EQ(m.SerializeAsString(), Wire().Varint(2, 3).str());
  // Parsing clears the message first, so the unknown 3 kept from the previous parse does not
  // linger beside the new state.
  ASSERT_TRUE(m.ParseFromString(Wire().Varint(2, 100).str()));
  EXPECT_EQ(m.state(), ::morvish::core::TRACING_STATE_DISABLED);

  ::morvish::RequestExtensionProto r;
  // A token whose format was never set reads as this legacy format, so an absent field has a
  // meaning of its own.
  EXPECT_EQ(r.token_format(), ::morvish::RequestExtensionProto::TOKEN_FORMAT_B64_LEGACY);
}

TEST(DebugSchemasTest, MessageSetExtensionsByTypeID) {
  ::proto2::bridge::MessageSet set;
  // A MessageSet keys its members by type id, which is the extension's number, so two unrelated
  // messages can share one set.
  auto* req = set.MutableExtension(
      ::morvish::RequestExtensionProto::message_set_extension);
  req->set_token("tok");
  // Takes a plain integer: the field is not of the enum type, although its values are compared
  // with the enum's constants.
  req->set_token_format(1);
  // `ext` and the pointers taken from it point into `set`, which owns them. They are used again
  // after serialising, so `set` must stay alive and uncleared until the end.
  settings_pb::DebugSettingsExtension* ext = set.MutableExtension(
      settings_pb::DebugSettingsExtension::message_set_extension);
  auto* signed_settings = ext->mutable_signed_settings();
  signed_settings->set_signature("sig");
  (*signed_settings->mutable_settings()->mutable_settings())[1].mutable_value()
      ->set_type_url("t/a");
  (*signed_settings->mutable_settings()->mutable_overrides())[1]
      .mutable_value()
      ->set_type_url("t/b");
  (*signed_settings->mutable_settings()->mutable_defaults())[1]
      .mutable_value()
      ->set_type_url("t/c");
  const std::string bytes = set.SerializeAsString();

  ::proto2::bridge::MessageSet back;
  // The generated extensions are linked in, so parsing recognises both type ids and decodes them
  // instead of keeping them as unknown data.
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.GetExtension(::morvish::RequestExtensionProto::message_set_extension)
                .token(),
            "tok");
  const auto& got =
      back.GetExtension(settings_pb::DebugSettingsExtension::message_set_extension);
  const auto& s = got.signed_settings().settings();
  // All three maps use key 1 with different type URLs, so an entry that landed in the wrong map
  // would be caught.
  EXPECT_EQ(s.settings().at(1).value().type_url(), "t/a");
  EXPECT_EQ(s.overrides().at(1).value().type_url(), "t/b");
  EXPECT_EQ(s.defaults().at(1).value().type_url(), "t/c");
  // This number is the type id on the wire; with another one, sets already written would no longer
  // yield the extension.
  EXPECT_EQ(::morvish::RequestExtensionProto::message_set_extension.number(),
            122210290);

  // The legacy view reads the same payload with the signed settings left
  // encoded.
  ::morvish::core::DebugSettingsExtension legacy;
  // Works because protobuf encodes a bytes field and a submessage alike, as a length followed by
  // content, so the legacy type can take the nested message as raw bytes.
  ASSERT_TRUE(legacy.ParseFromString(ext->SerializeAsString()));
  // Each map holds a single entry, so map ordering cannot make the two encodings differ.
  EXPECT_EQ(legacy.signed_settings(), signed_settings->SerializeAsString());
  // The legacy type carries its id as a plain constant, so it is checked as a number and not
  // through an extension object.
  EXPECT_EQ(::morvish::core::DebugSettingsExtension::MESSAGE_SET_EXTENSION,
            157792538);

  // The text form names the extensions by their message types.
  EXPECT_NE(back.DebugString().find("[morvish.RequestExtensionProto]"),
            std::string::npos)
      << back.DebugString();
}

}  // namespace
}  // namespace qcm::frameworks::debug
