// The front door of the privacy context, against real holders, a real
// (test-sinked) trace span and an in-process default configuration: the
// getters' statuses, the default step with its trace records, the request
// and response merges, and the trace snapshots.
#include "privacy/context/privacycontext/privacycontext.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/logger/logger.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/tallix/tallixquenda/tallixquenda.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::privacy::context::privacycontext {
namespace {

namespace st = ::qcm::util::task::status;
namespace trace = ::qcm::rezadudiz::tracing::trace;
namespace defaults = ::qcm::privacy::context::privacycontextdefaults;
using ::google::protobuf::TextFormat;
using ::privacy::context::PrivacyContextTraceInfo;

// A parse failure marks the test as failed and shows the text, but the function still returns,
// since it has to yield a value.
PrivacyContext Pc(const std::string& text) {
  PrivacyContext pc;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &pc)) << text;
  return pc;
}

// The printer can leave a space at the end in single-line mode, hence the strip. Several
// expectations send the wanted text through Pc and Line as well, so the field order and enum
// spelling of the literal do not matter.
std::string Line(const google::protobuf::Message& m) {
  std::string s;
  TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(m, &s);
  return std::string(absl::StripTrailingAsciiWhitespace(s));
}

using FlagOverride = util::testutil::ScopedFlag;

// Publishes `text` as the default configuration (empty: none) for the life
// of the object.
class Defaults {
 public:
  // Only one configuration exists for the process, so two of these objects must not overlap: the
  // second replaces the first, and the first to go empties it for both.
  explicit Defaults(const std::string& text) { Set(text); }
  ~Defaults() { Set(""); }

 private:
  // ASSERT_TRUE needs a function returning void, which a constructor or destructor cannot offer,
  // so both go through this helper.
  static void Set(const std::string& text) {
    ASSERT_TRUE(defaults::update([&](defaults::Config& c) {
                  // Parsing on top of a cleared message leaves nothing over from an earlier test.
                  c.Clear();
                  EXPECT_TRUE(TextFormat::ParseFromString(text, &c)) << text;
                  return Status();
                }).ok());
  }
};

// A started span in a request context, its annotations read back from the
// record that Finish hands to a test sink.
class Traced : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because the registrations are for the process and not for a
  // single test.
  static void SetUpTestSuite() {
    // Records carry the global process id, made once start-up has begun.
    ::qcm::base::korvane::SetStartupStateForTest(1);
    trace::RegisterTrace();
    ::qcm::stats::tallix::tallixquenda::RegisterTallixquenda();
    wrapper::RegisterWrapper();
    defaults::RegisterPrivacycontextdefaults();
  }
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before the fixture goes away.
    trace::internal::SetSinkForTest(
        [] { return true; },
        [this](const ::TraceRecord& r) { records_.push_back(r); });
    span_.Start(nullptr, trace::kLocal, "request");
    // Without this bit the span may not count as recording, and the tests would find no
    // annotations.
    span_.Mask |= trace::kSampled;
    ctx_ = Context::WithValue(::qcm::context::Background(), &trace::SpanKey(),
                              &span_);
  }
  void TearDown() override {
    trace::internal::SetSinkForTest(nullptr, nullptr);
  }

  // The annotations of `chan`, in order: texts with their line breaks as
  // spaces, and message payloads as "label: <view>".
  std::vector<std::string> Finish(trace::Chan chan) {
    // The guard lets a test call this once for each channel: the first call ends the span, and
    // later ones only read the records already collected.
    if (span_.started()) span_.Finish();
    std::vector<std::string> out;
    for (const auto& r : records_) {
      for (const auto& c : r.channelentry()) {
        // Two channels matter in these tests: 0 carries the labelled context snapshots, 31 the
        // text records of the default step.
        if (c.channel_id() != chan) continue;
        for (const auto& a : c.annotationentry()) {
          // The snapshots arrive as messages and the default records as plain text, so each kind
          // is turned into a string in its own way.
          if (a.has_message_value()) {
            const auto& info = a.message_value().GetExtension(
                PrivacyContextTraceInfo::message_set_extension);
            out.push_back(info.label() + ": " + Line(info.privacy_context()));
          } else {
            out.push_back(std::string(absl::StripTrailingAsciiWhitespace(
                absl::StrReplaceAll(a.string_value(), {{"\n", " "}}))));
          }
        }
      }
    }
    return out;
  }

  // `ctx_` itself holds no holder, so each call makes a new one. Text is stored with Put directly
  // rather than through MergeFromRequest, which would add an id and a "Received" snapshot. Empty
  // text leaves the holder empty.
  Context WithHolder(const std::string& held) {
    Context c = WithPrivacyContextWrapper(ctx_, false);
    if (!held.empty()) {
      PrivacyContext pc = Pc(held);
      Holder(c)->Put(&pc);
    }
    return c;
  }

  // Declared before `ctx_`, which stores its address, so the span is destroyed after the context.
  trace::Span span_;
  std::vector<::TraceRecord> records_;
  Context ctx_;
};

