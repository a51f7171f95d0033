/*
 * Checks the monitoring records at both layers. MonitoringDataTest passes Flags and Caller values
 * by hand, so it can cover each branch of the product-id logic, the tag parsing and the warning
 * limiter without a request context. OverContextTest then repeats the main cases through real
 * contexts and process flags, to show that the caller is gathered correctly. Many tests are tables
 * in which a nullopt product id means the field must be unset, which differs from a field present
 * with value 0.
 */
#include "privacy/context/monitoringdata/monitoringdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "context/context.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::privacy::context::monitoringdata {
namespace {

using ::privacy::context::PrivacyContext;
using ::privacy::context::lib::MonitoringData;
using ::qcm::stats::tallix::tallix::Handle;
using ::qcm::testing::logrecorder::LogRecorder;

// A tag context holding the encoded tag string `tags`.
Handle TagContext(const char* tags) {
  // In the encoded form used by these tests, \x02 precedes a key and \x03 precedes its value.
  Handle::Fields f;
  f.tags = tags;
  return Handle(std::move(f));
}

// Setting the id also makes the prequest present, so a summary of this context has has_prc set
// too.
PrivacyContext WithProductId(int32_t id) {
  PrivacyContext pc;
  pc.mutable_prequest()->set_origin_associated_product_id(id);
  return pc;
}

::RPC_Request UnaryRequest(const PrivacyContext* pc) {
  ::RPC_Request req;
  // With null the field stays absent, which is not the same as an empty context being present.
  if (pc != nullptr) *req.mutable_privacy_context() = *pc;
  return req;
}

::RPC_Request StreamRequest(const PrivacyContext& pc) {
  ::RPC_Request req;
  *req.mutable_stream_header()->mutable_privacy_context() = pc;
  return req;
}

// Runs the log and tag registrations once per suite, before its first test.
class MonitoringDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::qcm::base::log::RegisterLog();
    ::qcm::stats::tallix::tallix::RegisterTallix();
  }
};

// The header product 7 must not show up anywhere: with propagation off, none of the inputs are
// summarised.
TEST_F(MonitoringDataTest, PropagationOffGivesTheSharedRecordEverywhere) {
  const Flags off{.rpc_propagation = false};
  const PrivacyContext pc = WithProductId(7);
  const ::RPC_Request req = UnaryRequest(&pc);
  ::RPC_Response resp;
  *resp.mutable_privacy_context() = pc;
  const Caller caller;
  const MonitoringData* shared = &SharedEmptyRecord();

  // The element type is optional<Record>, so the plain Record of FromPrivacyContext converts and
  // one loop can check all the builders. The null-header entries show that the flag is tested
  // before the header.
  std::optional<Record> got[] = {
      FromPrivacyContext(off, &pc),
      FromPrivacyContext(off, nullptr),
      FromRequest(off, caller, &req),
      FromRequest(off, caller, nullptr),
      FromResponseServer(off, &resp),
      FromResponseServer(off, nullptr),
      FromResponseClient(off, caller, &resp),
      FromResponseClient(off, caller, nullptr),
  };
  for (size_t i = 0; i < std::size(got); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_TRUE(got[i]->shared());
    // Compares addresses: an equal but separately allocated empty record would fail.
    EXPECT_EQ(&got[i]->get(), shared);
  }
  // The shared record lacks even the explicit product id 0 that a summary of a null context has.
  EXPECT_EQ(shared->ByteSizeLong(), 0u);
}

TEST_F(MonitoringDataTest, AbsentHeadersGiveNothing) {
  // Default Flags have propagation on, so here the null header decides and the result is nullopt,
  // not the shared record.
  const Flags on;
  EXPECT_FALSE(FromRequest(on, Caller(), nullptr).has_value());
  EXPECT_FALSE(FromResponseServer(on, nullptr).has_value());
  EXPECT_FALSE(FromResponseClient(on, Caller(), nullptr).has_value());
}

