// Reading, converting and validating rules; the action pickers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/rpc/contrib/skarnel2/internal.h"
#include "net/rpc/contrib/skarnel2/testenv.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace st = ::qcm::util::task::status;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using RuleTest = Skarnel2Test;

// A coded status as "space code canonical msg"; "none" for OK.
std::string Describe(const Status& s) {
  if (s.ok()) return "none";
  const st::StatusRep* rep = st::AsStatusRep(s);
  // Keeps a plain error apart from a coded one, so a row that expects a space and codes can't
  // match it by chance.
  if (rep == nullptr) return "not a coded status: " + s.Text();
  // The code in the status's own space comes before the canonical one: "RPC 5 14 m" is code 5 in
  // the RPC space, which maps to canonical 14.
  return st::SpaceName(s) + " " + std::to_string(rep->code()) + " " +
         std::to_string(st::CanonicalCode(s)) + " " + rep->msg();
}

TEST_F(RuleTest, ReadRuleAcceptsEnumNumbersAndRefusesMalformedTexts) {
  // Neither 2 nor 7 names a value of its enum, yet the parser keeps both numbers. Refusing them is
  // left to ToStruct, whose errors for such numbers are tested below.
  StatusOr<::skarnel2::Rule> numbered =
      internal::ReadRule("type: 2 actions { type: 7 }");
  ASSERT_TRUE(numbered.ok()) << numbered.status().Text();
  EXPECT_EQ(numbered->type(), 2);
  EXPECT_EQ(numbered->actions(0).type(), 7);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"no_such_field: 1",
       "Invalid proto: line 1:14: Message type \"skarnel2.Rule\" has no field "
       "named \"no_such_field\"."},
      {"description: \"a\"\ndescription: \"b\"",
       "Invalid proto: line 2:12: Non-repeated field \"description\" is "
       "specified multiple times."},
      {"request_field_match { string_value: \"a\" bool_value: true }",
       "Invalid proto: line 1:51: Field \"bool_value\" is specified along "
       "with field \"string_value\", another member of oneof "
       "\"value_match\"."},
      {"type: NO_SIDE",
       "Invalid proto: line 1:14: Unknown enumeration value of \"NO_SIDE\" for "
       "field \"type\"."},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    StatusOr<::skarnel2::Rule> got = internal::ReadRule(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().Text(), c.error);
  }
}

TEST_F(RuleTest, ToStructFakeErrorsAndFailures) {
  struct Case {
    const char* name;
    const char* text;
    const char* fake;   // Describe of the first action's fake error
    const char* error;  // the conversion's error; empty when it converts
  };
  // The rows without an error pin down how a code maps for each action type, including code 0,
  // which gives no error for RPC and canonical actions but "ZERO_APP 1" for application ones. The
  // space named "ignored" has no effect on the result. In the "unknown action type" row the empty
  // first action converts, so the index reported is 1. The last row has two faults and shows that
  // actions are checked before the rule's type.
  const Case cases[] = {
      {"pass through", "actions { type: PASS_THROUGH fake_error_status: 5 }",
       "none", ""},
      {"rpc error",
       "actions { type: RETURN_RPC_ERROR fake_error_status: 5 "
       "fake_error_message: \"m\" fake_error_space: \"ignored\" }",
       "RPC 5 14 m", ""},
      {"rpc code 0", "actions { type: RETURN_RPC_ERROR }", "none", ""},
      {"app error",
       "actions { type: RETURN_APP_ERROR fake_error_status: 42 "
       "fake_error_message: \"m\" }",
       "APP 42 2 m", ""},
      {"app code 0",
       "actions { type: RETURN_APP_ERROR fake_error_message: \"m\" }",
       "ZERO_APP 1 2 m", ""},
      {"canonical error",
       "actions { type: RETURN_CANONICAL_ERROR fake_error_status: 5 "
       "fake_error_message: \"m\" }",
       "generic 5 5 m", ""},
      {"canonical code 0", "actions { type: RETURN_CANONICAL_ERROR }", "none",
       ""},
      {"custom", "actions { type: RETURN_CUSTOM_ERROR }", "",
       "ToStruct: Custom Error Spaces are unsupported in this implementation"},
      {"unknown action type", "actions { } actions { type: 7 }", "",
       "ToStruct: unrecognized type in action 1: 7"},
      {"unknown rule type", "type: 2", "",
       "ToStruct: unrecognized rule type: 2"},
      {"bad action before bad type", "type: 2 actions { type: 9 }", "",
       "ToStruct: unrecognized type in action 0: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<::skarnel2::Rule> proto = internal::ReadRule(c.text);
    // Every text has to parse, even in the failing rows, so the error compared below can only come
    // from the conversion.
    ASSERT_TRUE(proto.ok()) << proto.status().Text();
    StatusOr<Rule> got = ToStruct(&*proto);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().Text(), c.error);
      // Conversion failures carry no space or code, unlike those of CopyAndValidate, which are
      // coded INVALID_ARGUMENT.
      EXPECT_EQ(st::AsStatusRep(got.status()), nullptr) << "a plain error";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().Text();
    ASSERT_FALSE(got->actions.empty());
    EXPECT_EQ(Describe(got->actions[0].fake_error_response), c.fake);
  }
  StatusOr<Rule> none = ToStruct(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().Text(), "ToStruct: no rule specified");
}

