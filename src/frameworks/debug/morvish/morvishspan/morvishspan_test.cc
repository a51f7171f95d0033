/*
 * Tests the span against a fake adapter that counts its calls and keeps what it is given, under a
 * fake clock. The fixture installs the clock for the whole process and builds spans that share its
 * metadata and owner. The cases cover the order of the checks, the filling of absent fields and
 * the passing on of adapter errors.
 */
#include "frameworks/debug/morvish/morvishspan/morvishspan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qcm::frameworks::debug::morvish::morvishspan {
namespace {

using namespace std::chrono_literals;
using ::morvish::core::MorvishEntry;
using ::morvish::core::TracingState;
using ::qcm::util::time::clock::FakeClock;
using ::qcm::util::time::clock::Time;

class FakeAdapter : public clientadapter::ClientAdapter {
 public:
  Status InitOk() override {
    ++init_calls;
    return init_error;
  }
  Status Log(const MorvishEntry& entry) override {
    // Stores a copy, so later changes to the caller's entry do not alter the record.
    logged.push_back(entry);
    return log_error;
  }
  std::string SystemName() override { return "fake"; }

  int init_calls = 0;
  // Both errors are default-constructed, and the tests rely on that being ok: an adapter left as
  // created accepts each entry.
  Status init_error;
  Status log_error;
  std::vector<MorvishEntry> logged;
};

class MorvishSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvishspan();
    internal::SetClockForTest(&clock_);
    meta_->set_trace_id(11);
    meta_->set_name("op");
    owner_->set_ostrel_id(42);
  }
  // The global pointer would otherwise dangle, since clock_ dies with the fixture.
  void TearDown() override { internal::SetClockForTest(nullptr); }
  Span Make(TracingState state, std::shared_ptr<FakeAdapter> adapter) {
    return Span(meta_, owner_, state, std::move(adapter));
  }

  // A fixed instant whose microsecond digits all differ from zero except one, so a lost or
  // rescaled digit shows up in the expected stamps.
  FakeClock clock_{Time{} + 1234567890123456us};
  std::shared_ptr<::morvish::core::TracerMetadata> meta_ =
      std::make_shared<::morvish::core::TracerMetadata>();
  std::shared_ptr<::morvish::core::TraceOwner> owner_ =
      std::make_shared<::morvish::core::TraceOwner>();
};