using Strings = std::vector<std::string>;
constexpr char kLang[] = "language: LANGUAGE_TOOL_LIBRARY";

// Builds the expected text of one delta record. `before` and `after` are the fields printed ahead
// of the language and behind the action: product_id comes first, and the other fields used here
// come last.
std::string Delta(const std::string& before, const std::string& action,
                  const std::string& after = "") {
  std::string s = before.empty() ? "" : before + " ";
  s += std::string(kLang) + " action: " + action;
  return after.empty() ? s : s + " " + after;
}

// Three situations in turn: no holder gives code 9, an empty holder gives code 5, and a filled one
// gives the view.
TEST_F(Traced, GetStatuses) {
  auto none = Get(ctx_, 1);
  EXPECT_EQ(st::CanonicalCode(none.status()), 9);
  EXPECT_EQ(st::AsStatusRep(none.status())->msg(),
            "PrivacyContext misconfigured (PrivacyContext is null), could not "
            "get PrivacyContext.");
  auto empty = Get(WithHolder(""), 1);
  EXPECT_EQ(st::CanonicalCode(empty.status()), 5);
  EXPECT_EQ(st::AsStatusRep(empty.status())->msg(), "No PrivacyContext found.");
  auto view =
      Get(WithHolder("prequest { origin_associated_product_id: 3 }"), 7);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(Line(view.value()), "prequest { origin_associated_product_id: 3 }");
}

// With no configuration the default step hands back Get's error unchanged. A failed request writes
// no snapshot, yet the reason for skipping the defaults is still recorded.
TEST_F(Traced, WithoutDefaultsGetForRequestFailsAsGet) {
  Defaults none("");
  auto got = GetForRequest(ctx_);
  EXPECT_EQ(st::CanonicalCode(got.status()), 9);
  EXPECT_EQ(Finish(0), Strings{});
  EXPECT_EQ(Finish(31),
            Strings{"inactive_reason: REASON_CONFIG_DISABLED_OR_ABSENT"});
}

// Get fails here for want of a holder, but an active configuration starts from a new context, so
// the call succeeds and the snapshot already includes the default.
TEST_F(Traced, DefaultsWithoutHolderGiveOkAndSending) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  auto got = GetForRequest(ctx_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Line(got.value()), "prequest { origin_associated_product_id: 55 }");
  EXPECT_EQ(Finish(0),
            Strings{"Sending: prequest { origin_associated_product_id: 55 }"});
  EXPECT_EQ(Finish(31),
            Strings{Delta("product_id: 55", "DEFAULT_ORIGIN_PRODUCT_ID")});
}

// A configuration is present, so this shows that the flag alone is enough to switch the step off
// and let Get's error through.
TEST_F(Traced, DefaultsDisabledByFlag) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  FlagOverride off("ddt_enable_default_configuration", "false");
  EXPECT_FALSE(GetWithDefault(ctx_, 1).ok());
}