TEST_F(RuleTest, ToStructCarriesTheReadFieldsOnly) {
  // Fills the fields that ToStruct copies and also some that it passes over, such as qos. The
  // values differ from field to field, so a mix-up would show.
  StatusOr<::skarnel2::Rule> proto = internal::ReadRule(R"(
    type: SERVER_SIDE description: "d" rpc_target_regexp: "t"
    rpc_service_regexp: "s" rpc_method_regexp: "m" remote_user_regexp: "u"
    peer_cell_regexp: "c" max_matches: 9 stateful: true kwfi_mask_set: true
    rpc_global_ids: [1, 2] peer_realm_acl: "acl" qos: "AF1"
    tallix_tag: "x" custom_matcher: TEST_ONLY_CUSTOM_MATCHER
    hash_threshold { threshold: 0.5 }
    start_time { seconds: 10 nanos: 5 }
    request_field_match { field_name: "f" check_is_set: true }
    actions { weight: 3 delay_ms: 7 min_delay_ms: 2 }
  )");
  ASSERT_TRUE(proto.ok()) << proto.status().Text();
  StatusOr<Rule> got = ToStruct(&*proto);
  ASSERT_TRUE(got.ok()) << got.status().Text();
  const Rule& r = *got;
  EXPECT_EQ(r.type, kServerSide);
  EXPECT_EQ(r.description, "d");
  // Joined in a fixed order, the five one-letter expressions show at once if two of them were
  // swapped.
  EXPECT_EQ(r.rpc_target_regexp + r.rpc_service_regexp + r.rpc_method_regexp +
                r.remote_user_regexp + r.peer_cell_regexp,
            "tsmuc");
  EXPECT_EQ(r.max_matches, 9);
  EXPECT_TRUE(r.stateful);
  EXPECT_TRUE(r.kwfi_mask_set);
  EXPECT_EQ(r.rpc_global_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.peer_realm_acl, "acl");
  // The text sets qos to "AF1", but the conversion doesn't read it.
  EXPECT_EQ(r.qos, "");
  // 10 seconds and 5 nanoseconds make 10,000,000,005 nanoseconds since the Unix epoch.
  EXPECT_EQ(r.start_time, absl::FromUnixNanos(10'000'000'005));
  // The text has no end_time, so the rule keeps its default. Converting the missing timestamp
  // would have given the Unix epoch instead.
  EXPECT_EQ(r.end_time, absl::UniversalEpoch());
  ASSERT_EQ(r.request_field_match.size(), 1u);
  EXPECT_EQ(r.request_field_match[0].field_name(), "f");
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].weight, 3);
  EXPECT_EQ(r.actions[0].delay, std::chrono::milliseconds(7));
  EXPECT_EQ(r.actions[0].min_delay, std::chrono::milliseconds(2));
  // Both are set only by CopyAndValidate, so a converted rule is not ready for use yet.
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.pick_action, nullptr);
}

