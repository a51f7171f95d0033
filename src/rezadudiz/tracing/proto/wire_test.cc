// The tracing schemas on the wire: the record's nested groups, defaults,
// aliased channel names, the source-location oneof, required fields, and
// every message-set member under its type id.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "rezadudiz/tracing/proto/channel_id.pb.h"
#include "rezadudiz/tracing/proto/process_info.pb.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "rezadudiz/tracing/proto/source_location.pb.h"
#include "rezadudiz/tracing/proto/trace_log_entry_metadata.pb.h"
#include "rezadudiz/tracing/proto/traceconfig.pb.h"
#include "rezadudiz/tracing/proto/tracerecord.pb.h"

// Deprecated fields are still on the wire; the tests read them on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::rezadudiz::tracing::proto {
namespace {

namespace rt = ::rezadudiz::tracing;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::TextFormat;
using ::google::protobuf::util::MessageDifferencer;

// Compares with fixed bytes and not just with a round trip: if a field number changed, encoding
// and decoding would still agree with each other.
TEST(TraceRecordWireTest, ChannelAndAnnotationAreNestedGroups) {
  ::TraceRecord record;
  record.set_rpc_id(1);
  record.set_global_id(2);
  auto* channel = record.add_channelentry();
  channel->set_channel_id(rt::channels::ChannelIDValues::RPC_CHANNEL);
  auto* annotation = channel->add_annotationentry();
  annotation->set_timestamp(1.5);
  annotation->set_string_value("x");

  // A tag is the field number times 8 plus the wire type: 9 * 8 + 3 = 0x4b opens the channel
  // group, and type 4 closes it with 0x4c. Fixed-width values are little-endian, so 1.5, which is
  // 3ff8000000000000, ends in f8 3f. The length 39 is passed because the text holds zero bytes,
  // and the constructor would otherwise stop at the first.
  const std::string want(
      "\x09\x01\x00\x00\x00\x00\x00\x00\x00"  // 1: rpc_id, fixed64
      "\x11\x02\x00\x00\x00\x00\x00\x00\x00"  // 2: global_id, fixed64
      "\x4b"                                  // 9: start group
      "\x55\x01\x00\x00\x00"                  //   10: channel_id, fixed32
      "\x5b"                                  //   11: start group
      "\x61\x00\x00\x00\x00\x00\x00\xf8\x3f"  //     12: timestamp 1.5
      "\x6a\x01x"                             //     13: string_value
      "\x5c"                                  //   11: end group
      "\x4c",                                 // 9: end group
      39);
  // Equality also shows that unset fields are not written, even those with a default.
  EXPECT_EQ(record.SerializeAsString(), want);

  ::TraceRecord back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_TRUE(MessageDifferencer::Equals(back, record));
}

TEST(TraceRecordWireTest, UnsetFieldsReadAsTheirDefaults) {
  ::TraceRecord record;
  EXPECT_EQ(record.trace_mask(), 1);
  EXPECT_EQ(record.trace_period(), 1024);
  EXPECT_EQ(record.span_type(), ::TraceRecord::SPAN_UNKNOWN);
  EXPECT_EQ(record.span_id_version(),
            ::TraceRecord::SPAN_ID_VERSION_SAME_FOR_CLIENT_SERVER);
  // Reading a default does not set the field.
  EXPECT_FALSE(record.has_trace_mask());

  EXPECT_EQ(rt::RPCClientRequestInfo().flags(), 1);
  EXPECT_EQ(rt::RPCServerResponseInfo().flags(), 1);

  rt::TraceConfig config;
  // The parse fails if a required field is missing, so the text gives those and leaves
  // log_basename to its default.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "version: 1 base_dir: '/t' max_file_size_mb: 1 max_active_files: 2",
      &config));
  EXPECT_EQ(config.log_basename(), "traces");
}

