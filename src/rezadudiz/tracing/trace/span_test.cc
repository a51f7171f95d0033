/*
 * Checks spans from the sampling decision to the finished record, with a fake clock, a chosen id
 * source and a sink that collects records in memory. The fixture installs these and sets the
 * tracing flags. A test then queues the ids it wants, starts spans, and reads the outcome from
 * their fields, from the collected records or from the captured log. Sampling is a plain function
 * of the trace id and the period, so picking ids at the edge of a threshold makes each decision
 * exact. The last tests cover the trace context header, detached contexts and use from several
 * threads.
 */
#include "rezadudiz/tracing/trace/span.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "context/detach/detach.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "rezadudiz/tracing/testlog/testlog.h"
#include "stats/tallix/tallixquenda/tallixquenda.h"
#include "util/sync/mutex.h"

// The trace context's parent span id and inverse probability, and the
// record's sampling probability, are deprecated in the schema but still
// carried on the wire.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::rezadudiz::tracing::trace {
namespace {

using namespace std::chrono_literals;
using ::qcm::util::time::clock::FakeClock;

// The largest trace id. A trace passes period n when its id is at most kMax / n, so kMax / n and
// kMax / n + 1 lie on the two sides of the threshold. With n = 4 the first is sampled and the
// second is not.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Status SetFlag(const char* name, const std::string& value) {
  return ::qcm::base::flag::Set(name, value);
}

// The clock, id source and sink are process-wide hooks that point into this fixture, so they are
// installed in SetUp and must be taken out again in TearDown.
class SpanTest : public testlog::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // Records carry the global process id, made once start-up has begun.
    ::qcm::base::korvane::SetStartupStateForTest(1);
    RegisterTrace();
    ::qcm::stats::tallix::tallixquenda::RegisterTallixquenda();
    // Tests change these flags and do not all put them back (several end with period 0), so each
    // one is set here. Period 1 lets any trace id pass, which makes a new trace sampled unless a
    // test asks otherwise.
    ASSERT_TRUE(SetFlag("quenda_trace_period", "1").ok());
    ASSERT_TRUE(SetFlag("quenda_enable_bucketed_sampling", "false").ok());
    ASSERT_TRUE(SetFlag("quenda_sampling_config", "").ok());
    ASSERT_TRUE(SetFlag("disable_forced_tracing", "false").ok());
    ASSERT_TRUE(SetFlag("quenda_experimental_speculative_tracing_probability",
                        "0")
                    .ok());
    ASSERT_TRUE(SetFlag("tallix_add_annotations_to_quenda", "true").ok());
    ASSERT_TRUE(SetFlag("tallix_quenda_proto_inverse_probability", "0").ok());
    // The fake clock goes in first, then InitInterval takes up the period flag set above.
    internal::ResetForTest(&clock_);
    internal::InitInterval();
    // Reads active_ at the moment of the call, so a test can switch tracing off and on between two
    // operations on the same span.
    internal::SetSinkForTest([this] { return active_; },
                             [this](const ::TraceRecord& r) {
                               records_.push_back(r);
                             });
    // Hands out the queued ids in order, then 12345 for good once the queue is empty. Spans whose
    // id does not matter can therefore be started without queueing one.
    internal::SetIDSourceForTest([this]() -> uint64_t {
      if (ids_.empty()) return 12345;
      const uint64_t id = ids_.front();
      ids_.pop_front();
      return id;
    });
  }
  // The two hooks capture `this` and the tracing state holds the address of clock_, so they are
  // reset before the fixture is destroyed.
  void TearDown() override {
    internal::SetSinkForTest(nullptr, nullptr);
    internal::SetIDSourceForTest(nullptr);
    internal::ResetForTest(nullptr);
    LogTest::TearDown();
  }
  // Starts a new trace whose span and trace ids are `span_id` and
  // `trace_id`.
  void StartRoot(Span& s, uint64_t trace_id, uint64_t span_id = 7,
                 std::string_view name = "root") {
    // Start draws the span id before the trace id when it begins a new trace. The queue order must
    // match, or the two ids would change places.
    ids_ = {span_id, trace_id};
    s.Start(nullptr, kLocal, name);
  }
  // Affects only later sampling decisions; a span already started keeps the one it has.
  void SetPeriod(uint64_t period) {
    ASSERT_TRUE(SetFlag("quenda_trace_period", std::to_string(period)).ok());
    internal::InitInterval();
  }
  std::vector<std::string> Verbose() {
    std::vector<std::string> out;
    for (const testlog::Entry& e : rec_.Entries()) {
      if (e.verbose) out.push_back(e.text);
    }
    return out;
  }

  // Kept away from Time{}, because started() reads a start time equal to Time{} as not started.
  FakeClock clock_{Time{} + 1000000s};
  bool active_ = true;
  std::vector<::TraceRecord> records_;
  std::deque<uint64_t> ids_;
  // Initiator ids carry the user id in their low 32 bits and the flag bits above them. The cast
  // through uint32_t keeps the id from reaching into those flags.
  const uint64_t euid_ = static_cast<uint32_t>(geteuid());
};