// The checks run in a fixed order; each row breaks one (or two, to show
// which one comes first).
TEST_F(RuleTest, CopyAndValidateChecksInOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh valid client rule for each row, so a row's faults are only those it makes
    // itself.
    std::function<void(Rule&)> change;
    const char* error;
  };
  auto app_status = [](st::Code code) {
    return rpcstatus::NewStatus(rpcstatus::AppSpace(), code, "m");
  };
  // The rows follow the order of the checks. Those with a second fault, such as a bad expression
  // next to the field matcher, expect only the earlier check's message, so moving a check in
  // CopyAndValidate fails here.
  const Case cases[] = {
      {"type", [](Rule& r) { r.type = 2; }, "rule.Type: invalid type: 2"},
      {"field matcher",
       [](Rule& r) {
         r.request_field_match.emplace_back();
         r.rpc_target_regexp = "(";
       },
       "rule.RequestFieldMatcher: is not currently supported"},
      {"realm acl", [](Rule& r) { r.peer_realm_acl = "x"; },
       "rule.PeerRealmACL: is not currently supported by this implementation"},
      {"target before max matches",
       [](Rule& r) {
         // The message must quote "a(" as written, without the anchors and group that the stored
         // form gets.
         r.rpc_target_regexp = "a(";
         r.max_matches = -1;
       },
       "rule.RPCTargetRegexp: invalid regular expression \"a(\": missing ): "
       "a("},
      {"service", [](Rule& r) { r.rpc_service_regexp = "*"; },
       "rule.RPCServiceRegexp: invalid regular expression \"*\": no "
       "argument for repetition operator: *"},
      {"method", [](Rule& r) { r.rpc_method_regexp = "[z-a]"; },
       "rule.RPCMethodRegexp: invalid regular expression \"[z-a]\": invalid "
       "character class range: z-a"},
      {"remote user on a client rule (valid expression)",
       [](Rule& r) { r.remote_user_regexp = "alice"; },
       "rule.RemoteUserRegexp: only permitted with server-side rules; got "
       "type 0"},
      {"remote user on a server rule",
       [](Rule& r) {
         r.type = kServerSide;
         r.remote_user_regexp = "(";
       },
       "rule.RemoteUserRegexp: invalid regular expression \"(\": missing ): "
       "("},
      {"kwfi on a server rule",
       [](Rule& r) {
         // The peer cell expression is broken as well, but the side check for the mask comes just
         // before that expression is compiled and wins.
         r.type = kServerSide;
         r.kwfi_mask_set = true;
         r.peer_cell_regexp = "(";
       },
       "rule.KWFIMaskSet: only permitted with client-side rules; got type 1"},
      {"peer cell", [](Rule& r) { r.peer_cell_regexp = "x{2,1}"; },
       "rule.PeerCellRegexp: invalid regular expression \"x{2,1}\": invalid "
       "repetition size: {2,1}"},
      {"max matches", [](Rule& r) { r.max_matches = -1; },
       "rule.MaxMatches: must not be negative, got -1"},
      {"weight",
       [](Rule& r) {
         r.actions.resize(2);
         r.actions[1].weight = -4;
         // The delay is wrong too, but within an action the weight is checked first. The fault is
         // in the second action, so the index in the message must be 1.
         r.actions[1].delay = std::chrono::nanoseconds(-1);
       },
       "rule.Actions[1].Weight: must not be negative, got -4"},
      {"delay",
       [](Rule& r) {
         r.actions.resize(1);
         r.actions[0].delay = std::chrono::nanoseconds(-3);
       },
       "rule.Actions[0].Delay: must not be negative, got -3"},
      {"min delay",
       [](Rule& r) {
         r.actions.resize(1);
         r.actions[0].min_delay = std::chrono::nanoseconds(-2);
       },
       "rule.Actions[0].MinDelay: must not be negative, got -2"},
      {"fake error without a status",
       [](Rule& r) {
         r.actions.resize(1);
         // A status made from text alone has no coded status inside, so the conversion finds
         // nothing.
         r.actions[0].fake_error_response = Status::New("plain");
       },
       "rule.Actions[0].FakeErrorResponse: Unable to convert fake error "
       "status to error: plain"},
      {"fake error with code 0",
       [&](Rule& r) {
         r.actions.resize(1);
         // An error object with code 0 isn't OK itself, but the status found in it is.
         r.actions[0].fake_error_response = app_status(0);
       },
       "rule.Actions[0].FakeErrorResponse: Unable to convert fake error "
       "status to error: OK: m"},
      {"fake error in an unknown space",
       [](Rule& r) {
         // The status is given the space's address, so the space is static and outlives every
         // status that points to it.
         static const rpcstatus::UnknownSpace other("OTHER");
         r.actions.resize(1);
         r.actions[0].fake_error_response =
             rpcstatus::NewStatus(&other, 3, "m");
       },
       "rule.Actions[0].FakeErrorResponse: Unrecognized space: OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rule r = ValidRule(kClientSide);
    c.change(r);
    StatusOr<std::shared_ptr<Rule>> got = internal::CopyAndValidate(r);
    ASSERT_FALSE(got.ok());
    // Whichever check fails, the canonical code is INVALID_ARGUMENT.
    EXPECT_EQ(st::CanonicalCode(got.status()), 3);
    EXPECT_EQ(st::AsStatusRep(got.status())->msg(), c.error);
  }
}