// Covers each marker by presence, then the null context.
TEST_F(MonitoringDataTest, ContextSummary) {
  PrivacyContext pc = WithProductId(11);
  // Calling the mutable accessor is enough to make the submessage present, though it stays empty;
  // the summary looks only at presence.
  pc.mutable_ddt();
  pc.mutable_id()->set_rand_lo(1);
  // Only the number of purposes is checked below, not which one it is.
  pc.mutable_prequest()->add_processing_purpose(
      static_cast<
          ::privacy::data_governance::attributes::ProcessingPurpose::Purpose>(
          3));
  pc.mutable_policy_evaluation_results();
  Record r = FromPrivacyContext(Flags(), &pc);
  EXPECT_FALSE(r.shared());
  EXPECT_TRUE(r->has_ddt());
  EXPECT_TRUE(r->has_prc());
  EXPECT_TRUE(r->has_privacy_context_id());
  // The record's field is itself named has_sot, so this asks whether that field is present: it
  // must be unset, not set to false.
  EXPECT_FALSE(r->has_has_sot());
  EXPECT_EQ(r->origin_product_id(), 11);
  EXPECT_EQ(r->processing_purpose_size(), 1);
  EXPECT_TRUE(r->has_policy_evaluation_results());

  Record none = FromPrivacyContext(Flags(), nullptr);
  EXPECT_TRUE(none->has_origin_product_id());
  // One byte of field tag and one byte for the value 0; any other field set by the summary would
  // make it longer.
  EXPECT_EQ(none->ByteSizeLong(), 2u);  // only origin_product_id = 0
}

// Runs the branches of FromRequest over header product, caller product and holder. The expected
// flags exclude each other: a record is marked default-sent, or lacking a wrapper, or neither.
TEST_F(MonitoringDataTest, RequestFromTheCallersSide) {
  const PrivacyContext seven = WithProductId(7);
  struct Case {
    const char* what;
    ::RPC_Request header;
    Caller caller;
    bool default_sent;
    bool no_wrapper;
    std::string protocol;
    std::optional<int32_t> product_id;  // nullopt: unset
  };
  // Product 7 with no product on the caller's side gives default_sent, with or without a holder. A
  // missing holder counts only when the header has no product, and then the id is cleared. With a
  // holder and no product anywhere the id remains present as 0. The last case has a context that
  // is present but empty, so the stream header only changes the protocol name.
  const Case cases[] = {
      {"unary without context, no holder",
       UnaryRequest(nullptr),
       {},
       false,
       true,
       "UNARY_PELLIN",
       std::nullopt},
      {"stream with product 7, no holder",
       StreamRequest(seven),
       {},
       true,
       false,
       "",
       7},
      {"unary with product 7, holder without product",
       UnaryRequest(&seven),
       {.has_holder = true},
       true,
       false,
       "",
       7},
      {"product 7 from a caller with product 7",
       UnaryRequest(&seven),
       {.has_holder = true, .product_id = 7},
       false,
       false,
       "",
       7},
      {"no product, holder present",
       UnaryRequest(nullptr),
       {.has_holder = true},
       false,
       false,
       "",
       0},
      {"stream without context, no holder",
       StreamRequest(PrivacyContext()),
       {},
       false,
       true,
       "BIDI_PELLIN",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Record> r = FromRequest(Flags(), c.caller, &c.header);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get().has_default_origin_product_id_sent(), c.default_sent);
    EXPECT_EQ(r->get().has_no_pc_wrapper(), c.no_wrapper);
    EXPECT_EQ(r->get().protocol_type(), c.protocol);
    // The empty string expected above cannot tell unset from empty, so presence is checked
    // separately.
    EXPECT_EQ(r->get().has_protocol_type(), c.no_wrapper);
    EXPECT_EQ(r->get().has_origin_product_id(), c.product_id.has_value());
    EXPECT_EQ(r->get().origin_product_id(), c.product_id.value_or(0));
    // Default Flags leave the tag comparison off, so the field must stay unset in all cases.
    EXPECT_FALSE(r->get().has_tallix_propagated_product_id());
  }
}

