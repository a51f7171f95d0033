// The logging annotation options as a binary that links every schema (like
// the tool) registers them.
#include <gtest/gtest.h>

#include <string>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::logs::proto {
namespace {

using testing::schemacensus::BuildFileFromText;
using testing::schemacensus::FileCensus;
using testing::schemacensus::kDescriptorSchema;
using testing::schemacensus::TakeCensus;

// Compares the linked schema file with a fixed census, so adding or removing a counted declaration
// means updating the numbers here.
TEST(LogsAnnotationsTest, Census) {
  const FileCensus want = {"logs/proto/logs_annotations/logs_annotations.proto",
                           "logs_proto",
                           "proto2",
                           {std::string(kDescriptorSchema)},
                           2,
                           1,
                           14};
  StatusOr<FileCensus> got = TakeCensus(want.name);
  // Stops the test before *got is read when the census could not be taken.
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(::logs_proto::IdentifierType_descriptor()->value_count(), 45);
}

// Same numbers on different option messages keep their own types.
TEST(LogsAnnotationsTest, NumbersSharedAcrossOptionMessages) {
  // The pool of the schemas compiled into this binary; a lookup succeeds only if the annotations
  // file is linked in.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct Row {
    const char* name;
    const char* extendee;
    int number;
    const char* type;
  };
  // Extension numbers need to be unique only within one extended message. So 26652850 is a bool on
  // FieldOptions and a string on MessageOptions, and a lookup by number alone would be ambiguous.
  const Row rows[] = {
      {"logs_proto.id_type", "google.protobuf.FieldOptions", 21713708, "enum"},
      {"logs_proto.msg_id_type", "google.protobuf.MessageOptions", 21713708,
       "enum"},
      {"logs_proto.not_logged_in_drelloc", "google.protobuf.FieldOptions",
       21596320, "bool"},
      {"logs_proto.msg_not_logged_in_drelloc", "google.protobuf.MessageOptions",
       21596320, "bool"},
      {"logs_proto.file_not_used_for_logging_except_enums",
       "google.protobuf.FileOptions", 21596320, "bool"},
      {"logs_proto.is_encrypted", "google.protobuf.FieldOptions", 26652850,
       "bool"},
      {"logs_proto.field_encryption_key_name", "google.protobuf.MessageOptions",
       26652850, "string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto* ext = pool->FindExtensionByName(r.name);
    // Fatal, because the checks below dereference ext; it also ends the loop, leaving later rows
    // unchecked.
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), r.extendee);
    EXPECT_EQ(ext->number(), r.number);
    EXPECT_STREQ(ext->type_name(), r.type);
  }
}

TEST(LogsAnnotationsTest, OptionsReadBackFromDescriptors) {
  // Layered over the generated pool: the files built below can import the linked annotations,
  // while they themselves are added only to this local pool.
  google::protobuf::DescriptorPool pool(
      google::protobuf::DescriptorPool::generated_pool());
  auto set = BuildFileFromText(pool, R"(
    name: "set.proto" syntax: "proto3"
    dependency: "logs/proto/logs_annotations/logs_annotations.proto"
    options { [logs_proto.file_not_used_for_logging_except_enums]: true }
    message_type {
      name: "M"
      field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING
              options { [logs_proto.id_type]: LOGSID_EMAIL } }
      field { name: "b" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
    })");
  ASSERT_TRUE(set.ok()) << set.status().Text();
  // The counterpart with no options and no import, for reading the option where it was never set.
  auto unset = BuildFileFromText(
      pool, R"(name: "unset.proto" message_type { name: "N" })");
  ASSERT_TRUE(unset.ok()) << unset.status().Text();

  EXPECT_TRUE((*set)->options().GetExtension(
      ::logs_proto::file_not_used_for_logging_except_enums));
  // Reading an absent extension is no error: it gives the extension's default, here false.
  EXPECT_FALSE((*unset)->options().GetExtension(
      ::logs_proto::file_not_used_for_logging_except_enums));
  const auto* m = (*set)->FindMessageTypeByName("M");
  EXPECT_EQ(
      m->FindFieldByName("a")->options().GetExtension(::logs_proto::id_type),
      ::logs_proto::LOGSID_EMAIL);
  // Field b sets no options at all, so the enum option falls back to its default, LOGSID_NONE.
  EXPECT_EQ(
      m->FindFieldByName("b")->options().GetExtension(::logs_proto::id_type),
      ::logs_proto::LOGSID_NONE);
}

TEST(LogsAnnotationsTest, MessageDetailsTypeRequiresBothFields) {
  ::logs_proto::MessageDetails d;
  // Only one of the two required fields is set, which leaves the whole message uninitialized
  // although the gap is in a nested element.
  d.add_may_appear_in()->set_source_type("src");
  EXPECT_FALSE(d.IsInitialized());
  // The path names the element by its index and lists just the missing field, not source_type.
  EXPECT_EQ(d.InitializationErrorString(), "may_appear_in[0].log_type");
  // Completes the same element in place; adding a second one would leave element 0 incomplete.
  d.mutable_may_appear_in(0)->set_log_type("log");
  EXPECT_TRUE(d.IsInitialized());
}

}  // namespace
}  // namespace qcm::logs::proto
