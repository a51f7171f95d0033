/*
 * Checks the raw message from three sides: its own methods, the protobuf runtime's generic calls
 * (parse, serialize, copy, compare, reflect) and the View. Many cases use bytes that are not valid
 * wire format, since these must be stored and returned just like valid ones. The death test covers
 * accessors that end the process, and the last test checks that the type stays out of the
 * generated pool.
 */
#include "net/proto2/protoraw/protoraw.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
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

// Each input goes through parse, serialize and append, and none of these may normalize or reject
// it. A real encoded StatusProto stands beside the odd inputs.
TEST(ProtoRawTest, BytesPassThroughUnchanged) {
  ::util::StatusProto header;
  header.set_code(5);
  header.set_space("generic");
  header.set_message("m");
  const std::string wire = header.SerializeAsString();
  // Also a non-minimal varint (field 1 = 0 in three bytes) and an unpaired
  // end-group tag: kept byte for byte.
  for (const std::string& in : {wire, std::string("\x08\x80\x00", 3),
                                std::string("\xff\x01"), std::string("\x0c")}) {
    SCOPED_TRACE(in.size());
    Message m;
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.Bytes(), in);
    EXPECT_EQ(m.ByteSizeLong(), in.size());
    EXPECT_EQ(m.SerializeAsString(), in);
    // The non-empty start shows that AppendToString adds after existing text instead of replacing
    // it.
    std::string appended = "prefix";
    ASSERT_TRUE(m.AppendToString(&appended));
    EXPECT_EQ(appended, "prefix" + in);
    // A plain parse replaces; a merge parse concatenates.
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.Bytes(), in);
    ASSERT_TRUE(m.MergeFromString(in));
    // Merging adds the second copy behind the first, with no attempt to combine equal fields.
    EXPECT_EQ(m.Bytes(), in + in);
  }
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.String(), "");
  ::util::StatusProto back;
  // The bytes that went through the raw message must still decode as the type that produced them.
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.message(), "m");
}

TEST(ProtoRawTest, StringOfMalformedBytesIsQuoted) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Worked cases: 0xff 0x01 is the tag 255, field 31 with wire type 7, which does not exist. 0x0a
  // 0x05 announces five bytes where two follow. That literal is split after \x05 because a hex
  // escape would otherwise take in the letters "ab". In the last case the valid UTF-8 letter stays
  // readable and just the quote is escaped.
  const Case cases[] = {
      {std::string("\xff\x01"), "\"\\xff\\x01\""},
      {std::string("\x0a\x05"
                   "ab"),
       "\"\\n\\x05ab\""},                              // length past the end
      {std::string("\x0b"), "\"\\v\""},                // group never closed
      {std::string("\x0b\x0c"), ""},                   // closed group
      {std::string("\x00\x01", 2), "\"\\x00\\x01\""},  // field number 0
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
  // A merge appends the source behind the target, so "B" and "A" give "BA"; the copy below
  // replaces and gives "A".
  dst.MergeFrom(src);
  EXPECT_EQ(dst.Bytes(), "BA");
  EXPECT_EQ(src.Bytes(), "A");
  dst.CopyFrom(src);
  EXPECT_EQ(dst.Bytes(), "A");
  // New without an arena hands over a heap object, so the unique_ptr has to own it.
  std::unique_ptr<google::protobuf::Message> fresh(src.New(nullptr));
  fresh->CopyFrom(src);
  // The source is emptied after the copy, so a copy that still pointed at the source's bytes would
  // show up below.
  src.Reset();
  EXPECT_EQ(static_cast<Message*>(fresh.get())->Bytes(),
            "A");  // no shared storage
  dst.SetUnknown("xyz");
  EXPECT_EQ(dst.GetUnknown(), "xyz");
}

// The runtime's generic comparison sees no fields and compares the stored
// bytes, byte for byte (a non-minimal varint differs from the minimal one).
TEST(ProtoRawTest, DifferencerComparesTheStoredBytes) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The two last cases mean the same to a decoder, zero in a longer varint and two fields in
  // another order, yet must compare unequal. Literals with a zero byte carry an explicit length,
  // because a plain literal would end at that byte.
  const Case cases[] = {
      {"", "", true},
      {"\x08\x01", "\x08\x01", true},
      {"\xff\x01", "\xff\x01", true},  // not wire format
      {"\x08\x01", "\x08\x02", false},
      {"", "\x08\x01", false},
      {std::string("\x08\x80\x00", 3), std::string("\x08\x00", 2), false},
      {"\x08\x01\x10\x02", "\x10\x02\x08\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Message(c.a).String() + " vs " + Message(c.b).String());
    Message a(c.a), b(c.b);
    ASSERT_NE(a.GetReflection(), nullptr);
    EXPECT_EQ(google::protobuf::util::MessageDifferencer::Equals(a, b),
              c.equal);
    // Compares the other way round too, since the result must not depend on which side is empty or
    // shorter.
    EXPECT_EQ(google::protobuf::util::MessageDifferencer::Equals(b, a),
              c.equal);
  }
}