// A request's stream header decides: its context is read, not the header's
// own field.
TEST_F(MonitoringDataTest, StreamHeaderContextWins) {
  const PrivacyContext five = WithProductId(5);
  ::RPC_Request req = StreamRequest(WithProductId(7));
  *req.mutable_privacy_context() = five;
  // Both places hold a context: the stream header's 7 must win over the header's own 5.
  EXPECT_EQ(FromRequest(Flags(), {}, &req)->get().origin_product_id(), 7);
  ::RPC_Response resp;
  *resp.mutable_privacy_context() = five;
  // A stream header without a context still hides the header's own 5, so the summary is that of a
  // null context: id 0 and no prequest marker.
  resp.mutable_stream_header();
  EXPECT_EQ(FromResponseServer(Flags(), &resp)->get().origin_product_id(), 0);
  EXPECT_FALSE(FromResponseServer(Flags(), &resp)->get().has_prc());
}

TEST_F(MonitoringDataTest, ClientResponseNamesTheCallersProduct) {
  ::RPC_Response resp;
  *resp.mutable_privacy_context() = WithProductId(5);
  // The ddt shows that the other parts still come from the response while the id comes from the
  // caller.
  resp.mutable_privacy_context()->mutable_ddt();

  std::optional<Record> caller9 =
      FromResponseClient(Flags(), {.has_holder = true, .product_id = 9}, &resp);
  EXPECT_EQ(caller9->get().origin_product_id(), 9);
  EXPECT_TRUE(caller9->get().has_ddt());

  // The response's 5 is cleared and there is no caller product to replace it.
  std::optional<Record> no_holder = FromResponseClient(Flags(), {}, &resp);
  EXPECT_FALSE(no_holder->get().has_origin_product_id());

  // The server form has no caller, so the header's own id stays.
  EXPECT_EQ(FromResponseServer(Flags(), &resp)->get().origin_product_id(), 5);
}

// Every case with a tag context must set the field, even when the value falls back to 0.
TEST_F(MonitoringDataTest, TagProductIdParsedIntoThirtyTwoBits) {
  struct Case {
    const char* tags;
    int32_t want;
  };
  // 2147483647 is the largest value that fits, and one more gives 0. 4294967303 would become 7 if
  // it were cut to 32 bits, so it must give 0 as well. Trailing text as in "12x" fails the whole
  // value, and of two matching tags the first, 3, is used. The literals are split after \x03
  // because a hex escape takes in all hex digits that follow, including the letters of "abc"; a
  // minus sign ends it, so that case needs no split.
  const Case cases[] = {
      {"\x02privacy_context_product_id\x03"
       "42",
       42},
      {"\x02privacy_context_product_id\x03-2147483648", -2147483648},
      {"\x02privacy_context_product_id\x03"
       "2147483647",
       2147483647},
      {"\x02privacy_context_product_id\x03"
       "2147483648",
       0},
      {"\x02privacy_context_product_id\x03"
       "4294967303",
       0},  // 2^32 + 7
      {"\x02privacy_context_product_id\x03"
       "abc",
       0},
      {"\x02privacy_context_product_id\x03"
       "12x",
       0},
      {"\x02other\x03"
       "5",
       0},
      {"\x02privacy_context_product_id\x03"
       "3\x02privacy_context_product_id"
       "\x03"
       "4",
       3},
  };
  const Flags compare{.compare_with_tallix_tags = true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    // Named rather than temporary, because the Caller only borrows its address.
    Handle h = TagContext(c.tags);
    MonitoringData r;
    SetTallixPropagatedProductID(compare, {.tags = &h}, r);
    EXPECT_TRUE(r.has_tallix_propagated_product_id());
    EXPECT_EQ(r.tallix_propagated_product_id(), c.want);
  }

  // Without a tag context, or with the comparison off, the field stays
  // unset.
  Handle h = TagContext(
      "\x02privacy_context_product_id\x03"
      "1");
  // One record goes through both calls, so the check after them fails if either call writes the
  // field.
  MonitoringData r;
  SetTallixPropagatedProductID(compare, {}, r);
  SetTallixPropagatedProductID(Flags(), {.tags = &h}, r);
  EXPECT_FALSE(r.has_tallix_propagated_product_id());

  // FromRequest fills it.
  ::RPC_Request req;
  // The request is empty and there is no holder, yet the tag id is still set: that step runs after
  // the branches on product and holder.
  EXPECT_EQ(FromRequest(compare, {.tags = &h}, &req)
                ->get()
                .tallix_propagated_product_id(),
            1);
}

