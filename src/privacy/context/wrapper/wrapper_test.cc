// The holder: views per reason (with and without each part, the multihop
// flag, redaction), snapshots that later merges leave alone, Put, SetID,
// counter sums, Clone, the detach hook, and concurrent use of one holder.
#include "privacy/context/wrapper/wrapper.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "context/context.h"
#include "context/detach/detach.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::privacy::context::wrapper {
namespace {

namespace st = ::qcm::util::task::status;
using ::google::protobuf::TextFormat;

// A text that does not parse fails the test with that text in the message, but does not stop it:
// the expectation is non-fatal, and the test goes on with whatever was parsed.
PrivacyContext Pc(const std::string& text) {
  PrivacyContext pc;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &pc)) << text;
  return pc;
}

// Renders a view as one line so that two views compare as strings. No view gives "<absent>", while
// a view that holds no field gives the empty string; several tests depend on telling these two
// apart.
std::string Text(const std::optional<PrivacyContext>& pc) {
  if (!pc.has_value()) return "<absent>";
  std::string s;
  TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(*pc, &s);
  // Single-line printing leaves a space after the last field. A message without fields prints
  // nothing, so emptiness is tested before back() is called.
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

using FlagOverride = util::testutil::ScopedFlag;

// The flags are declared before any test runs.
[[maybe_unused]] const bool kRegistered = (RegisterWrapper(), true);

// Each of these five texts sets exactly one part of the context. Tests join them with spaces,
// since text format takes the parts in any order.
constexpr char kDdt[] = "ddt { confidentiality: CONFIDENTIALITY_PUBLIC }";
constexpr char kPreq[] = "prequest { origin_associated_product_id: 7 }";
constexpr char kSot[] = "sot { ostrel_keyed_mappings { ostrel_id: 5 } }";
constexpr char kId[] = "id { rand_lo: 1 rand_hi: 2 }";
constexpr char kRes[] =
    "policy_evaluation_results { dma52_return_row_allowed_count: 3 }";

std::string All() {
  return std::string(kDdt) + " " + kPreq + " " + kSot + " " + kId + " " + kRes;
}

TEST(ConvertTest, ViewPerReason) {
  // Redaction clears the id inside a mapping but keeps the mapping itself, so one held mapping
  // becomes one empty mapping, not a missing sot.
  const std::string kRedactedSot = "sot { ostrel_keyed_mappings { } }";
  struct Case {
    const char* name;
    std::string held;
    int reason;
    std::string want;
  };
  const std::string d = kDdt, p = kPreq, s = kSot, i = kId, r = kRes;
  const Case cases[] = {
      {"0 full", All(), 0, d + " " + p + " " + i},
      {"0 sot only", s, 0, "<absent>"},
      {"1 full", All(), 1, d + " " + p + " " + s + " " + i},
      {"1 sot only", s, 1, s},
      {"1 results only: empty view", r, 1, ""},
      {"2 full", All(), 2, d + " " + r},
      {"2 sot only", s, 2, "<absent>"},
      {"2 results only", r, 2, r},
      {"3 full", All(), 3, All()},
      {"3 results only", r, 3, r},
      {"4 full", All(), 4, s},
      {"4 no sot", d + " " + p, 4, "<absent>"},
      {"5 full", All(), 5, d + " " + p},
      {"5 sot only", s, 5, "<absent>"},
      {"6 full", All(), 6,
       d + " " + p + " " + kRedactedSot + " " + i + " " + r},
      {"6 results only", r, 6, r},
      {"7 full", All(), 7, p},
      {"7 no prequest", d + " " + s, 7, "<absent>"},
      {"8 full", All(), 8, p + " " + s},
      {"8 ddt and id only", d + " " + i, 8, "<absent>"},
      {"9 full", All(), 9, r},
      {"9 no results", d, 9, "<absent>"},
      {"10", All(), 10, "<absent>"},
      {"-1", All(), -1, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivacyContext held = Pc(c.held);
    // The expected text is parsed and printed again, so both sides share the printer's field order
    // and spacing. "<absent>" is not text format and is kept as it is. For "1 results only", the
    // wanted text "" stays "", which means a view that exists but has no field.
    std::string want = c.want == "<absent>" ? c.want : Text(Pc(c.want));
    EXPECT_EQ(Text(Convert(&held, c.reason)), want);
  }
}

TEST(ConvertTest, BackwardViewFollowsMultihopFlag) {
  PrivacyContext results_only = Pc(kRes);
  PrivacyContext both = Pc(std::string(kDdt) + " " + kRes);
  {
    // The override lasts until the end of this block. With the flag off, reason 2 no longer shows
    // the results: a context holding only results has nothing left to show and gives no view, and
    // one that also has a ddt shows just the ddt.
    FlagOverride off("ddt_enable_multihop_propagation_of_evaluation_result",
                     "false");
    EXPECT_EQ(Text(Convert(&results_only, 2)), "<absent>");
    EXPECT_EQ(Text(Convert(&both, 2)), Text(Pc(kDdt)));
  }
  // The flag has its earlier value again here, and the results are back in the view.
  EXPECT_EQ(Text(Convert(&results_only, 2)), Text(Pc(kRes)));
}

TEST(ConvertTest, AbsentContext) {
  // The loop runs to 10, one past the last reason number, to cover an unknown reason as well.
  for (int reason = 0; reason <= 10; ++reason) {
    SCOPED_TRACE(reason);
    bool empty_view = reason == 1 || reason == 3;
    EXPECT_EQ(Text(Convert(nullptr, reason)), empty_view ? "" : "<absent>");
  }
}

TEST(ConvertTest, RedactedView) {
  // Ads-only mappings have nothing to redact: no mappings in the view.
  PrivacyContext ads = Pc("sot { ads_resolved_mapping { } }");
  // The view for reason 6 leaves out a redacted sot that came out without mappings. As nothing
  // else is held here, no field remains and the view is absent; with an id held, as below, the
  // view has just the id.
  EXPECT_EQ(Text(Convert(&ads, 6)), "<absent>");
  PrivacyContext ads_id =
      Pc(std::string("sot { ads_resolved_mapping { } } ") + kId);
  EXPECT_EQ(Text(Convert(&ads_id, 6)), Text(Pc(kId)));

  PrivacyContextWrapper w;
  PrivacyContext two =
      Pc("sot { ostrel_keyed_mappings { ostrel_id: 11 is_primary: true } "
         "ostrel_keyed_mappings { ostrel_id: 12 } }");
  w.Put(&two);
  auto view = w.Get(6);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->sot().ostrel_keyed_mappings_size(), 2);
  // Ids are cleared entry by entry: both entries stay, in their order, and is_primary on the first
  // one survives.
  EXPECT_FALSE(view->sot().ostrel_keyed_mappings(0).has_ostrel_id());
  EXPECT_TRUE(view->sot().ostrel_keyed_mappings(0).is_primary());
  EXPECT_FALSE(view->sot().ostrel_keyed_mappings(1).has_ostrel_id());
  EXPECT_EQ(Text(w.Get(3)), Text(two));  // the held copy keeps its ids
}

TEST(WrapperTest, EmptyHolderGivesNothing) {
  PrivacyContextWrapper w;
  for (int reason = 0; reason <= 10; ++reason) {
    SCOPED_TRACE(reason);
    // Reasons 1 and 3 give nothing here either, unlike Convert on a null context: a holder without
    // a context has no view for any reason.
    EXPECT_FALSE(w.Get(reason).has_value());
  }
  w.Put(nullptr);  // creates an empty context
  EXPECT_EQ(Text(w.Get(1)), "");
  EXPECT_EQ(Text(w.Get(0)), "<absent>");
}

TEST(WrapperTest, ViewIsASnapshot) {
  PrivacyContextWrapper w;
  PrivacyContext in = Pc(All());
  w.Put(&in);
  // Taken before the changes below, this view must still equal the original input after them.
  auto before = w.Get(3);
  PrivacyContext more =
      Pc("ddt { confidentiality: CONFIDENTIALITY_NEED_TO_KNOW source: 4 } "
         "prequest { origin_associated_product_id: 9 }");
  // The same ddt is first merged and then put. Put replaces the held ddt, so the confidentiality
  // checked at the end is the incoming one whatever the merge made of it.
  w.MergeDDT(&more.ddt());
  w.Put(&more);
  // This message has no results, so the argument is a default instance with no counter present,
  // and the held count stays 3. The next merge adds 1, which gives the 4 expected below.
  w.MergePolicyEvaluationResults(more.policy_evaluation_results());
  PolicyEvaluationResults add;
  add.set_dma52_return_row_allowed_count(1);
  w.MergePolicyEvaluationResults(add);
  EXPECT_EQ(Text(before), Text(Pc(All())));
  EXPECT_EQ(w.Get(3)->ddt().confidentiality(),
            ::privacy::data_governance::attributes::classification::
                CONFIDENTIALITY_NEED_TO_KNOW);
  EXPECT_EQ(w.Get(3)->prequest().origin_associated_product_id(), 9);
  EXPECT_EQ(
      w.Get(3)->policy_evaluation_results().dma52_return_row_allowed_count(),
      4);
}

TEST(WrapperTest, PutReplacesPresentFieldsOnly) {
  PrivacyContextWrapper w;
  PrivacyContext first = Pc(std::string(kDdt) + " " + kId);
  PrivacyContext second = Pc(kPreq);
  w.Put(&first);
  w.Put(&second);
  // The second context has only a prequest, so the ddt and id from the first Put must remain
  // beside it.
  EXPECT_EQ(Text(w.Get(3)),
            Text(Pc(std::string(kDdt) + " " + kPreq + " " + kId)));
}

TEST(WrapperTest, MergeDDT) {
  PrivacyContextWrapper w;
  PrivacyContext held = Pc("ddt { source: [2, 7] }");
  w.Put(&held);
  w.MergeDDT(nullptr);  // absent incoming value: nothing changes
  EXPECT_EQ(Text(w.Get(3)), Text(held));
  PrivacyContext in = Pc("ddt { source: [4, 2] }");
  w.MergeDDT(&in.ddt());
  // Held [2, 7] and incoming [4, 2] give the union: 2 appears once, and 4 lands between the held
  // values instead of at the end.
  EXPECT_EQ(Text(w.Get(3)), Text(Pc("ddt { source: [2, 4, 7] }")));

  PrivacyContextWrapper empty;
  empty.MergeDDT(&in.ddt());  // into no context: into an empty ddt
  EXPECT_EQ(Text(empty.Get(3)), Text(Pc("ddt { source: [2, 4] }")));
}

TEST(WrapperTest, MergePolicyEvaluationResultsAddsPresentCounters) {
  PrivacyContextWrapper w;
  PrivacyContext held =
      Pc("policy_evaluation_results { dma52_return_row_allowed_count: 3 "
         "dma52_return_row_denied_count: 1 }");
  w.Put(&held);
  PolicyEvaluationResults in;
  in.set_dma52_return_row_allowed_count(2);
  // A counter set to 0 is still present, so it appears as 0 in the result although it was unset
  // before. The row denied count is absent from the incoming message and keeps its 1, while the
  // allowed count becomes 3 + 2 = 5.
  in.set_dma52_return_dataset_denied_count(0);
  w.MergePolicyEvaluationResults(in);
  EXPECT_EQ(Text(w.Get(9)), Text(Pc("policy_evaluation_results { "
                                    "dma52_return_row_allowed_count: 5 "
                                    "dma52_return_row_denied_count: 1 "
                                    "dma52_return_dataset_denied_count: 0 }")));
  // A peer's huge counter wraps instead of overflowing.
  PolicyEvaluationResults huge;
  // The held count is 1, so the sum is one above INT64_MAX and comes out as INT64_MIN.
  huge.set_dma52_return_row_denied_count(INT64_MAX);
  w.MergePolicyEvaluationResults(huge);
  EXPECT_EQ(
      w.Get(9)->policy_evaluation_results().dma52_return_row_denied_count(),
      INT64_MIN);
}

TEST(WrapperTest, MergeFunctionsSeeIncomingAndHeld) {
  PrivacyContextWrapper w;
  PrivacyContext held = Pc(kPreq);
  w.Put(&held);
  PRequestContext in;
  in.set_origin_associated_product_id(3);
  // The merge function gets the incoming value first and the held one second. Both are set here,
  // so it may dereference them without a null check: 3 + 7 = 10.
  w.MergePRequest(
      &in,
      [](const PRequestContext* a,
         const PRequestContext* b) -> std::optional<PRequestContext> {
        PRequestContext r;
        r.set_origin_associated_product_id(a->origin_associated_product_id() +
                                           b->origin_associated_product_id());
        return r;
      });
  EXPECT_EQ(w.Get(7)->prequest().origin_associated_product_id(), 10);
  bool saw_null = false;
  // The merge function runs even for a null incoming value, and sees null for the held sot because
  // none was set. Returning nothing leaves the sot unset.
  w.MergeSOTMappings(nullptr, [&](const SotMappings*, const SotMappings* b) {
    saw_null = b == nullptr;
    return std::optional<SotMappings>();
  });
  EXPECT_TRUE(saw_null);
  EXPECT_FALSE(w.Get(3)->has_sot());
}

TEST(WrapperTest, SetID) {
  PrivacyContextId a, b;
  a.set_rand_lo(1);
  b.set_rand_lo(2);
  PrivacyContextWrapper w;
  EXPECT_TRUE(SetID(&w, a).ok());
  // The second id is refused as a whole, so the view below still shows rand_lo 1 from the first.
  Status again = SetID(&w, b);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(st::CanonicalCode(again), 6);  // ALREADY_EXISTS
  EXPECT_EQ(st::AsStatusRep(again)->msg(),
            "The PrivacyContext already contains an ID, it cannot be "
            "over-written.");
  EXPECT_EQ(w.Get(3)->id().rand_lo(), 1u);

  Status none = SetID(nullptr, a);
  EXPECT_EQ(st::CanonicalCode(none), 9);  // FAILED_PRECONDITION
  EXPECT_EQ(st::AsStatusRep(none)->msg(),
            "The PrivacyContextWrapper is nil, the ID cannot be set.");
}

TEST(WrapperTest, AbsentHolderDoesNothing) {
  PrivacyContext pc = Pc(All());
  EXPECT_FALSE(Get(nullptr, 3).has_value());
  Put(nullptr, &pc);
  MergeDDT(nullptr, &pc.ddt());
  MergePolicyEvaluationResults(nullptr, pc.policy_evaluation_results());
  EXPECT_EQ(Clone(nullptr), nullptr);
}

TEST(WrapperTest, CloneIsDeep) {
  PrivacyContextWrapper w;
  // Cloning a holder without a context gives a real holder that has no context either, not a null
  // pointer.
  EXPECT_FALSE(w.Clone()->Get(3).has_value());
  PrivacyContext pc = Pc(All());
  w.Put(&pc);
  auto c = w.Clone();
  PrivacyContext change =
      Pc("ddt { confidentiality: CONFIDENTIALITY_NEED_TO_KNOW }");
  // The original changes its ddt and the clone its counter, so sharing in either direction would
  // show: the clone must stay PUBLIC, and the original's count must stay 3 while the clone's
  // grows.
  w.Put(&change);
  c->MergePolicyEvaluationResults(pc.policy_evaluation_results());
  EXPECT_EQ(c->Get(3)->ddt().confidentiality(),
            ::privacy::data_governance::attributes::classification::
                CONFIDENTIALITY_PUBLIC);
  EXPECT_EQ(
      w.Get(9)->policy_evaluation_results().dma52_return_row_allowed_count(),
      3);
}

TEST(PreserveTest, DetachedContextSharesTheHolderWhilePropagating) {
  RegisterWrapper();
  auto holder = std::make_shared<PrivacyContextWrapper>();
  // The key is matched by its address, and the value is stored as exactly a Handle, the type
  // ValueAs asks for below.
  auto ctx = ::qcm::context::Context::WithValue(::qcm::context::Background(),
                                                &wrapperKey, Handle(holder));
  {
    auto d = ::qcm::context::detach::FromContext(ctx);
    const Handle* kept = d.ctx.ValueAs<Handle>(&wrapperKey);
    ASSERT_NE(kept, nullptr);
    // Comparing the pointers shows that the detached context shares the holder itself, so merges
    // made through one are seen through the other.
    EXPECT_EQ(kept->get(), holder.get());
    d.done();
  }
  FlagOverride off("ddt_rpc_propagation", "false");
  auto d = ::qcm::context::detach::FromContext(ctx);
  EXPECT_EQ(d.ctx.Value(&wrapperKey), nullptr);
  auto [kept, end] = internal::PreservePrivacyContextWrapper(std::any(42));
  EXPECT_FALSE(kept.has_value());
  EXPECT_FALSE(end);
}

// Merges, puts and views from several tasks on one holder; run under
// ThreadSanitizer. Every view must be a consistent snapshot.
TEST(WrapperTest, ConcurrentMergesAndViews) {
  PrivacyContextWrapper w;
  PolicyEvaluationResults one;
  one.set_dma52_return_row_allowed_count(1);
  PrivacyContext in = Pc(All());
  constexpr int kRounds = 200;
  // Declared after the holder and the messages that the tasks capture by reference, so the threads
  // are joined before those are destroyed, even on an early exit.
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        w.MergePolicyEvaluationResults(one);
        w.MergeDDT(&in.ddt());
        w.Put(&in);
        auto v = w.Get(6);
        if (v.has_value()) {
          // Entry 0 exists in each view: every task puts a context with one mapping before its own
          // Get, and nothing in the loop removes the sot.
          EXPECT_FALSE(v->sot().ostrel_keyed_mappings(0).has_ostrel_id());
        }
        auto c = w.Clone();
        (void)c->Get(2);
      }
    });
  }
  // Destroying a jthread joins it, so all tasks have ended before the final count is read.
  tasks.clear();
  // Put overwrites the counters with the incoming ones, so only the last
  // merges after the last Put count; the sum is at least the incoming 3.
  EXPECT_GE(
      w.Get(9)->policy_evaluation_results().dma52_return_row_allowed_count(),
      3);
}

}  // namespace
}  // namespace qcm::privacy::context::wrapper