TEST_F(SpanTest, PeriodDecidesNewTraces) {
  struct Case {
    uint64_t period;
    uint64_t trace_id;
    bool sampled;
    double probability;
  };
  const Case cases[] = {
      {0, 1, false, 0},  // threshold 0: never
      {1, kMax, true, 1},
      {1, 1, true, 1},
      {4, kMax / 4, true, 0.25},
      {4, kMax / 4 + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.period << " " << c.trace_id);
    SetPeriod(c.period);
    Span s;
    StartRoot(s, c.trace_id);
    EXPECT_EQ(s.TraceID, c.trace_id);
    EXPECT_EQ(s.ID, 7u);
    EXPECT_EQ(s.ParentID, 0u);
    EXPECT_EQ(s.TracingEnabled(), c.sampled);
    EXPECT_EQ(s.SamplingProbability, c.probability);
    // Masks off the top byte, which holds the time bucket and changes with the clock. What stays
    // is 0x80 for a new trace, plus 0x1 if it was sampled.
    EXPECT_EQ(s.Mask & 0xffffff, c.sampled ? 0x81u : 0x80u);
    EXPECT_EQ(s.InitiatorID, c.sampled ? (euid_ | 0x300000000) : 0);
  }
}

TEST_F(SpanTest, CallerProbabilityServesOnlyWithoutOverride) {
  SetPeriod(1000000);
  Span s;
  // A probability set before Start is taken as the wish of the caller: 0.5 gives inverse 2, and
  // the id kMax / 2 just passes. Period 1000000 alone would refuse that id.
  s.SamplingProbability = 0.5;
  StartRoot(s, kMax / 2);
  EXPECT_TRUE(s.TracingEnabled());
  EXPECT_EQ(s.SamplingProbability, 0.5);

  ASSERT_TRUE(ApplyOverrideRequest([](std::string_view k) -> std::string {
                if (k == "override") return "start";
                if (k == "duration") return "30s";
                return "";
              }).ok());
  Span t;
  t.SamplingProbability = 0.5;
  StartRoot(t, kMax / 2);
  EXPECT_FALSE(t.TracingEnabled());  // the override's period decides
  EXPECT_EQ(t.SamplingProbability, 0);
}