// Every default once, into a request without id: the records follow the
// steps' order, the held context never changes.
TEST_F(Traced, DefaultStepRecordsInStepOrder) {
  // Each list is chosen to show order or overlap: purpose 2 is both configured and held, and the
  // rollout modes come from three sources.
  Defaults d(
      "source: FLAG_OVERRIDE origin_product_id: 55 "
      "dma52_processing_type: PROCESSING_TYPE_COPY "
      "processing_purpose: [1, 2] dma52_cross_use_offered_together: true "
      "ads_processing_purpose: [1] "
      "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT] "
      "request_policy_enforcement: [DMA52] post_access_filtering: true "
      "request_policy_global_rampup: [DMA52_GLOBAL_RAMPUP]");
  const std::string held =
      "prequest { processing_purpose: [2, 18] "
      "request_policy_rollout_enforcement_mode: [DMA52_EXPLICIT_OPT_IN] }";
  Context ctx = WithHolder(held);
  auto got = GetWithDefault(ctx, PrivacyContext::FORWARD_PROPAGATION_REASON);
  ASSERT_TRUE(got.ok());
  // Purposes [1, 2] and [2, 18] become [1, 2, 18]. The modes end as ramp-up, then configured, then
  // held, because the ramp-up step runs last and puts its own in front.
  EXPECT_EQ(Line(got.value().prequest()),
            Line(Pc("prequest { origin_associated_product_id: 55 "
                    "poe_enforced_return_policies: DMA52 "
                    "processing_purpose: [1, 2, 18] "
                    "dma52_cross_use_offered_together: true "
                    "request_policy_enforcement: DMA52 "
                    "dma52_processing_type: PROCESSING_TYPE_COPY "
                    "ads_processing_purpose: DATA_USAGE_TARGETING "
                    "request_policy_rollout_enforcement_mode: "
                    "[DMA52_GLOBAL_RAMPUP, DMA52_OPT_OUT, "
                    "DMA52_EXPLICIT_OPT_IN] }")
                     .prequest()));
  // Purpose 2 appears twice since records are made before repeats are dropped. Mode 3 also appears
  // twice: first alone from the rollout step, then between 1 and 2 when the ramp-up step records
  // its whole joined list.
  EXPECT_EQ(
      Finish(31),
      (Strings{
          Delta("product_id: 55", "DEFAULT_ORIGIN_PRODUCT_ID"),
          Delta("", "DEFAULT_DMA52_PROCESSING_TYPE",
                "dma52_processing_type: 2"),
          Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 1"),
          Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 2"),
          Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 2"),
          Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 18"),
          Delta("", "DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER",
                "dma52_cross_use_offered_together: true"),
          Delta("", "DEFAULT_ADS_PROCESSING_PURPOSE",
                "ads_processing_purpose: 1"),
          Delta("", "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE",
                "request_policy_rollout_enforcement_mode: 3"),
          Delta("", "DEFAULT_POST_ACCESS_FILTERING",
                "promise_of_enforcement_return_policy: 1 "
                "post_access_filtering: true"),
          Delta("", "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE",
                "request_policy_rollout_enforcement_mode: 1"),
          Delta("", "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE",
                "request_policy_rollout_enforcement_mode: 3"),
          Delta("", "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE",
                "request_policy_rollout_enforcement_mode: 2"),
      }));
  // Reading the holder again shows that the defaults went into a copy.
  EXPECT_EQ(Line(Get(ctx, 3).value()), Line(Pc(held)));
}

TEST_F(Traced, IncomingIdKeepsItsProductIdSituation) {
  Defaults d(
      "source: FLAG_OVERRIDE origin_product_id: 55 processing_purpose: [1] "
      "request_policy_global_rampup: [DMA52_GLOBAL_RAMPUP]");
  // The id is what matters here: it blocks the product id and the global ramp-up, while the
  // processing purpose is still filled in.
  Context ctx = WithHolder("id { rand_lo: 1 } prequest { }");
  auto got = GetWithDefault(ctx, PrivacyContext::FORWARD_PROPAGATION_REASON);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Line(got.value()),
            "prequest { processing_purpose: PROVISION_OF_SERVICE } id { "
            "rand_lo: 1 }");
  // The ramp-up leaves no record when it is skipped, whereas the product id step reports NO_MATCH.
  EXPECT_EQ(Finish(31), (Strings{"inactive_reason: REASON_CONFIG_NO_MATCH",
                                 Delta("", "DEFAULT_PROCESSING_PURPOSE",
                                       "processing_purpose: 1")}));
}