// In this enum two names can share a number. Parsing accepts either, while printing gives the one
// declared first: RESERVED_MAX goes in as 127 and comes out as COLLECTOR_CHANNEL. Text printed
// from a value may thus differ from the text it was read from.
TEST(ChannelIdTest, AliasesParseAndTheFirstNamePrints) {
  using Values = rt::channels::ChannelIDValues;
  Values::Values v;
  ASSERT_TRUE(Values::Values_Parse("RESERVED_MAX", &v));
  EXPECT_EQ(v, 127);
  EXPECT_EQ(Values::Values_Name(Values::RESERVED_MAX), "COLLECTOR_CHANNEL");
  ASSERT_TRUE(Values::Values_Parse("RESERVED_MIN", &v));
  EXPECT_EQ(Values::Values_Name(v), "TEXT_CHANNEL");
  EXPECT_EQ(Values::LEGACY_CHANNEL, 1 << 30);
}

// Both fields belong to one oneof, so setting either clears the other. An unset hash reads as 0,
// and only has_hash or path_case tells it from a stored zero.
TEST(SourceLocationTest, NameAndHashExcludeEachOther) {
  rt::SourceLocation loc;
  loc.set_name("a.cc");
  loc.set_hash(7);
  EXPECT_FALSE(loc.has_name());
  EXPECT_EQ(loc.path_case(), rt::SourceLocation::kHash);
  loc.set_name("b.cc");
  EXPECT_FALSE(loc.has_hash());
  EXPECT_EQ(loc.hash(), 0u);
  EXPECT_EQ(loc.name(), "b.cc");
}

// A message missing a required field fails to decode.
TEST(RequiredFieldsTest, MissingRequiredFieldFailsToDecode) {
  struct Case {
    const char* type;
    const char* text;  // complete but for one required field
  };
  // The gap sits at different depths: a record without global_id, a ChannelEntry without
  // channel_id, an AnnotationEntry without timestamp. A gap in a nested group fails the whole
  // record. The empty LocalTraceRecord encodes to zero bytes, and these fail to decode too.
  const Case cases[] = {
      {"TraceRecord", "rpc_id: 1"},
      {"TraceRecord", "global_id: 1"},
      {"TraceRecord", "rpc_id: 1 global_id: 2 ChannelEntry { }"},
      {"TraceRecord",
       "rpc_id: 1 global_id: 2 ChannelEntry { channel_id: 1 AnnotationEntry "
       "{ key: 'k' } }"},
      {"TraceRecord",
       "rpc_id: 1 global_id: 2 ChannelEntry { channel_id: 1 AnnotationEntry "
       "{ timestamp: 1 SymbolizedStackFrame { function_name: 'f' } } }"},
      {"rezadudiz.tracing.TraceContextProto", "trace_id: 1 span_id: 2"},
      {"rezadudiz.tracing.ChildSpanLink", "child_trace_id: 1"},
      {"rezadudiz.tracing.ParentSpanLink", "parent_span_id: 1"},
      {"rezadudiz.tracing.TraceLogEntryMetadata", "global_process_id: 1"},
      {"rezadudiz.tracing.TraceConfig",
       "version: 1 base_dir: '/t' max_file_size_mb: 1"},
      {"rezadudiz.tracing.LocalTraceRecord", ""},
      {"rezadudiz.tracing.RPCClientRequestInfo", "size_bytes_app: 1"},
      {"rezadudiz.tracing.RPCStreamingResponseInfo", "size_bytes_wire: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    const auto* d =
        DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(d, nullptr);
    // Builds the message from its type name alone. The factory keeps the prototype; the message
    // from New belongs to the caller.
    std::unique_ptr<Message> m(
        MessageFactory::generated_factory()->GetPrototype(d)->New());
    TextFormat::Parser parser;
    // Without this the text parser would reject the incomplete message, and the decoding would
    // never be tested.
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(c.text, m.get()));
    // SerializeAsString expects a complete message, so the partial form is used to get bytes with
    // the gap in them.
    const std::string bytes = m->SerializePartialAsString();
    std::unique_ptr<Message> back(m->New());
    // ParseFromString checks the required fields after reading; ParsePartialFromString would
    // accept the same bytes.
    EXPECT_FALSE(back->ParseFromString(bytes));
  }
}