// Passes times explicitly, so the 600-second interval can be tested without waiting.
TEST_F(MonitoringDataTest, UnparsableTagWarnsOncePerTenMinutes) {
  // Far past any warning an earlier test let through the process's gate.
  const auto t0 = util::time::rate::Now() + std::chrono::hours(24);
  const Flags compare{.compare_with_tallix_tags = true};
  Handle h = TagContext(
      "\x02privacy_context_product_id\x03"
      "abc");
  LogRecorder rec;
  // The call at t0 passes the gate and starts the interval; those 300 and 540 seconds later fall
  // inside it. The value must be 0 each time, since the gate limits the warning and not the
  // parsing.
  for (auto at :
       {t0, t0 + std::chrono::minutes(5), t0 + std::chrono::minutes(9)}) {
    MonitoringData r;
    SetTallixPropagatedProductIDAt(compare, {.tags = &h}, r, at);
    EXPECT_EQ(r.tallix_propagated_product_id(), 0);
  }
  EXPECT_THAT(rec.Texts(::qcm::base::logsink::Severity::kWarning),
              ::testing::ElementsAre(kUnparsableTagWarning));
  MonitoringData r;
  // 660 seconds after t0 the interval has passed, so a second warning goes through; the recorder
  // still holds the first, hence 2.
  SetTallixPropagatedProductIDAt(compare, {.tags = &h}, r,
                                 t0 + std::chrono::minutes(11));
  EXPECT_EQ(rec.Texts(::qcm::base::logsink::Severity::kWarning).size(), 2u);
}

// The builders over a real request context: a held privacy context and a
// tag context under their keys, and the process's flags.
class OverContextTest : public MonitoringDataTest {
 protected:
  using Context = ::qcm::context::Context;
  // Hides the base fixture's static function of the same name, so the base set-up has to be called
  // explicitly.
  static void SetUpTestSuite() {
    MonitoringDataTest::SetUpTestSuite();
    wrapper::RegisterWrapper();
  }

  // A context whose holder holds `held` (null: a holder holding nothing).
  static Context WithHolder(const PrivacyContext* held) {
    Context c = privacycontext::WithPrivacyContextWrapper(
        ::qcm::context::Background(), false);
    if (held != nullptr) privacycontext::Holder(c)->Put(held);
    return c;
  }
  static Context WithTags(const Context& parent, const Handle& h) {
    // Stores only the address, so `h` must outlive the context. The value's type is the const
    // Handle* that CallerOf asks the context for.
    return Context::WithValue(parent,
                              &::qcm::stats::tallix::tallix::TallixKey(),
                              static_cast<const Handle*>(&h));
  }
};

// The same rule through the context forms, with the flag read from the process. The holder and the
// headers carry product 7, so a builder that ignored the flag would return a record of its own.
TEST_F(OverContextTest, PropagationOffGivesTheSharedRecord) {
  ::qcm::util::testutil::ScopedFlag off("ddt_rpc_propagation", "false");
  const PrivacyContext seven = WithProductId(7);
  const Context ctx = WithHolder(&seven);
  const ::RPC_Request req = UnaryRequest(&seven);
  ::RPC_Response resp;
  *resp.mutable_privacy_context() = seven;
  std::optional<Record> got[] = {
      FromPrivacyContext(&seven),       FromRequest(ctx, &req),
      FromRequest(ctx, nullptr),        FromResponseServer(&resp),
      FromResponseServer(nullptr),      FromResponseClient(ctx, &resp),
      FromResponseClient(ctx, nullptr),
  };
  for (size_t i = 0; i < std::size(got); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(&got[i]->get(), &SharedEmptyRecord());
  }
}

