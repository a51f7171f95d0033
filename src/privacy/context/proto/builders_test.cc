// The record builders set exactly the fields they are given.
#include "privacy/context/proto/builders.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/schemacensus/wire.h"

namespace qcm::privacy::context::proto {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::privacy::context::PrivacyContextDeltaTraceInfo;
using ::privacy::context::PrivacyContextTraceInfo;
using testing::schemacensus::Wire;

// Numbers of the fields set on `m`, in number order.
std::vector<int> SetFields(const Message& m) {
  std::vector<const FieldDescriptor*> fields;
  // ListFields reports present fields only, sorted by number whatever their order in the schema.
  // It leaves out unknown fields, so an enum number kept as unknown never shows up in this list.
  m.GetReflection()->ListFields(m, &fields);
  std::vector<int> numbers;
  for (const FieldDescriptor* f : fields) numbers.push_back(f->number());
  return numbers;
}

TEST(BuildersTest, SetExactlyTheGivenFields) {
  using Delta = PrivacyContextDeltaTraceInfo;
  // The high half is given as zero and the other two members are left out. The result must list
  // field 2 alone, which separates a given zero from a value not given.
  const auto id = BuildPrivacyContextId({.rand_hi = 0});
  // A negative int32 is sign-extended to 64 bits on the wire, so the table expects uint64_t(-3), a
  // ten-byte varint, for field 3.
  const auto all_id = BuildPrivacyContextId(
      {.rand_lo = 1, .rand_hi = 2, .quarter_hours_since_epoch = -3});
  // A fixed32 field is a tag and four little-endian bytes. Field 1 with wire type 5 gives the tag
  // 1 * 8 + 5 = 0x0d, and 0xdeadbeef follows as ef be ad de.
  const auto setter = BuildPrivacyAttributesSetter(
      {.prequest_origin_associated_product_id_setter_job = 0xdeadbeef});
  const auto trace = BuildPrivacyContextTraceInfo(
      {.label = "", .language = PrivacyContextTraceInfo::LANGUAGE_UNKNOWN});
  // The two enum constants given here are both number 3, which is why the expected bytes hold 3
  // under field 4 and again under field 5.
  const auto delta = BuildPrivacyContextDeltaTraceInfo(
      {.product_id = 0,
       .post_access_filtering = false,
       .language = Delta::LANGUAGE_TOOL_LIBRARY,
       .action = Delta::DEFAULT_ORIGIN_PRODUCT_ID});
  struct Case {
    const char* name;
    // A reference lets one table hold records of different types through their common base. The
    // built records above must outlive the table.
    const Message& built;
    // Listed in ascending order, because SetFields returns the numbers that way and the vectors
    // are compared element by element.
    std::vector<int> set;
    std::string want;
  };
  // Zero values that were given are present and on the wire.
  const Case cases[] = {
      {"id, high half only", id, {2}, Wire().Fixed64(2, 0).str()},
      {"id, every field",
       all_id,
       {1, 2, 3},
       Wire().Fixed64(1, 1).Fixed64(2, 2).Varint(3, uint64_t(-3)).str()},
      {"setter, job only", setter, {1}, std::string("\x0d\xef\xbe\xad\xde", 5)},
      {"trace, empty label and unknown language",
       trace,
       {1, 3},
       Wire().Bytes(1, "").Varint(3, 0).str()},
      {"delta, zero id and false filtering",
       delta,
       {2, 4, 5, 16},
       Wire().Varint(2, 0).Varint(4, 3).Varint(5, 3).Varint(16, 0).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetFields(c.built), c.set);
    // The bytes add what the presence list cannot show: the values themselves, and that a given
    // zero is really written out.
    EXPECT_EQ(c.built.SerializeAsString(), c.want);
  }
}

TEST(BuildersTest, EmptyDeltaRecordPrintsAsEmptyText) {
  PrivacyContextDeltaTraceInfo d = BuildPrivacyContextDeltaTraceInfo({});
  // Starts non-empty so that the check for "" passes only if PrintToString replaced the content.
  std::string text = "unset";
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(d, &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(SetFields(d).empty());
  EXPECT_TRUE(SetFields(BuildPrivacyContextTraceInfo({})).empty());
  EXPECT_TRUE(SetFields(BuildPrivacyContextId({})).empty());
  EXPECT_TRUE(SetFields(BuildPrivacyAttributesSetter({})).empty());
}

TEST(BuildersTest, DeltaRecordCarriesEveryField) {
  using Delta = PrivacyContextDeltaTraceInfo;
  // Most number-valued members are given their own field number, so a builder that swaps two of
  // them produces a value that does not match its field.
  Delta d = BuildPrivacyContextDeltaTraceInfo({
      .label = "l",
      .product_id = 1,
      .product_id_successful = true,
      .prev_product_id = 3,
      .primary_compliance_controls_ostrel = true,
      .processing_purpose = 7,
      .kelvado_approval_id = 8,
      .dma52_cross_use_offered_together = true,
      .primary_compliance_controls_crummet = true,
      .promise_of_enforcement_return_policy = 11,
      .request_policy_enforcement_policy = 12,
      .dma52_processing_type = 13,
      .ads_processing_purpose = 15,
      .post_access_filtering = true,
      .compliance_controls_type = 17,
      .compliance_controls_visitor = true,
      .compliance_controls_ads = true,
      .request_policy_rollout_enforcement_mode = 20,
      .policies_breakglass = 22,
      .language = Delta::LANGUAGE_TOOL_LIBRARY,
      .action = Delta::SKIP_DEFAULT_ADS_PROCESSING_PURPOSE,
      .is_tallix_root_handle = true,
  });
  std::vector<int> all;
  // The numbers 1 to 22 have no gaps. A field the builder forgets leaves a hole in the list and
  // the comparison fails.
  for (int n = 1; n <= 22; ++n) all.push_back(n);
  EXPECT_EQ(SetFields(d), all);
  // Each number-valued field holds its own value, not a neighbour's.
  const auto* r = d.GetReflection();
  // Only int32 fields belong in this list, since GetInt32 aborts on a field of another type. The
  // int64 field 8 and the enum field 5 are read through their accessors below.
  for (const int n : {2, 3, 7, 11, 12, 13, 15, 17, 20, 22}) {
    SCOPED_TRACE(n);
    const FieldDescriptor* f = d.GetDescriptor()->FindFieldByNumber(n);
    // Field 2 is the exception to value equals number: product_id was given as 1.
    EXPECT_EQ(r->GetInt32(d, f), n == 2 ? 1 : n);
  }
  EXPECT_EQ(d.kelvado_approval_id(), 8);
  EXPECT_EQ(d.action(), Delta::SKIP_DEFAULT_ADS_PROCESSING_PURPOSE);
}

TEST(BuildersTest, SituationKeepsTheLastGivenMember) {
  using T = PrivacyContextTraceInfo;
  struct Case {
    const char* name;
    PrivacyContextTraceInfoFields fields;
    T::SituationCase want;
  };
  const Case cases[] = {
      {"none", {}, T::SITUATION_NOT_SET},
      {"one", {.receive_request = T::GRPC}, T::kReceiveRequest},
      {"two protocols",
       {.send_request = T::UNARY_PELLIN, .send_response = T::HTTP},
       T::kSendResponse},
      {"every member",
       {.send_request = T::GRPC,
        .receive_request = T::GRPC,
        .send_response = T::GRPC,
        .receive_response = T::GRPC,
        .user_action = T::CLASSIFICATION},
       T::kUserAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T t = BuildPrivacyContextTraceInfo(c.fields);
    EXPECT_EQ(t.situation_case(), c.want);
    // One member at most goes on the wire.
    T back;
    // Parsing the bytes again shows that the chosen member survives the wire and not just the
    // in-memory oneof state.
    ASSERT_TRUE(back.ParseFromString(t.SerializeAsString()));
    EXPECT_EQ(back.situation_case(), c.want);
    // The cases give nothing outside the oneof, so the count is 0 for "none" and 1 for the others,
    // even when all five members were given.
    EXPECT_LE(SetFields(t).size(), 1u);
  }
  T t = BuildPrivacyContextTraceInfo(
      {.send_request = T::UNARY_PELLIN, .send_response = T::HTTP});
  EXPECT_EQ(t.send_response(), T::HTTP);
  EXPECT_FALSE(t.has_send_request());
}

TEST(BuildersTest, TraceInfoCopiesTheContext) {
  ::privacy::context::PrivacyContext pc;
  pc.mutable_prequest()->set_origin_associated_product_id(0);
  PrivacyContextTraceInfo t = BuildPrivacyContextTraceInfo(
      {.label = "Returning", .privacy_context = pc});
  // Changing the source after the build shows that the record holds its own copy: it must still
  // read 0, not 9.
  pc.mutable_prequest()->set_origin_associated_product_id(9);
  EXPECT_EQ(t.label(), "Returning");
  EXPECT_TRUE(
      t.privacy_context().prequest().has_origin_associated_product_id());
  EXPECT_EQ(t.privacy_context().prequest().origin_associated_product_id(), 0);
}

// A number outside a closed enum is not set but kept, as a parser keeps it;
// the generated setter would refuse it.
TEST(BuildersTest, EnumNumberOutsideTheEnumKeptAsUnknownField) {
  using Delta = PrivacyContextDeltaTraceInfo;
  // The action numbers run from 0 to 32, so 40 names none of them. The casts are needed to pass
  // such numbers through the typed members.
  Delta d = BuildPrivacyContextDeltaTraceInfo(
      {.language = static_cast<Delta::Language>(7),
       .action = static_cast<Delta::Action>(40)});
  EXPECT_FALSE(d.has_language());
  EXPECT_FALSE(d.has_action());
  EXPECT_EQ(d.SerializeAsString(), Wire().Varint(4, 7).Varint(5, 40).str());

  using T = PrivacyContextTraceInfo;
  // Only 0 and 1 are user actions. The unlisted 5 must not take over the oneof, so send_request
  // stays the active member, and the 5 is written after it as an unknown field 8.
  T t = BuildPrivacyContextTraceInfo(
      {.send_request = T::GRPC, .user_action = static_cast<T::UserAction>(5)});
  EXPECT_EQ(t.situation_case(), T::kSendRequest);
  EXPECT_EQ(t.SerializeAsString(), Wire().Varint(4, 3).Varint(8, 5).str());
}

}  // namespace
}  // namespace qcm::privacy::context::proto
