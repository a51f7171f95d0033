// The policy evaluation counters as a binary that links every schema (like
// the tool) registers them: census, presence, unknown fields and the trip
// through a MessageSet.
#include <gtest/gtest.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/evaluation_result.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"
#include "testing/schemacensus/wire.h"

namespace qcm::privacy::context {
namespace {

using ::privacy::context::PolicyEvaluationResults;
using testing::schemacensus::FileCensus;
using testing::schemacensus::TakeCensus;
using testing::schemacensus::Wire;

TEST(EvaluationResultTest, Census) {
  const FileCensus want = {
      "privacy/context/proto/evaluation_result.proto",
      "privacy.context",
      "proto2",
      {"net/proto2/bridge/proto/message_set.proto",
       "storage/sembrel/annotations/proto/semantic_annotations.proto"},
      1,
      0,
      1};
  StatusOr<FileCensus> got = TakeCensus(want.name);
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got, want);

  const auto* d = PolicyEvaluationResults::descriptor();
  EXPECT_EQ(d->file()->options().GetExtension(::sembrel::file_vetting_status),
            "latest");
  const int numbers[] = {1, 2, 5, 3, 4, 6};
  ASSERT_EQ(d->field_count(), 6);
  for (int i = 0; i < d->field_count(); ++i) {
    SCOPED_TRACE(d->field(i)->name());
    EXPECT_EQ(d->field(i)->number(), numbers[i]);
    EXPECT_TRUE(d->field(i)->has_presence());
    EXPECT_EQ(d->field(i)->options().GetExtension(::sembrel::semantic_type),
              ::sembrel::ST_NOT_REQUIRED);
  }
  ASSERT_EQ(d->extension_count(), 1);
  EXPECT_EQ(d->extension(0)->name(), "message_set_extension");
  EXPECT_EQ(d->extension(0)->number(), 525001346);
  EXPECT_EQ(d->extension(0)->containing_type()->full_name(),
            "proto2.bridge.MessageSet");
}

// A zero counter that was set is present and goes on the wire.
TEST(EvaluationResultTest, ZeroCounterIsPresent) {
  PolicyEvaluationResults r;
  r.set_dma52_return_row_denied_count(0);
  EXPECT_TRUE(r.has_dma52_return_row_denied_count());
  EXPECT_FALSE(r.has_dma52_return_row_allowed_count());
  EXPECT_EQ(r.SerializeAsString(), Wire().Varint(2, 0).str());
}

// Counters a newer writer adds are kept byte for byte.
TEST(EvaluationResultTest, UnknownFieldsKeptByteForByte) {
  std::string bytes =
      Wire().Varint(1, 3).Varint(9, 12).Bytes(20, "x").Varint(4, 1).str();
  PolicyEvaluationResults r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.dma52_return_row_allowed_count(), 3);
  EXPECT_EQ(r.dma52_return_dataset_denied_count(), 1);
  EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 2);
  // Known fields are written in number order, then the unknown ones.
  EXPECT_EQ(
      r.SerializeAsString(),
      Wire().Varint(1, 3).Varint(4, 1).Varint(9, 12).Bytes(20, "x").str());
}

TEST(EvaluationResultTest, TravelsInMessageSet) {
  ::proto2::bridge::MessageSet set;
  auto* r =
      set.MutableExtension(PolicyEvaluationResults::message_set_extension);
  r->set_dma52_return_row_allowed_count(5);
  r->set_dma52_return_dataset_failed_precondition_count(-1);
  std::string bytes = set.SerializeAsString();

  // A MessageSet item: group 1 holding type id 2 and message 3.
  std::string body = r->SerializeAsString();
  EXPECT_EQ(bytes,
            Wire().Group(1, Wire().Varint(2, 525001346).Bytes(3, body)).str());

  ::proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_TRUE(
      back.HasExtension(PolicyEvaluationResults::message_set_extension));
  const auto& got =
      back.GetExtension(PolicyEvaluationResults::message_set_extension);
  EXPECT_EQ(got.dma52_return_row_allowed_count(), 5);
  EXPECT_EQ(got.dma52_return_dataset_failed_precondition_count(), -1);
  EXPECT_FALSE(got.has_dma52_return_row_denied_count());
}

}  // namespace
}  // namespace qcm::privacy::context