TEST_F(RuleTest, ValidatedCopyIsFreshAndItsExpressionsMatchWholeTexts) {
  Rule r = ValidRule(kServerSide, "d");
  // The ID has to survive the copy while the match count starts again at 0; AddRules replaces the
  // ID later with one of its own.
  r.id = 77;
  r.matches = 5;
  r.rpc_service_regexp = "a|b";
  r.remote_user_regexp = "al.*";
  r.actions.resize(1);
  // ToStruct produces this space for application errors with code 0, so validation has to accept
  // it.
  r.actions[0].fake_error_response =
      rpcstatus::NewStatus(rpcstatus::ZeroAppSpace(), 1, "m");
  StatusOr<std::shared_ptr<Rule>> got = internal::CopyAndValidate(r);
  ASSERT_TRUE(got.ok()) << got.status().Text();
  const Rule& v = **got;
  EXPECT_TRUE(v.enabled);
  EXPECT_FALSE(r.enabled) << "the given rule is left alone";
  EXPECT_EQ(v.id, 77);
  EXPECT_EQ(v.matches, 0);
  EXPECT_NE(&v.actions, &r.actions);
  struct Match {
    const RE2* re;
    const char* text;
    bool want;
  };
  // "ab" shows that the anchors hold for both branches of "a|b"; without the group it would match.
  // An empty expression compiles to "^()$", so target_re matches the empty text and nothing else.
  const Match matches[] = {
      {v.service_re.get(), "a", true},
      {v.service_re.get(), "b", true},
      {v.service_re.get(), "ab", false},
      {v.service_re.get(), "xa", false},
      {v.remote_user_re.get(), "alice", true},
      {v.remote_user_re.get(), "malice", false},
      {v.target_re.get(), "", true},
      {v.target_re.get(), "x", false},
  };
  for (const Match& m : matches) {
    SCOPED_TRACE(m.text);
    ASSERT_NE(m.re, nullptr);
    // PartialMatch would find a match anywhere in the text, so the anchors in the stored
    // expression alone must enforce the whole match. FullMatch would pass even without them.
    EXPECT_EQ(RE2::PartialMatch(m.text, *m.re), m.want);
  }
}

