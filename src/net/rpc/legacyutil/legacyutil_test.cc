/*
 * Builds four small message types at run time and runs a table of descriptor triples through
 * GetStreamType, reaching each of its return statements at least once.
 */
#include "net/rpc/legacyutil/legacyutil.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace qcm::net::rpc::legacyutil {
namespace {

namespace pb = ::google::protobuf;

TEST(GetStreamType, Table) {
  // A, B and C have the same single field, so only descriptor identity tells them apart; E has no
  // fields and drives the empty-result branches.
  pb::FileDescriptorProto file;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(name: "legacy_test.proto"
           package: "t"
           message_type {
             name: "A"
             field {
               name: "x"
               number: 1
               type: TYPE_INT32
               label: LABEL_OPTIONAL
             }
           }
           message_type {
             name: "B"
             field {
               name: "x"
               number: 1
               type: TYPE_INT32
               label: LABEL_OPTIONAL
             }
           }
           message_type {
             name: "C"
             field {
               name: "x"
               number: 1
               type: TYPE_INT32
               label: LABEL_OPTIONAL
             }
           }
           message_type { name: "E" })pb",
      &file));
  // The pool owns the descriptors it builds, so it must outlive the pointers held in the rows.
  pb::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const pb::Descriptor* a = pool.FindMessageTypeByName("t.A");
  const pb::Descriptor* b = pool.FindMessageTypeByName("t.B");
  const pb::Descriptor* c = pool.FindMessageTypeByName("t.C");
  const pb::Descriptor* e = pool.FindMessageTypeByName("t.E");

  // The first row passes equal stream and result types, yet wants 5, because the missing
  // mixed-result type is tested first. With a, e, a the stream differs from the result but matches
  // the mixed type, so the empty result decides and gives 2; b in place of e gives 5.
  struct Row {
    const char* name;
    const pb::Descriptor* stream;
    const pb::Descriptor* result;
    const pb::Descriptor* mixed;
    StreamType want;
  } rows[] = {
      {"no mixed-result type", a, a, nullptr, 5},
      {"no result type", a, nullptr, b, 0},
      {"no stream, result is mixed", nullptr, a, a, 3},
      {"no stream, empty result", nullptr, e, a, 2},
      {"no stream, fields in result", nullptr, a, b, 5},
      {"all three equal", a, a, a, 3},
      {"stream is result", a, a, b, 3},
      {"stream differs from mixed", a, b, c, 4},
      {"stream is mixed, empty result", a, e, a, 2},
      {"stream is mixed, fields in result", a, b, a, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(GetStreamType(r.stream, r.result, r.mixed), r.want);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::legacyutil