TEST_F(MorvishSpanTest, ChecksRunInOrderAndLeaveTheEntryUnchanged) {
  auto ready = std::make_shared<FakeAdapter>();
  auto broken = std::make_shared<FakeAdapter>();
  broken->init_error = Status::New("adapter down");
  struct Case {
    const char* what;
    Span span;
    bool nil_entry;
    const Status* want;
  };
  // Where a row breaks several conditions, the earliest check must win: the first has a null
  // entry, no adapter and a disabled state, yet wants ErrNilEntry. The third has a failing adapter
  // and a disabled state, and wants ErrAdapterNotReady.
  Case cases[] = {
      {"nil entry, no adapter", Make(::morvish::core::TRACING_STATE_DISABLED,
                                     nullptr),
       true, &ErrNilEntry()},
      {"no adapter", Make(::morvish::core::TRACING_STATE_ENABLED, nullptr),
       false, &ErrAdapterNotReady()},
      {"InitOk fails, disabled", Make(::morvish::core::TRACING_STATE_DISABLED,
                                      broken),
       false, &ErrAdapterNotReady()},
      {"suppressed", Make(::morvish::core::TRACING_STATE_SUPPRESSED_BY_PROCESSOR,
                          ready),
       false, &ErrNotEnabled()},
      {"unspecified", Make(::morvish::core::TRACING_STATE_UNSPECIFIED, ready),
       false, &ErrNotEnabled()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MorvishEntry entry;
    // The log line carries no time stamp, so filling it too early would change the serialized
    // bytes compared below.
    entry.mutable_payload()->add_logs()->set_msg("m");
    const std::string before = entry.SerializeAsString();
    Status s = c.span.LogMorvishEntry(c.nil_entry ? nullptr : &entry);
    EXPECT_TRUE(s.Is(*c.want)) << s.Text();
    EXPECT_EQ(s.Text(), c.want->Text());
    EXPECT_EQ(entry.SerializeAsString(), before);
  }
  // Only the third row reaches this adapter; its InitOk failure ends the call before the state is
  // looked at.
  EXPECT_EQ(broken->init_calls, 1);
  // The last two rows share this adapter. Each passes the InitOk check and then stops at the
  // state, so nothing is logged.
  EXPECT_EQ(ready->init_calls, 2);  // asked on every call
  EXPECT_TRUE(ready->logged.empty());
  EXPECT_EQ(ErrAdapterNotReady().Text(),
            "client adapter is not set or not initialized");
  EXPECT_EQ(ErrNotEnabled().Text(), "Morvish span is not enabled");
  EXPECT_EQ(ErrNilEntry().Text(), "MorvishEntry is nil");
}

TEST_F(MorvishSpanTest, FillsByPresence) {
  auto adapter = std::make_shared<FakeAdapter>();
  Span span = Make(::morvish::core::TRACING_STATE_ENABLED, adapter);
  EXPECT_EQ(span.TracingState(), ::morvish::core::TRACING_STATE_ENABLED);
  EXPECT_EQ(span.TracerMetadata(), meta_);
  EXPECT_EQ(span.TraceOwner(), owner_);

  MorvishEntry fresh;
  fresh.mutable_payload()->add_logs()->set_msg("a");
  // This line brings its own stamp, 5, between two that have none: the loop must skip it and still
  // fill the one after it.
  fresh.mutable_payload()->add_logs()->set_micro_timestamp(5);
  fresh.mutable_payload()->add_logs()->set_msg("c");
  ASSERT_TRUE(span.LogMorvishEntry(&fresh).ok());
  EXPECT_EQ(fresh.tracer_metadata().trace_id(), 11u);
  EXPECT_EQ(fresh.owner().ostrel_id(), 42);
  EXPECT_EQ(fresh.micro_timestamp(), 1234567890123456);
  EXPECT_EQ(fresh.payload().logs(0).micro_timestamp(), 1234567890123456);
  EXPECT_EQ(fresh.payload().logs(1).micro_timestamp(), 5);
  EXPECT_EQ(fresh.payload().logs(2).micro_timestamp(), 1234567890123456);

  MorvishEntry own;
  own.set_micro_timestamp(0);  // present: stays 0 and is copied
  // The span's metadata has trace id 11 and its owner has ostrel id 42, so 99 and the crummet id
  // below show whether the entry's own values survive.
  own.mutable_tracer_metadata()->set_trace_id(99);
  own.mutable_owner()->set_crummet_id(7);
  own.mutable_payload()->add_logs()->set_msg("x");
  ASSERT_TRUE(span.LogMorvishEntry(&own).ok());
  EXPECT_EQ(own.micro_timestamp(), 0);
  EXPECT_TRUE(own.payload().logs(0).has_micro_timestamp());
  EXPECT_EQ(own.payload().logs(0).micro_timestamp(), 0);
  EXPECT_EQ(own.tracer_metadata().trace_id(), 99u);
  // An owner that is present is left whole, not merged with the span's: the ostrel id 42 must not
  // appear beside the crummet id.
  EXPECT_FALSE(own.owner().has_ostrel_id());

  MorvishEntry bare;  // no payload: passed on with no line touched
  ASSERT_TRUE(span.LogMorvishEntry(&bare).ok());
  EXPECT_FALSE(bare.has_payload());
  // Guards the index below; the three entries were logged in the order fresh, own, bare.
  ASSERT_EQ(adapter->logged.size(), 3u);
  EXPECT_EQ(adapter->logged[1].SerializeAsString(), own.SerializeAsString());
  EXPECT_EQ(meta_->trace_id(), 11u);  // the span's own are unchanged
}

TEST_F(MorvishSpanTest, AdapterErrorIsReturnedUnchanged) {
  auto adapter = std::make_shared<FakeAdapter>();
  adapter->log_error = Status::New("backend refused");
  Span span = Make(::morvish::core::TRACING_STATE_ENABLED, adapter);
  // An empty entry suffices: the checks pass and the error arises only in the adapter's Log.
  MorvishEntry e;
  Status s = span.LogMorvishEntry(&e);
  EXPECT_TRUE(s.Is(adapter->log_error));
}

}  // namespace
}  // namespace qcm::frameworks::debug::morvish::morvishspan
