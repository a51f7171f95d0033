// The rule schema as registered: the file's shape and the field tables of
// the messages that rules are read from, in declaration order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/rpc/contrib/skarnel2/skarnel2.pb.h"
#include "testing/schemacensus/fields.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

using ::qcm::testing::schemacensus::EnumValues;
using ::qcm::testing::schemacensus::FieldRow;
using ::qcm::testing::schemacensus::FieldTable;
using ::qcm::testing::schemacensus::FileCensus;
using ::qcm::testing::schemacensus::TakeCensus;
using Rows = std::vector<FieldRow>;
using Values = std::vector<std::pair<std::string, int>>;

// Checks the file from two sides: a census taken by path, then the message names read through the
// generated Rule class. A top-level message added, removed, renamed or moved fails here until the
// expected values follow.
TEST(SchemaTest, FileCensus) {
  StatusOr<FileCensus> c =
      TakeCensus("net/rpc/contrib/skarnel2/skarnel2.proto");
  // Ends the test on failure, because *c below may be read only when the census succeeded.
  ASSERT_TRUE(c.ok()) << c.status().Text();
  // The parentheses around the braced value are needed: without them the preprocessor would split
  // the macro's arguments at the commas.
  EXPECT_EQ(*c, (FileCensus{"net/rpc/contrib/skarnel2/skarnel2.proto",
                            "skarnel2",
                            "proto3",
                            {"google/protobuf/duration.proto",
                             "google/protobuf/timestamp.proto"},
                            21,
                            5,
                            0}));
  const google::protobuf::FileDescriptor* f =
      ::skarnel2::Rule::descriptor()->file();
  // message_type(i) walks the top-level messages in declaration order; a message nested in another
  // would not appear.
  std::vector<std::string> order;
  for (int i = 0; i < f->message_type_count(); ++i) {
    order.push_back(f->message_type(i)->name());
  }
  // The 21 names match the 21 in the census above, so a new top-level message means changing both.
  EXPECT_EQ(order, (std::vector<std::string>{"Rule",
                                             "RequestFieldMatcher",
                                             "CompoundRequestFieldMatcher",
                                             "HashThreshold",
                                             "HashComponentSelector",
                                             "TimeSpec",
                                             "Action",
                                             "RuleStats",
                                             "StatefulCreateRulesReq",
                                             "CreateRuleReq",
                                             "BatchCreateRulesReq",
                                             "CreateRuleResp",
                                             "BatchCreateRulesResp",
                                             "DeleteRuleReq",
                                             "DeleteRuleResp",
                                             "DeleteAllRulesReq",
                                             "DeleteAllRulesResp",
                                             "LookupRuleReq",
                                             "LookupRuleResp",
                                             "LookupAllRulesReq",
                                             "LookupAllRulesResp"}));
}

// Rules reach the program in text format, which goes by field names, so renaming a field would
// make operators' existing rules fail to parse.
TEST(SchemaTest, RuleAndActionFields) {
  // Number 10, peer_cell_regexp, sits between 5 and 6 because rows follow declaration order;
  // sorting them by number would fail the comparison. rpc_global_ids shows as packed since proto3
  // packs repeated numeric fields by default.
  EXPECT_EQ(FieldTable(::skarnel2::Rule::descriptor()),
            (Rows{
                {1, "type", "skarnel2.RuleType", "optional"},
                {2, "rpc_target_regexp", "string", "optional"},
                {3, "rpc_service_regexp", "string", "optional"},
                {4, "rpc_method_regexp", "string", "optional"},
                {5, "remote_user_regexp", "string", "optional"},
                {10, "peer_cell_regexp", "string", "optional"},
                {6, "max_matches", "int64", "optional"},
                {7, "actions", "skarnel2.Action", "repeated"},
                {8, "description", "string", "optional"},
                {9, "qos", "string", "optional"},
                {11, "tallix_tag", "string", "optional"},
                {12, "tallix_value_regex", "string", "optional"},
                {13, "custom_matcher", "skarnel2.CustomMatcherKey", "optional"},
                {14, "kwfi_mask_set", "bool", "optional"},
                {15, "rpc_global_ids", "uint64", "repeated packed"},
                {16, "stateful", "bool", "optional"},
                {17, "start_time", "google.protobuf.Timestamp", "optional"},
                {18, "end_time", "google.protobuf.Timestamp", "optional"},
                {19, "peer_realm_acl", "string", "optional"},
                {20, "request_field_match", "skarnel2.RequestFieldMatcher",
                 "repeated"},
                {21, "hash_threshold", "skarnel2.HashThreshold", "optional"},
            }));
  // min_delay_ms has number 6 yet comes fourth, right after delay_ms. The schema's delays are
  // int32 milliseconds while struct Action holds nanoseconds, so a delay of 5 here corresponds to
  // 5,000,000 there.
  EXPECT_EQ(FieldTable(::skarnel2::Action::descriptor()),
            (Rows{
                {1, "weight", "int32", "optional"},
                {2, "type", "skarnel2.ActionType", "optional"},
                {3, "delay_ms", "int32", "optional"},
                {6, "min_delay_ms", "int32", "optional"},
                {4, "fake_error_status", "int32", "optional"},
                {5, "fake_error_message", "string", "optional"},
                {7, "fake_error_space", "string", "optional"},
            }));
  const Rows matcher =
      FieldTable(::skarnel2::RequestFieldMatcher::descriptor());
  // Must stop the test on a mismatch, since the indexing below is unchecked and reaches 12, the
  // last of 13 rows.
  ASSERT_EQ(matcher.size(), 13u);
  // Index 3 is the fourth declared field, whose number is 10.
  EXPECT_EQ(matcher[3],
            (FieldRow{10, "string_value", "string", "oneof value_match"}));
  // This row lies nine after the one above and its number is nine higher, which fits consecutive
  // numbering in between.
  EXPECT_EQ(matcher[12],
            (FieldRow{19, "check_is_set", "bool", "oneof value_match"}));
  // The index counts declarations, not field numbers: the second declared field has number 9.
  EXPECT_EQ(FieldTable(::skarnel2::TimeSpec::descriptor())[1],
            (FieldRow{9, "offset", "google.protobuf.Duration", "optional"}));
  // PASS_THROUGH has to stay at 0: proto3 reads an unset enum field as its zero value, so an
  // action written without a type is PASS_THROUGH, the default of struct Action too.
  EXPECT_EQ(EnumValues(::skarnel2::ActionType_descriptor()),
            (Values{{"PASS_THROUGH", 0},
                    {"RETURN_RPC_ERROR", 1},
                    {"RETURN_APP_ERROR", 2},
                    {"RETURN_CANONICAL_ERROR", 3},
                    {"RETURN_CUSTOM_ERROR", 4}}));
  // BACK is 0 here while kAddBack is 1, so a Position cast straight to AddWhere would put a batch
  // at the wrong end.
  EXPECT_EQ(EnumValues(::skarnel2::Position_descriptor()),
            (Values{{"BACK", 0}, {"FRONT", 1}}));
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2