// The bucket is the number of whole 900-second steps, modulo 240, plus 1. Second 899 gives 0 + 1 =
// 1, second 900 gives 2, and 900 * 240 wraps round to 1, so the value stays within 1 to 240.
TEST_F(SpanTest, TimeBucketInTheMaskTopByte) {
  struct Case {
    int64_t unix_seconds;
    uint32_t bucket;
  };
  const Case cases[] = {
      {0, 1}, {899, 1}, {900, 2}, {900 * 239, 240}, {900 * 240 - 1, 240},
      {900 * 240, 1}, {900 * 241, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    FakeClock clock{Time{} + std::chrono::seconds(c.unix_seconds)};
    internal::ResetForTest(&clock);
    Span s;
    StartRoot(s, 99);
    EXPECT_EQ(s.Mask >> 24, c.bucket);
    // The loop's clock dies at the end of this pass, so the fixture clock is put back while the
    // old one still exists.
    internal::ResetForTest(&clock_);
  }
}

TEST_F(SpanTest, ChildrenInheritOrReviseTheDecision) {
  SetPeriod(100);
  struct Case {
    const char* what;
    Mask parent_mask;
    double parent_probability;
    uint64_t parent_initiator;
    uint64_t trace_id;
    bool sampled;
    double probability;
    uint64_t initiator;
  };
  const uint64_t decided = euid_ | 0x300000000;
  // Bit 0x80 in the parent mask allows the child to decide again. Under period 100 a parent at
  // 1/1000 is raised to 0.01 if the trace id is at most kMax / 100, and this process then becomes
  // the initiator. Without 0x80 the parent's decision stands, even for id 5, which would pass. An
  // inherited initiator loses bit 0x200000000, and a traced child left with none gets 1.
  const Case cases[] = {
      {"traced parent without initiator", 0x1, 1, 0, 5, true, 1, 1},
      {"initiator bit cleared", 0x1, 1, 0x300000007, 5, true, 1, 0x100000007},
      {"1/1000 parent revised by period 100", 0x81, 0.001, 0x300000007,
       kMax / 1000, true, 0.01, decided},
      {"untraced parent, trace passes 1/100", 0x80, 0, 0, kMax / 100, true,
       0.01, decided},
      {"untraced parent, trace fails 1/100", 0x80, 0, 0, kMax / 100 + 1, false,
       0, 0},
      {"no 0x80: never revised", 0x0, 0, 0, 5, false, 0, 0},
      {"no 0x80, 1/1000 kept", 0x1, 0.001, 0x100000007, kMax / 1000, true,
       0.001, 0x100000007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Span parent;
    // The parent is never started; its fields are filled in by hand. A trace id other than 0 is
    // what makes the child join this trace instead of opening a new one.
    parent.TraceID = c.trace_id;
    parent.ID = 31;
    parent.Mask = c.parent_mask;
    parent.SamplingProbability = c.parent_probability;
    parent.InitiatorID = c.parent_initiator;
    Span child;
    // One id is enough here, since a child draws its own span id and takes the trace id from its
    // parent.
    ids_ = {8};
    child.Start(&parent, kClientHalf, "child");
    EXPECT_EQ(child.TraceID, c.trace_id);
    EXPECT_EQ(child.ID, 8u);
    EXPECT_EQ(child.ParentID, 31u);
    EXPECT_EQ(child.Type, kClientHalf);
    EXPECT_EQ(parent.NumChildren.load(), 1);
    EXPECT_EQ(child.TracingEnabled(), c.sampled);
    EXPECT_DOUBLE_EQ(child.SamplingProbability, c.probability);
    EXPECT_EQ(child.InitiatorID, c.initiator);
  }
}

TEST_F(SpanTest, ForcedSpeculativeAndInflationarySamples) {
  // Period 0 gives threshold 0, so ordinary sampling refuses and what gets traced below comes from
  // the call or flag under test.
  SetPeriod(0);
  {
    SCOPED_TRACE("AlwaysSample");
    Span s;
    StartRoot(s, 5);
    ASSERT_FALSE(s.TracingEnabled());
    ASSERT_TRUE(SetFlag("disable_forced_tracing", "true").ok());
    s.AlwaysSample();
    EXPECT_FALSE(s.TracingEnabled());
    ASSERT_TRUE(SetFlag("disable_forced_tracing", "false").ok());
    s.AlwaysSample();
    EXPECT_TRUE(s.TracingEnabled());
    EXPECT_EQ(s.SamplingProbability, 1.0);
    EXPECT_EQ(s.InitiatorID, euid_ | 0x300000000);
    s.NeverSample();
    EXPECT_FALSE(s.TracingEnabled());
    EXPECT_EQ(s.SamplingProbability, 0);
    EXPECT_EQ(s.InitiatorID, 0u);
  }
  {
    SCOPED_TRACE("speculative");
    ASSERT_TRUE(SetFlag("quenda_experimental_speculative_tracing_probability",
                        "0.5")
                    .ok());
    Span s;
    StartRoot(s, kMax / 2);
    // 0x8082 is 0x8000, 0x80 and 0x2, without 0x1. A speculative span counts as traced although
    // its sampled bit is clear, which is why NeverSample below cannot stop it.
    EXPECT_EQ(s.Mask & 0xffff, 0x8082u);
    EXPECT_TRUE(s.TracingEnabled());
    EXPECT_EQ(s.InitiatorID, euid_ | 0x300000000);
    s.NeverSample();
    EXPECT_TRUE(s.TracingEnabled());  // 0x8000 stays
    Span t;
    StartRoot(t, kMax / 2 + 1);
    EXPECT_FALSE(t.TracingEnabled());
    // Turned off again before the next block, whose spans have to start untraced.
    ASSERT_TRUE(SetFlag("quenda_experimental_speculative_tracing_probability",
                        "0")
                    .ok());
  }
  {
    SCOPED_TRACE("InflationarySample");
    Span s;
    // One above the threshold for 0.25, so the first call leaves the span untraced and the clamped
    // one, with inverse 1, accepts it.
    StartRoot(s, kMax / 4 + 1);
    s.InflationarySample(0.25);
    EXPECT_FALSE(s.TracingEnabled());
    s.InflationarySample(7);  // clamped to 1
    EXPECT_TRUE(s.TracingEnabled());
    EXPECT_EQ(s.SamplingProbability, 1.0);
    s.InflationarySample(0.001);  // already traced: unchanged
    EXPECT_EQ(s.SamplingProbability, 1.0);
    Span t;
    StartRoot(t, kMax / 4);
    t.InflationarySample(0.25);
    EXPECT_TRUE(t.TracingEnabled());
    EXPECT_EQ(t.SamplingProbability, 0.25);
  }
}

TEST_F(SpanTest, BucketedSampling) {
  SetPeriod(0);
  ASSERT_TRUE(SetFlag("quenda_enable_bucketed_sampling", "true").ok());
  internal::InitBucketedSampler();
  ASSERT_NE(Sampler(), nullptr);
  Span first;
  StartRoot(first, 5, 7, "Recv.M");
  // 0x83 adds the forced bit 0x2 to 0x80 and 0x1, which marks a trace picked by the bucketed
  // sampler and not by the period.
  EXPECT_EQ(first.Mask & 0xff, 0x83u);  // a new name's limiter permits
  EXPECT_EQ(first.SamplingProbability, 1.0);
  EXPECT_EQ(first.InitiatorID, euid_ | 0x300000000);
  // The fake clock has not moved since the first start, so no time has passed that could allow
  // another sample.
  Span second;
  StartRoot(second, 5, 8, "Sent.M");
  EXPECT_FALSE(second.TracingEnabled());  // within the default rate: no
  ASSERT_TRUE(SetFlag("quenda_enable_bucketed_sampling", "false").ok());
}

TEST_F(SpanTest, QueryCostBitAndRecordProbability) {
  // Inverse probability 1 accepts each trace, so the initiator id surely carries the query cost
  // bit: 0x2000000000 together with 0x300000000 gives 0x2300000000.
  ASSERT_TRUE(SetFlag("tallix_quenda_proto_inverse_probability", "1").ok());
  Span s;
  StartRoot(s, 5);
  ASSERT_EQ(s.InitiatorID, euid_ | 0x2300000000);
  s.Finish();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_TRUE(records_[0].tracing_initiator());
  EXPECT_EQ(records_[0].query_cost_sampling_probability(), 1.0);

  ASSERT_TRUE(SetFlag("tallix_add_annotations_to_quenda", "false").ok());
  EXPECT_FALSE(internal::ShouldSampleForQueryCost(5));
  ASSERT_TRUE(SetFlag("tallix_add_annotations_to_quenda", "true").ok());
  ASSERT_TRUE(SetFlag("tallix_quenda_proto_inverse_probability", "0").ok());
  EXPECT_FALSE(internal::ShouldSampleForQueryCost(5));
  // With P = 10 about a tenth of the trace ids pass.
  ASSERT_TRUE(SetFlag("tallix_quenda_proto_inverse_probability", "10").ok());
  // Multiplying by a large odd constant, with wrap-around at 64 bits, spreads the small counter
  // values over the whole id range and keeps them distinct. About 1000 of the 10000 should pass;
  // the bounds leave 200 either way.
  int passed = 0;
  for (uint64_t id = 1; id <= 10000; ++id) {
    passed += internal::ShouldSampleForQueryCost(id * 0x9e3779b97f4a7c15ULL);
  }
  EXPECT_GT(passed, 800);
  EXPECT_LT(passed, 1200);
}

TEST_F(SpanTest, FinishBuildsTheRecord) {
  Span parent;
  StartRoot(parent, 77, 70);
  Span s;
  ids_ = {71};
  s.Start(&parent, kServerHalf, "op");
  Span grandchild;
  // Started only to raise the child count of s to 1. It is not finished, so it adds no record, and
  // it does not count as a child of the root.
  grandchild.Start(&s, kLocal, "gc");
  // Separates the start from the annotations: they are stamped 1000001.5, and the later step of
  // 500ms puts the end at 1000002.0.
  clock_.Advance(1500ms);
  s.Log(3, "k", std::string("v"));
  // An empty key is left unset in the record, and a float is stored in the double field. The two
  // integer widths on channel 4 go to separate fields.
  s.Log(3, "", 1.5f);
  s.Log(4, "i64", 7L);
  s.Log(4, "i32", int32_t{-3});
  s.Log(4, "d", 2.25);
  s.Log(4, "b", true);
  s.Log(4, "lit", "text");
  s.Log(4, "ms", [](::proto2::bridge::MessageSet* ms) {
    // Filled when the record is built.
    ms->MutableExtension(::TraceRecord::message_set_extension)->set_name("in");
  });
  clock_.Advance(500ms);
  s.Finish();
  ASSERT_EQ(records_.size(), 1u);
  const ::TraceRecord& r = records_[0];
  EXPECT_EQ(r.rpc_id(), 71u);
  EXPECT_EQ(r.global_id(), 77u);
  EXPECT_EQ(r.parent_span_id(), 70u);
  EXPECT_TRUE(r.has_process_id());
  EXPECT_EQ(static_cast<uint32_t>(r.trace_mask()), s.Mask);
  EXPECT_EQ(r.sampling_probability(), 1.0);
  EXPECT_EQ(r.name(), "op");
  EXPECT_EQ(r.local_start_time(), 1000000.0);
  EXPECT_EQ(r.local_end_time(), 1000002.0);
  EXPECT_EQ(r.local_stop_time(), 1000002.0);
  EXPECT_EQ(r.span_type(), ::TraceRecord::SPAN_SERVER_HALF);
  EXPECT_FALSE(r.has_tracing_initiator());  // inherited: bit 33 cleared
  EXPECT_EQ(r.initiator_id(), euid_ | 0x100000000);
  EXPECT_FALSE(r.has_query_cost_sampling_probability());
  EXPECT_EQ(r.child_span_count(), 1);
  ASSERT_EQ(r.channelentry_size(), 2);
  // Picks the channel by its id, so the test does not depend on the order of channels. Within a
  // channel the annotations keep the order in which they were logged.
  for (const auto& ce : r.channelentry()) {
    if (ce.channel_id() == 3) {
      ASSERT_EQ(ce.annotationentry_size(), 2);
      EXPECT_EQ(ce.annotationentry(0).key(), "k");
      EXPECT_EQ(ce.annotationentry(0).string_value(), "v");
      EXPECT_EQ(ce.annotationentry(0).timestamp(), 1000001.5);
      EXPECT_FALSE(ce.annotationentry(1).has_key());
      EXPECT_EQ(ce.annotationentry(1).double_value(), 1.5);
    } else {
      ASSERT_EQ(ce.channel_id(), 4u);
      ASSERT_EQ(ce.annotationentry_size(), 6);
      EXPECT_EQ(ce.annotationentry(0).int64_value(), 7);
      EXPECT_EQ(ce.annotationentry(1).int32_value(), -3);
      EXPECT_EQ(ce.annotationentry(2).double_value(), 2.25);
      EXPECT_TRUE(ce.annotationentry(3).boolean_value());
      EXPECT_EQ(ce.annotationentry(4).string_value(), "text");
      EXPECT_EQ(ce.annotationentry(5)
                    .message_value()
                    .GetExtension(::TraceRecord::message_set_extension)
                    .name(),
                "in");
    }
  }
  // A root's record has no parent, and a local span its type.
  clock_.Advance(1s);
  parent.Finish();
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_FALSE(records_[1].has_parent_span_id());
  EXPECT_TRUE(records_[1].tracing_initiator());
  EXPECT_EQ(records_[1].span_type(), ::TraceRecord::SPAN_LOCAL);
  EXPECT_EQ(records_[1].child_span_count(), 1);
  EXPECT_EQ(records_[1].channelentry_size(), 0);
}

TEST_F(SpanTest, FinishWithoutStartAndUntracedOrInactive) {
  Span s;
  StartRoot(s, 5);
  s.Finish();
  // The first Finish used up the start, so this one logs the error and adds no second record.
  s.Finish();
  EXPECT_EQ(records_.size(), 1u);
  EXPECT_EQ(Errors(),
            std::vector<std::string>{"span root finished without matching start"});
  // Neither an inactive sink nor an untraced span makes Finish an error; both drop the record
  // silently, so the error count stays at 1.
  active_ = false;
  Span inactive;
  StartRoot(inactive, 5);
  inactive.Finish();  // tracing inactive: no record
  active_ = true;
  SetPeriod(0);
  Span untraced;
  StartRoot(untraced, 5);
  untraced.Finish();  // not traced: no record
  EXPECT_EQ(records_.size(), 1u);
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(SpanTest, LogKeepsHeadMarkerAndTail) {
  Span s;
  StartRoot(s, 5);
  // One value too many costs two entries, because the marker needs a slot as well. Values 0 to 510
  // stay, 511 and 512 are dropped, and 513 to 1024 form the tail: 511 + 1 + 512 = 1024.
  for (int64_t i = 0; i < 1025; ++i) s.Log(1, "", i);
  s.Finish();
  ASSERT_EQ(records_.size(), 1u);
  ASSERT_EQ(records_[0].channelentry_size(), 1);
  auto entries = records_[0].channelentry(0).annotationentry();
  ASSERT_EQ(entries.size(), 1024);
  EXPECT_EQ(entries[510].int64_value(), 510);
  EXPECT_EQ(entries[511].string_value(), "(2 events discarded)");
  EXPECT_EQ(entries[512].int64_value(), 513);
  EXPECT_EQ(entries[1023].int64_value(), 1024);

  records_.clear();
  // A finished span can be started again and begins with no annotations. With 1026 values the
  // existing marker rises to 3 and the tail starts at 514; no second marker appears.
  StartRoot(s, 5);
  for (int64_t i = 0; i < 1026; ++i) s.Log(1, "", i);
  s.Finish();
  auto more = records_[0].channelentry(0).annotationentry();
  ASSERT_EQ(more.size(), 1024);
  EXPECT_EQ(more[511].string_value(), "(3 events discarded)");
  EXPECT_FALSE(more[511].has_key());
  EXPECT_EQ(more[512].int64_value(), 514);
}

// Accepted by Log through its String() method, whose text is stored as a string value.
struct Named {
  std::string String() const { return "named!"; }
};
struct Opaque {};

TEST_F(SpanTest, LogRefusals) {
  Span s;
  StartRoot(s, 5);
  // Unsigned int is refused because Log takes only the signed integer types; it is not converted.
  s.Log(1, "u", 3u);
  s.Log(1, "o", Opaque{});
  s.Log(1, "n", nullptr);
  s.Log(1, "f", MessageSetBuilder());
  // Its text is taken during this call, and nothing is logged for it, so four refusals remain.
  s.Log(1, "s", Named{});  // a text form is accepted
  EXPECT_EQ(Verbose(),
            (std::vector<std::string>{
                "cannot handle type unsigned int annotation",
                "cannot handle type qcm::rezadudiz::tracing::trace::(anonymous "
                "namespace)::Opaque annotation",
                "cannot handle type <nil> annotation",
                "cannot handle type <nil> annotation"}));
  rec_.Clear();
  // Log asks the sink at each call, so even a traced span refuses while tracing is off. This check
  // comes before the one on the value type.
  active_ = false;
  s.Log(1, "x", 1.0);
  active_ = true;
  Span untraced;
  SetPeriod(0);
  StartRoot(untraced, 5);
  untraced.Log(1, "x", 1.0);
  EXPECT_EQ(Verbose(), (std::vector<std::string>{"tracing disabled",
                                                 "tracing disabled"}));
  s.Finish();
  ASSERT_EQ(records_.size(), 1u);
  // Refused values leave no trace in the record: one channel with one annotation is left from all
  // the calls on s.
  ASSERT_EQ(records_[0].channelentry_size(), 1);
  ASSERT_EQ(records_[0].channelentry(0).annotationentry_size(), 1);
  EXPECT_EQ(records_[0].channelentry(0).annotationentry(0).string_value(),
            "named!");
}

TEST_F(SpanTest, ContextProtoAndViewerURL) {
  Span s;
  EXPECT_FALSE(s.QuendaURL().has_value());
  SetPeriod(4);
  // Id 5 is far below kMax / 4, so the root is traced at 0.25. That gives the inverse probability
  // 4 and a viewer link, which an untraced span would not have.
  StartRoot(s, 5, 9);
  const auto tc = s.ToTraceContextProto();
  EXPECT_EQ(tc.trace_id(), 5u);
  EXPECT_EQ(tc.span_id(), 9u);
  // Set even for a root, where its value is 0.
  EXPECT_TRUE(tc.has_parent_span_id());
  EXPECT_EQ(tc.trace_mask(), s.Mask);
  EXPECT_EQ(tc.inverse_sampling_probability(), 4);
  EXPECT_EQ(tc.initiator_id(), s.InitiatorID);
  EXPECT_EQ(s.QuendaURL().value_or(""),
            "https://" + Viewer().viewer_host +
                "/viewer?span_id=9&start_seconds=1000000&trace_id=5");
  EXPECT_FALSE(TracingEnabled(nullptr));
}

std::string Encode(const ::rezadudiz::tracing::TraceContextProto& tc) {
  // Serializes without the check for required fields, so that a message lacking one can be encoded
  // for the error cases.
  return absl::WebSafeBase64Escape(tc.SerializePartialAsString());
}

TEST_F(SpanTest, StartHTTPHeaderTable) {
  ::rezadudiz::tracing::TraceContextProto full;
  full.set_trace_id(0x1111);
  full.set_span_id(0x2222);
  full.set_parent_span_id(0x3333);
  full.set_trace_mask(0x81);
  // The fraction is dropped on arrival: 7.9 becomes 7, and the span's probability is 1.0 / 7.
  full.set_inverse_sampling_probability(7.9);
  ::rezadudiz::tracing::TraceContextProto missing = full;
  missing.clear_trace_mask();
  std::string padded = Encode(full);
  while (padded.size() % 4 != 0) padded += '=';
  // No base64 text has a length of 4n + 1, since a single leftover character holds only 6 bits.
  // Padding cannot repair it, so decoding has to fail.
  std::string one_over = Encode(full);
  while (one_over.size() % 4 != 1) one_over += 'A';

  Span ctx_parent;
  StartRoot(ctx_parent, 0xabc, 0xdef);
  const ::qcm::context::Context ctx = ::qcm::context::Context::WithValue(
      ::qcm::context::Context(), &SpanKey(), &ctx_parent);

  struct Case {
    const char* what;
    std::string header;
    std::string remote;
    bool continued;
    const char* error;  // the error line's start, or null
  };
  const Case cases[] = {
      {"valid", Encode(full), "127.0.0.1:5000", true, nullptr},
      {"valid, padded", padded, "[::1]:80", true, nullptr},
      {"length % 4 == 1", one_over, "127.0.0.1:5000", false,
       "Bad HTTP trace header: &{Method:GET Path:/rpc "
       "RemoteAddr:127.0.0.1:5000}: "},
      {"missing trace_mask", Encode(missing), "127.0.0.1", false,
       "Bad HTTP trace header: &{Method:GET Path:/rpc RemoteAddr:127.0.0.1}: "
       "proto: required field \"trace_mask\" not set"},
      {"untrusted peer", Encode(full), "192.0.2.1:5000", false, nullptr},
      {"address that does not parse", Encode(full), "somehost:5000", false,
       nullptr},
      {"no header", "", "127.0.0.1:5000", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.Clear();
    ::qcm::net::httpbase::Values header;
    // The map is filled directly, so the key is spelled in canonical form, with a small t in the
    // last word, unlike kTraceContextHeader.
    if (!c.header.empty()) header["X-Korvane-Quendatraceinfo"] = {c.header};
    // The query holds a marker word, so the checks below can tell whether the query has leaked
    // into the logged error.
    auto r = ::qcm::net::httpbase::HttpRequest::Make(
        "GET", "/rpc?token=SECRET", header, "", c.remote);
    ASSERT_TRUE(r.ok());
    Span s;
    // Used only when the header is not continued. A continued trace takes both ids from the
    // header, and the next row replaces whatever is left in the queue.
    ids_ = {0x99};
    s.StartHTTP(*r, "server", ctx);
    if (c.continued) {
      EXPECT_EQ(s.TraceID, 0x1111u);
      EXPECT_EQ(s.ID, 0x2222u);
      EXPECT_EQ(s.ParentID, 0x3333u);
      EXPECT_EQ(s.Mask, 0x81u);
      EXPECT_EQ(s.Type, kServerHalf);
      EXPECT_EQ(s.InitiatorID, 1u);  // traced, no initiator_id
      EXPECT_EQ(s.SamplingProbability, 1.0 / 7);
      EXPECT_EQ(ctx_parent.NumChildren.load(), 0);
    } else {
      EXPECT_EQ(s.TraceID, 0xabcu);  // under the context's span
      EXPECT_EQ(s.ParentID, 0xdefu);
      EXPECT_EQ(s.ID, 0x99u);
      EXPECT_EQ(s.Type, kLocal);
      // Reads the count and sets it back to 0 for the next row. A continued header leaves the
      // context's span without a new child.
      EXPECT_EQ(ctx_parent.NumChildren.exchange(0), 1);
    }
    EXPECT_TRUE(s.started());
    EXPECT_EQ(s.name(), "server");
    const std::vector<std::string> errors = Errors();
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
      EXPECT_EQ(errors[0].find("SECRET"), std::string::npos);
      EXPECT_EQ(errors[0].find(c.header), std::string::npos);
    }
  }
}

TEST_F(SpanTest, HeaderWithInitiatorAndUntracedMask) {
  ::rezadudiz::tracing::TraceContextProto tc;
  tc.set_trace_id(1);
  tc.set_span_id(2);
  tc.set_trace_mask(0x80);
  tc.set_initiator_id(0x55);
  auto r = ::qcm::net::httpbase::HttpRequest::Make(
      "GET", "/", {{"X-Korvane-Quendatraceinfo", {Encode(tc)}}}, "",
      "127.0.0.1:1");
  ASSERT_TRUE(r.ok());
  Span s;
  s.StartHTTP(*r, "x");
  // An initiator id from the header is kept only for a traced span.
  EXPECT_EQ(s.InitiatorID, 0u);  // not traced
  EXPECT_EQ(s.SamplingProbability, 0);
  // 0x8000 alone counts as traced, without 0x1, so the same initiator id is now kept.
  tc.set_trace_mask(0x8000);
  r->Header["X-Korvane-Quendatraceinfo"] = {Encode(tc)};
  s.StartHTTP(*r, "x");
  EXPECT_EQ(s.InitiatorID, 0x55u);
}

TEST(DecodeTraceContextTest, HostileValues) {
  ::rezadudiz::tracing::TraceContextProto tc;
  tc.set_trace_id(1);
  tc.set_span_id(2);
  tc.set_trace_mask(3);
  // An absurd probability is still a well-formed field, so decoding accepts it; decoding checks
  // the format, not the range of values.
  tc.set_inverse_sampling_probability(-1e300);
  const std::string ok = absl::WebSafeBase64Escape(tc.SerializeAsString());
  ASSERT_TRUE(internal::DecodeTraceContext(ok).ok());
  // In turn: characters of the standard alphabet that the URL-safe one lacks, padding without
  // data, a value cut short, and a byte outside the alphabet.
  for (std::string bad : {std::string("+/+/"), std::string("===="),
                          ok.substr(0, ok.size() - 3), std::string("\xff")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::DecodeTraceContext(bad).ok());
  }
}

TEST_F(SpanTest, DetachedContextCarriesAChildSpan) {
  Span parent;
  StartRoot(parent, 5, 6);
  const ::qcm::context::Context ctx = ::qcm::context::Context::WithValue(
      ::qcm::context::Context(), &SpanKey(), &parent);
  ::qcm::context::detach::Detached d = ::qcm::context::detach::FromContext(ctx);
  // The context stores a `Span*`, so the lookup yields a pointer to that pointer, or null if the
  // key is absent.
  Span* const* child = d.ctx.ValueAs<Span*>(&SpanKey());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ((*child)->ParentID, 6u);
  EXPECT_EQ((*child)->name(), "detach.FromContext");
  EXPECT_EQ(parent.NumChildren.load(), 1);
  ASSERT_TRUE(d.done);
  // Finishes the child span. The parent is still open, so the single record belongs to the child.
  d.done();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].name(), "detach.FromContext");
}

TEST_F(SpanTest, ConcurrentLogAndChildren) {
  Span s;
  StartRoot(s, 5);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    // Two tasks share each channel, which gives it 2 * 300 = 600 annotations. That stays below
    // kMaxAnnotations, so nothing is dropped and the total can be checked exactly.
    tasks.emplace_back([&s, t] {
      for (int i = 0; i < 300; ++i) {
        s.Log(static_cast<Chan>(t % 2), "k", int64_t{i});
        Span c;
        // StartRoot has drained ids_ before the threads begin, so the id source only reads the
        // empty queue here and needs no lock.
        c.Start(&s, kLocal, "c");
      }
    });
  }
  // Destroying a jthread joins it, so all tasks have ended before the count is read and the span
  // is finished.
  tasks.clear();
  EXPECT_EQ(s.NumChildren.load(), 1200);
  s.Finish();
  ASSERT_EQ(records_.size(), 1u);
  int total = 0;
  for (const auto& ce : records_[0].channelentry()) {
    total += ce.annotationentry_size();
  }
  EXPECT_EQ(total, 1200);
}

}  // namespace
}  // namespace qcm::rezadudiz::tracing::trace