// The conversion lets the negative delay through and validation refuses it. The message shows the
// stored unit: -5 ms is -5000000 ns.
TEST_F(RuleTest, DelayOfMinusFiveMillisecondsIsRefusedInNanoseconds) {
  StatusOr<::skarnel2::Rule> proto =
      internal::ReadRule("actions { delay_ms: -5 }");
  ASSERT_TRUE(proto.ok());
  StatusOr<Rule> rule = ToStruct(&*proto);
  ASSERT_TRUE(rule.ok()) << rule.status().Text();
  StatusOr<std::shared_ptr<Rule>> got = internal::CopyAndValidate(*rule);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(st::AsStatusRep(got.status())->msg(),
            "rule.Actions[0].Delay: must not be negative, got -5000000");
}

// Gets the picker the way a real rule does, through CopyAndValidate, so the choice of picker is
// tested along with it. The shared pointer keeps the picker alive after the rule is gone.
std::shared_ptr<Picker> PickerOf(std::vector<int32_t> weights) {
  Rule r = ValidRule(kClientSide);
  for (int32_t w : weights) {
    Action a;
    a.weight = w;
    r.actions.push_back(a);
  }
  StatusOr<std::shared_ptr<Rule>> v = internal::CopyAndValidate(r);
  // A function that returns a value can't use ASSERT, so a failure is recorded here and the caller
  // gets null.
  EXPECT_TRUE(v.ok()) << v.status().Text();
  return v.ok() ? (*v)->pick_action : nullptr;
}

TEST_F(RuleTest, PickersFollowTheWeights) {
  // No actions and one action: always the first.
  for (const std::vector<int32_t>& weights :
       {std::vector<int32_t>{}, std::vector<int32_t>{7}}) {
    std::shared_ptr<Picker> p = PickerOf(weights);
    ASSERT_NE(dynamic_cast<internal::SinglePicker*>(p.get()), nullptr);
    EXPECT_EQ(p->Pick(), 0);
    EXPECT_EQ(p->Pick(), 0);
  }
  // All weights 0: in turn.
  std::shared_ptr<Picker> rr = PickerOf({0, 0});
  ASSERT_NE(dynamic_cast<internal::RoundRobinPicker*>(rr.get()), nullptr);
  std::vector<int64_t> picks;
  // Five picks over two actions go round twice and start a third turn, which shows both the start
  // at 0 and the wrap after 1.
  for (int i = 0; i < 5; ++i) picks.push_back(rr->Pick());
  EXPECT_EQ(picks, (std::vector<int64_t>{0, 1, 0, 1, 0}));
  // A weight of 0 beside a positive one is never picked.
  std::shared_ptr<Picker> w = PickerOf({0, 5});
  auto* weighted = dynamic_cast<internal::WeightedPicker*>(w.get());
  ASSERT_NE(weighted, nullptr);
  EXPECT_EQ(weighted->thresholds(), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(weighted->total(), 5);
  // Draws run from 0 to 4. The first threshold, 0, is never greater than a draw, so action 0 can't
  // come up, and the second, 5, always is.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(w->Pick(), 1);
  // Every action with a positive weight comes up.
  std::shared_ptr<Picker> mixed = PickerOf({1, 0, 1});
  std::set<int64_t> seen;
  // The thresholds are {1, 1, 2}, so a draw of 0 or 1 picks action 0 or 2 with equal chance. The
  // loop stops once two different actions have been seen; missing one of them in 10000 draws is
  // next to impossible. If action 1 ever came up, the set would differ from {0, 2}.
  for (int i = 0; i < 10000 && seen.size() < 2; ++i) seen.insert(mixed->Pick());
  EXPECT_EQ(seen, (std::set<int64_t>{0, 2}));
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2