// Every message-set member of the tracing schemas: stored into a MessageSet
// under its type id, encoded, and decoded back as the same typed message.
TEST(MessageSetTest, EveryMemberRoundTripsUnderItsTypeId) {
  struct Case {
    int type_id;
    const char* type;
    const char* text;  // a complete message
  };
  // The type id is the extension's field number in MessageSet. The doubled backslashes in
  // server_ip46 reach the text parser as escapes and become the four bytes 127, 0, 0, 1.
  const Case cases[] = {
      {6076542, "TraceRecord",
       "rpc_id: 1 global_id: 2 name: 'span' ChannelEntry { channel_id: 1 "
       "AnnotationEntry { timestamp: 3 int64_value: 4 } }"},
      {444581584, "EncryptedAnnotationPlaceholder",
       "num_cipher_bytes: 5 encrypted_annotation_id: 6"},
      {14610079, "rezadudiz.tracing.LocalTraceRecord",
       "tr { rpc_id: 1 global_id: 2 }"},
      {13616823, "rezadudiz.tracing.ChildSpanLink",
       "child_trace_id: 1 child_span_id: 2 child_trace_system: VESPERA"},
      {13768969, "rezadudiz.tracing.ParentSpanLink",
       "parent_trace_id: 1 parent_span_id: 2 name: 'p'"},
      {6120541, "rezadudiz.tracing.RPCClientRequestInfo",
       "size_bytes_wire: 10 server_ip46: '\\x7f\\0\\0\\1' flags: 12"},
      {6128373, "rezadudiz.tracing.RPCClientResponseInfo",
       "size_bytes_wire: 11 server_info { server_elapsed_time: 0.5 } "
       "rcvd_traffic_class: AF3"},
      {6131050, "rezadudiz.tracing.RPCServerRequestInfo",
       "size_bytes_wire: 12 rcvd_traffic_class: LLQ2 message: 'm'"},
      {6145233, "rezadudiz.tracing.RPCServerResponseInfo",
       "size_bytes_wire: 13 processing_info { server_start_time: 1 }"},
      {6815927, "rezadudiz.tracing.RPCStreamingResponseInfo",
       "size_bytes_app: 1 size_bytes_wire: 2 seqno: 3"},
      {6173117, "rezadudiz.tracing.TraceLogEntryMetadata",
       "timestamp: 1.25 global_process_id: 9"},
      {6295415, "rezadudiz.tracing.ProcessInfo",
       "process_id: 7 hostname: 'h' DravikData { dravik_cell: 'c' }"},
  };
  const auto* pool = DescriptorPool::generated_pool();
  const auto* set_type = ::proto2::bridge::MessageSet::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Searches by extended type and number; the name check below then catches an id that belongs
    // to another message.
    const FieldDescriptor* ext =
        pool->FindExtensionByNumber(set_type, c.type_id);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->message_type()->full_name(), c.type);

    ::proto2::bridge::MessageSet set;
    // The set owns the item, so filling it through this pointer fills the set, and the pointer
    // must not outlive it.
    Message* item = set.GetReflection()->MutableMessage(
        &set, ext, MessageFactory::generated_factory());
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, item));
    const std::string bytes = set.SerializeAsString();

    ::proto2::bridge::MessageSet back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    // GetMessage gives an empty default for an absent extension, so presence is asserted first.
    ASSERT_TRUE(back.GetReflection()->HasField(back, ext));
    const Message& got = back.GetReflection()->GetMessage(back, ext);
    EXPECT_TRUE(MessageDifferencer::Equals(got, *item));
  }
}

// A trace-record entry holds the metadata and the record, and no process
// description, whatever order the items come in.
TEST(MessageSetTest, TraceRecordEntryHoldsMetadataAndRecord) {
  ::proto2::bridge::MessageSet entry;
  // MutableExtension adds the item and marks it present, so the entry holds exactly the two items
  // touched here.
  auto* meta =
      entry.MutableExtension(rt::TraceLogEntryMetadata::message_set_extension);
  meta->set_timestamp(2.5);
  meta->set_global_process_id(11);
  auto* record = entry.MutableExtension(::TraceRecord::message_set_extension);
  record->set_rpc_id(1);
  record->set_global_id(2);

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(entry.SerializeAsString()));
  EXPECT_TRUE(back.HasExtension(::TraceRecord::message_set_extension));
  EXPECT_EQ(back.GetExtension(rt::TraceLogEntryMetadata::message_set_extension)
                .global_process_id(),
            11u);
  EXPECT_FALSE(back.HasExtension(rt::ProcessInfo::message_set_extension));
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::proto