// Mirrors RequestFromTheCallersSide, but has CallerOf derive the caller from a real context.
TEST_F(OverContextTest, CallerReadFromTheHolder) {
  const PrivacyContext seven = WithProductId(7);
  // Gives a holder whose context lacks a prequest, so has_holder is true while product_id stays
  // unset.
  PrivacyContext ddt_only;
  ddt_only.mutable_ddt();
  struct Case {
    const char* what;
    Context ctx;
    ::RPC_Request header;
    bool default_sent;
    bool no_wrapper;
    std::string protocol;
    std::optional<int32_t> product_id;  // nullopt: unset
  };
  // A holder without a prequest and an empty holder must act alike: both lack a product, so the
  // header's 7 is marked as default-sent. Only the holder with product 7 clears that mark, and the
  // background context has no holder at all.
  const Case cases[] = {
      {"unary without context, no holder", ::qcm::context::Background(),
       UnaryRequest(nullptr), false, true, "UNARY_PELLIN", std::nullopt},
      {"stream with product 7, no holder", ::qcm::context::Background(),
       StreamRequest(seven), true, false, "", 7},
      {"product 7, holder without a prequest", WithHolder(&ddt_only),
       UnaryRequest(&seven), true, false, "", 7},
      {"product 7, empty holder", WithHolder(nullptr), UnaryRequest(&seven),
       true, false, "", 7},
      {"product 7, holder with product 7", WithHolder(&seven),
       UnaryRequest(&seven), false, false, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Record> r = FromRequest(c.ctx, &c.header);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get().has_default_origin_product_id_sent(), c.default_sent);
    EXPECT_EQ(r->get().has_no_pc_wrapper(), c.no_wrapper);
    EXPECT_EQ(r->get().protocol_type(), c.protocol);
    EXPECT_EQ(r->get().has_origin_product_id(), c.product_id.has_value());
    EXPECT_EQ(r->get().origin_product_id(), c.product_id.value_or(0));
  }
  // A holder with a product does not make up for an absent header: the result is still nullopt.
  EXPECT_FALSE(FromRequest(WithHolder(&seven), nullptr).has_value());

  // A client's received record names the holder's product, not the
  // response's; without a holder it names none.
  const PrivacyContext nine = WithProductId(9);
  ::RPC_Response resp;
  *resp.mutable_privacy_context() = WithProductId(5);
  EXPECT_EQ(
      FromResponseClient(WithHolder(&nine), &resp)->get().origin_product_id(),
      9);
  EXPECT_FALSE(FromResponseClient(::qcm::context::Background(), &resp)
                   ->get()
                   .has_origin_product_id());
  // The server form takes no context, so the response's 5 is kept.
  EXPECT_EQ(FromResponseServer(&resp)->get().origin_product_id(), 5);
}

// The comparison needs both the flag and a tag context; the cases take away one at a time.
TEST_F(OverContextTest, TagContextReadWhenComparing) {
  const Handle h = TagContext(
      "\x02privacy_context_product_id\x03"
      "42");
  // The holder is empty, so 42 can only come from the tag.
  const Context tagged = WithTags(WithHolder(nullptr), h);
  // Carries no context, so the product id of the header plays no part in the result.
  const ::RPC_Request req;
  struct Case {
    const char* compare;
    Context ctx;
    std::optional<int32_t> want;  // nullopt: unset
  };
  const Case cases[] = {
      {"true", tagged, 42},
      {"false", tagged, std::nullopt},
      {"true", WithHolder(nullptr), std::nullopt},  // no tag context
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compare);
    ::qcm::util::testutil::ScopedFlag flag(
        "compare_privacy_context_with_tallix_tags", c.compare);
    // The record owns what get() refers to: keep it for the checks.
    const std::optional<Record> rec = FromRequest(c.ctx, &req);
    ASSERT_TRUE(rec.has_value());
    const MonitoringData& got = rec->get();
    EXPECT_EQ(got.has_tallix_propagated_product_id(), c.want.has_value());
    EXPECT_EQ(got.tallix_propagated_product_id(), c.want.value_or(0));
    // A fresh record filled by the direct call must agree with the one from FromRequest, including
    // the field staying unset when either the flag or the tag context is missing.
    MonitoringData direct;
    SetTallixPropagatedProductID(c.ctx, direct);
    EXPECT_EQ(direct.has_tallix_propagated_product_id(), c.want.has_value());
    EXPECT_EQ(direct.tallix_propagated_product_id(), c.want.value_or(0));
  }
}

}  // namespace
}  // namespace qcm::privacy::context::monitoringdata