// Guards the test for presence in the product id step: a comparison with 0 would wrongly put 55
// in.
TEST_F(Traced, PresentProductIdEvenZeroIsKept) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  auto got = GetWithDefault(
      WithHolder("prequest { origin_associated_product_id: 0 }"), 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().prequest().origin_associated_product_id(), 0);
  EXPECT_EQ(Finish(31),
            Strings{"inactive_reason: REASON_EXISTING_ORIGIN_PRODUCT_ID "
                    "existing_product_id: 0"});
}

// Each case configures no product id, so its records begin with the same NO_MATCH line, which the
// loop adds to the expected list.
TEST_F(Traced, ListSkipsAndMerges) {
  struct Case {
    const char* name;
    const char* config;
    const char* held;
    const char* want;  // the prequest
    Strings records;   // after the product-id record
  };
  // The first two cases differ only in the configuration and must give the same result: a lone
  // NOTHING is removed whether or not there are defaults to skip. The third shows that beside
  // another value it is merged like any other. The last two expect no record, because the request
  // already has what the default would set.
  const Case cases[] = {
      {"NOTHING alone empties the list without defaults",
       "",
       "prequest { processing_purpose: PROCESSING_PURPOSE_NOTHING }",
       "prequest { }",
       {Delta("", "SKIP_DEFAULT_PROCESSING_PURPOSE",
              "processing_purpose: 21")}},
      {"NOTHING alone skips the defaults",
       "processing_purpose: [1]",
       "prequest { processing_purpose: PROCESSING_PURPOSE_NOTHING }",
       "prequest { }",
       {Delta("", "SKIP_DEFAULT_PROCESSING_PURPOSE",
              "processing_purpose: 21")}},
      {"NOTHING beside others merges",
       "processing_purpose: [1]",
       "prequest { processing_purpose: [21, 2] }",
       "prequest { processing_purpose: [1, 21, 2] }",
       {Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 1"),
        Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 21"),
        Delta("", "DEFAULT_PROCESSING_PURPOSE", "processing_purpose: 2")}},
      {"ads NONE alone",
       "ads_processing_purpose: [1]",
       "prequest { ads_processing_purpose: DATA_USAGE_NONE }",
       "prequest { }",
       {Delta("", "SKIP_DEFAULT_ADS_PROCESSING_PURPOSE",
              "ads_processing_purpose: 0")}},
      {"rollout X into [X]: one record",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT]",
       "prequest { request_policy_rollout_enforcement_mode: DMA52_OPT_OUT }",
       "prequest { request_policy_rollout_enforcement_mode: DMA52_OPT_OUT }",
       {Delta("", "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE",
              "request_policy_rollout_enforcement_mode: 3")}},
      {"post-access filtering already promised",
       "post_access_filtering: true",
       "prequest { poe_enforced_return_policies: DMA52 }",
       "prequest { poe_enforced_return_policies: DMA52 }",
       {}},
      {"cross use already set",
       "dma52_cross_use_offered_together: true",
       "prequest { dma52_cross_use_offered_together: false }",
       "prequest { dma52_cross_use_offered_together: false }",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finish ended the span in the previous round, so every case needs an empty record list and a
    // newly started, sampled span.
    records_.clear();
    span_.Start(nullptr, trace::kLocal, "request");
    span_.Mask |= trace::kSampled;
    // Lives for one round only, so its destructor withdraws the configuration before the next case
    // publishes its own.
    Defaults d(std::string("source: FLAG_OVERRIDE ") + c.config);
    auto got = GetWithDefault(WithHolder(c.held), 1);
    ASSERT_TRUE(got.ok());
    // The result has a prequest even where the wanted one is empty, because the default step
    // creates it.
    EXPECT_EQ(Line(got.value()), Line(Pc(c.want)));
    Strings want = {"inactive_reason: REASON_CONFIG_NO_MATCH"};
    want.insert(want.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(Finish(31), want);
  }
}

TEST_F(Traced, NoRecordingSpanNoRecords) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  // Both bits have to go, since either one is enough for the default step to record.
  span_.Mask &= ~(trace::kSampled | trace::kSpeculative);
  auto got = GetWithDefault(ctx_, 1);
  ASSERT_TRUE(got.ok());
  // The default is applied all the same: tracing decides only what is recorded, not what is sent.
  EXPECT_EQ(got.value().prequest().origin_associated_product_id(), 55);
  span_.Mask |= trace::kSampled;  // so that the record is written at all
  EXPECT_EQ(Finish(31), Strings{});
}

