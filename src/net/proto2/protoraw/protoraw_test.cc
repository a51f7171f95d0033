#include "net/proto2/protoraw/protoraw.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/task/status.pb.h"

namespace qcm::net::proto2::protoraw {
namespace {

TEST(ProtoRawTest, EmptyMessage) {
  Message m;
  EXPECT_EQ(m.ByteSizeLong(), 0u);
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(m.String(), "");
  EXPECT_TRUE(m.IsInitialized());
}

TEST(ProtoRawTest, BytesPassThroughUnchanged) {
  ::util::StatusProto header;
  header.set_code(5);
  header.set_space("generic");
  header.set_message("m");
  const std::string wire = header.SerializeAsString();
  // Also a non-minimal varint (field 1 = 0 in three bytes) and an unpaired
  // end-group tag: kept byte for byte.
  for (const std::string& in : {wire, std::string("\x08\x80\x00", 3), std::string("\xff\x01"),
                                std::string("\x0c")}) {
    SCOPED_TRACE(in.size());
    Message m;
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.Bytes(), in);
    EXPECT_EQ(m.ByteSizeLong(), in.size());
    EXPECT_EQ(m.SerializeAsString(), in);
    std::string appended = "prefix";
    ASSERT_TRUE(m.AppendToString(&appended));
    EXPECT_EQ(appended, "prefix" + in);
    // A plain parse replaces; a merge parse concatenates.
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.Bytes(), in);
    ASSERT_TRUE(m.MergeFromString(in));
    EXPECT_EQ(m.Bytes(), in + in);
  }
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.String(), "");
  ::util::StatusProto back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.message(), "m");
}

TEST(ProtoRawTest, StringOfMalformedBytesIsQuoted) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {std::string("\xff\x01"), "\"\\xff\\x01\""},
      {std::string("\x0a\x05" "ab"), "\"\\n\\x05ab\""},  // length past the end
      {std::string("\x0b"), "\"\\v\""},                  // group never closed
      {std::string("\x0b\x0c"), ""},                     // closed group
      {std::string("\x00\x01", 2), "\"\\x00\\x01\""},   // field number 0
      {"caf\xc3\xa9\"", "\"caf\xc3\xa9\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Message(c.bytes).String(), c.want);
  }
}

TEST(ProtoRawTest, MergeAndCopy) {
  Message dst("B");
  Message src("A");
  dst.MergeFrom(src);
  EXPECT_EQ(dst.Bytes(), "BA");
  EXPECT_EQ(src.Bytes(), "A");
  dst.CopyFrom(src);
  EXPECT_EQ(dst.Bytes(), "A");
  std::unique_ptr<google::protobuf::Message> fresh(src.New(nullptr));
  fresh->CopyFrom(src);
  src.Reset();
  EXPECT_EQ(static_cast<Message*>(fresh.get())->Bytes(), "A");  // no shared storage
  dst.SetUnknown("xyz");
  EXPECT_EQ(dst.GetUnknown(), "xyz");
}

TEST(ProtoRawTest, TypeIsNotInTheGlobalRegistry) {
  const google::protobuf::Descriptor* d = Message::descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name(), "Message");
  EXPECT_EQ(d->field_count(), 0);
  EXPECT_EQ(Message().GetDescriptor(), d);
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                d->full_name()),
            nullptr);
}

}  // namespace
}  // namespace qcm::net::proto2::protoraw