// The bytes are the message's unknown fields for the runtime too; changes
// through either side show on the other.
TEST(ProtoRawTest, ReflectionSeesTheBytesAsUnknownFields) {
  Message m(std::string("\xff\x01"));
  const google::protobuf::Reflection* r = m.GetReflection();
  const google::protobuf::UnknownFieldSet& set = r->GetUnknownFields(m);
  // The later lines read field 0, so the test must stop here when the count is wrong.
  ASSERT_EQ(set.field_count(), 1);
  EXPECT_EQ(set.field(0).number(), Message::kRawField);
  EXPECT_EQ(set.field(0).length_delimited(), "\xff\x01");
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  EXPECT_TRUE(fields.empty());
  m.DiscardUnknownFields();
  EXPECT_EQ(m.Bytes(), "");
  // The field itself must be gone, not merely its payload, for an empty message to look like a new
  // one.
  EXPECT_EQ(r->GetUnknownFields(m).field_count(), 0);
  m.SetUnknown("\x08\x01");
  EXPECT_EQ(m.SerializeAsString(), "\x08\x01");
}

// A hundred characters do not fit a string's inline buffer, so the text lies on the heap and a
// move hands over its address. The address is noted before the move and must come back from
// Bytes(); a copy on the way would change it.
TEST(ProtoRawTest, SetUnknownTakesOverTheBufferWithoutCopying) {
  std::string buffer(100, 'x');
  const char* data = buffer.data();
  Message m;
  View v = m.ProtoReflect();
  v.SetUnknown(std::move(buffer));
  EXPECT_EQ(m.Bytes().data(), data);
  EXPECT_EQ(v.GetUnknown(), std::string(100, 'x'));
  EXPECT_EQ(v.Interface(), &m);
}

// The null view must answer each of these calls without touching a message. New fills `owner`,
// which has to outlive the `fresh` view because the view only points at it.
TEST(ProtoRawTest, ViewOfAnAbsentMessage) {
  View absent(nullptr);
  EXPECT_TRUE(absent.IsValid());
  EXPECT_EQ(absent.GetUnknown(), "");
  EXPECT_EQ(absent.Descriptor(), Message::descriptor());
  int visited = 0;
  absent.Range([&](auto&&...) { ++visited; });
  EXPECT_EQ(visited, 0);
  std::unique_ptr<Message> owner;
  View fresh = absent.New(&owner);
  EXPECT_EQ(fresh.Interface(), owner.get());
  EXPECT_EQ(owner->Bytes(), "");
}

// The descriptors come from google.protobuf.Value, which has both fields and a oneof; any type
// would do, since the accessors stop whatever they are given. Each check runs in its own child
// process, so the same view serves them all.
TEST(ProtoRawDeathTest, FieldAndOneofQueriesStop) {
  const google::protobuf::FieldDescriptor* fd =
      google::protobuf::Value::descriptor()->field(0);
  const google::protobuf::OneofDescriptor* od =
      google::protobuf::Value::descriptor()->oneof_decl(0);
  Message m("\x08\x01");
  View v = m.ProtoReflect();
  EXPECT_EXIT(v.Has(fd), ::testing::ExitedWithCode(2),
              "panic: invalid field descriptor\n");
  EXPECT_EXIT(v.Get(fd), ::testing::ExitedWithCode(2),
              "panic: invalid field descriptor\n");
  EXPECT_EXIT(v.Set(fd), ::testing::ExitedWithCode(2),
              "panic: invalid field descriptor\n");
  EXPECT_EXIT(v.Clear(fd), ::testing::ExitedWithCode(2),
              "panic: invalid field descriptor\n");
  EXPECT_EXIT(v.WhichOneof(od), ::testing::ExitedWithCode(2),
              "panic: invalid oneof descriptor\n");
}

TEST(ProtoRawTest, TypeIsNotInTheGlobalRegistry) {
  const google::protobuf::Descriptor* d = Message::descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name(), "Message");
  EXPECT_EQ(d->field_count(), 0);
  // The virtual lookup on an instance and the static accessor must give the same pointer, because
  // the runtime compares descriptors by address.
  EXPECT_EQ(Message().GetDescriptor(), d);
  EXPECT_EQ(
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          d->full_name()),
      nullptr);
}

}  // namespace
}  // namespace qcm::net::proto2::protoraw