TEST_F(Traced, SpeculativeSpanRecords) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  // Swaps one bit for the other, leaving the speculative one as the only reason to record.
  span_.Mask = (span_.Mask & ~trace::kSampled) | trace::kSpeculative;
  ASSERT_TRUE(GetWithDefault(ctx_, 1).ok());
  EXPECT_EQ(Finish(31).size(), 1u);
}

// The flag governs the snapshots on channel 0 but not the records on channel 31, which depend on
// the span alone.
TEST_F(Traced, TraceFlagOffStillWritesDefaultRecords) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  FlagOverride off("ddt_trace", "false");
  ASSERT_TRUE(GetForRequest(ctx_).ok());
  PrivacyContext in = Pc("ddt { }");
  // The returned context is dropped on purpose: only the "Received" snapshot, which must not
  // appear, matters here.
  MergeFromRequest(ctx_, &in);
  EXPECT_EQ(Finish(0), Strings{});
  EXPECT_EQ(Finish(31),
            Strings{Delta("product_id: 55", "DEFAULT_ORIGIN_PRODUCT_ID")});
}

// The configuration is active and would supply 55, so the missing product id and the empty channel
// 31 show that the default step was not run at all.
TEST_F(Traced, GetForResponseAppliesNoDefaults) {
  Defaults d("source: FLAG_OVERRIDE origin_product_id: 55");
  auto got = GetForResponse(WithHolder("ddt { source: 2 }"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Line(got.value()), "ddt { source: SOURCE_KORVANE }");
  EXPECT_EQ(Finish(0), Strings{"Returning: ddt { source: SOURCE_KORVANE }"});
  EXPECT_EQ(Finish(31), Strings{});
}

TEST_F(Traced, MergeFromRequest) {
  // Absent incoming: a new context holding only a fresh id.
  Context c1 = MergeFromRequest(ctx_, nullptr);
  auto v1 = Get(c1, 3);
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(v1.value().id().has_rand_lo());
  EXPECT_EQ(Line(v1.value()).find("ddt"), std::string::npos);
  // The id field takes one tag byte and one length byte, then two fixed64 values of one tag byte
  // and eight data bytes each: 2 + 2 * 9 = 20. Any other field would raise the total.
  EXPECT_EQ(v1.value().ByteSizeLong(), 20u);  // id {two fixed64} only

  // Without a holder the returned context carries the merge; an incoming
  // context without id is given one in place.
  PrivacyContext in = Pc("prequest { origin_associated_product_id: 4 }");
  Context c2 = MergeFromRequest(ctx_, &in);
  EXPECT_TRUE(in.has_id());
  // Comparing with `in` after the call also covers the new id, since it was written into `in`
  // before the merge.
  EXPECT_EQ(Line(Get(c2, 3).value()), Line(in));
  // A context is not changed by deriving from it, so a caller that goes on with the old one would
  // not see the merge.
  EXPECT_EQ(Holder(ctx_), nullptr);

  // Into an existing holder: present fields replace, the id is kept.
  PrivacyContext second = Pc("ddt { source: 2 } id { rand_lo: 9 rand_hi: 9 }");
  Context c3 = MergeFromRequest(c2, &second);
  // The same pointer means that the holder was reused and not cloned, which is why the checks
  // below can read through `c2`.
  EXPECT_EQ(Holder(c3), Holder(c2));
  // The id that came with `second` is the one stored: no new one is made for a context that
  // already has an id.
  EXPECT_EQ(Get(c2, 3).value().id().rand_lo(), 9u);
  // `second` has no prequest, so the one from the earlier merge stays.
  EXPECT_EQ(Get(c2, 3).value().prequest().origin_associated_product_id(), 4);
  // One "Received" snapshot for each of the three merges, including the one with a null context.
  EXPECT_EQ(Finish(0).size(), 3u);
}

TEST_F(Traced, MergeFromResponse) {
  Context ctx = WithHolder(
      "ddt { source: 2 } policy_evaluation_results { "
      "dma52_return_row_allowed_count: 3 dma52_return_row_denied_count: 1 }");
  PrivacyContext in = Pc(
      "policy_evaluation_results { dma52_return_row_allowed_count: 2 } sot { "
      "ostrel_keyed_mappings { ostrel_id: 77 } }");
  // The allowed counts add up, 3 + 2 = 5, and the denied count stays at 1 because the response has
  // none. The sot is not taken over.
  MergeFromResponse(ctx, &in);
  EXPECT_EQ(Line(Get(ctx, 3).value()),
            Line(Pc("ddt { source: 2 } policy_evaluation_results { "
                    "dma52_return_row_allowed_count: 5 "
                    "dma52_return_row_denied_count: 1 }")));
  {
    // With the flag off the allowed count must stay at 5 and not become 7, while the ddt sources
    // are still joined, [2] with 4 giving [2, 4]. The braces end the override before the checks
    // that follow.
    FlagOverride off("ddt_enable_multihop_propagation_of_evaluation_result",
                     "false");
    PrivacyContext ddt =
        Pc("ddt { source: 4 } policy_evaluation_results { "
           "dma52_return_row_allowed_count: 2 }");
    MergeFromResponse(ctx, &ddt);
  }
  EXPECT_EQ(Line(Get(ctx, 3).value()),
            Line(Pc("ddt { source: [2, 4] } policy_evaluation_results { "
                    "dma52_return_row_allowed_count: 5 "
                    "dma52_return_row_denied_count: 1 }")));
  // The incoming context is logged, redacted; no holder: nothing at all.
  MergeFromResponse(ctx_, &in);
  // The ostrel_id of 77 is absent from the logged view, although the mapping that held it is still
  // shown.
  EXPECT_EQ(Finish(0).front(),
            "Response_Received: sot { ostrel_keyed_mappings { } } "
            "policy_evaluation_results { dma52_return_row_allowed_count: 2 }");
  // Three calls were made but only two were logged, as the last one ran on a context without a
  // holder. The earlier Finish ended the span, so this one reads the same records again.
  EXPECT_EQ(Finish(0).size(), 2u);
}

// The snapshot is the payload's own copy, turned into the redacted view
// only when the span is written.
TEST_F(Traced, SnapshotOutlivesTheLoggedContext) {
  auto pc = std::make_unique<PrivacyContext>(
      Pc("sot { ostrel_keyed_mappings { ostrel_id: 5 is_primary: true } }"));
  logger::Log(ctx_, "Received", pc.get());
  // Changing and then freeing the original before the span is finished would show up in the output
  // if the logger had kept only the pointer.
  pc->mutable_sot()->Clear();
  pc.reset();
  // The content from before the Clear is written, without the ostrel_id but with is_primary.
  EXPECT_EQ(Finish(0), Strings{"Received: sot { ostrel_keyed_mappings { "
                               "is_primary: true } }"});
}

}  // namespace
}  // namespace qcm::privacy::context::privacycontext
