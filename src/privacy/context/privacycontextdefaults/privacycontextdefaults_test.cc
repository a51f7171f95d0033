// The start-up build of the default privacy attributes, run in-process on
// tables of flag, environment and host inputs; the parse forms; the overlay;
// break-glass entries; the product-id setter marker.
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "tech/label/proto/label.pb.h"
#include "util/gofmt/format.h"
#include "util/hash/fingerprint2011/fingerprint2011.h"
#include "util/testutil/scoped_env.h"

namespace qcm::privacy::context::privacycontextdefaults {
namespace {

using ::google::protobuf::TextFormat;
using internal::DecodeStdBase64;

// Encodes with the standard alphabet and padding: each full three bytes become four digits, and a
// tail of one or two bytes is filled out with '='. For "a" (0x61) the digits are 97 >> 2 = 24,
// 'Y', and (97 & 3) << 4 = 16, 'Q', giving "YQ==".
std::string Base64(std::string_view in) {
  static const char* a =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t matter because serialized messages hold bytes above 0x7f: where char is
    // signed, such a byte would sign-extend and overwrite the higher bits of the group.
    uint32_t v =
        uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (size_t r = in.size() - i; r > 0) {
    // With one byte left, in[i + 1] would read past the end of the view, so the second byte is
    // taken only when r is 2.
    uint32_t v = uint8_t(in[i]) << 16 | (r == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += r == 2 ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. A typo in
// a test's text is therefore reported as a failure, but the caller still goes on with whatever was
// parsed.
Attributes Attrs(const std::string& text) {
  Attributes a;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &a)) << text;
  return a;
}

std::string AttrsB64(const std::string& text) {
  return Base64(Attrs(text).SerializeAsString());
}

// DRAVIK_TECH_LABELS carrying `overlay` (text form) under the annotations
// key, after the labels in `before`.
std::string TechLabels(const std::string& overlay,
                       std::vector<::tech::label::Label> before = {}) {
  ::tech::label::Labels labels;
  // The extra labels go in ahead of the good one, so a parser that stopped at the first label
  // would never reach the overlay.
  for (auto& l : before) *labels.add_label() = l;
  Overlay o;
  EXPECT_TRUE(TextFormat::ParseFromString(overlay, &o)) << overlay;
  auto* l = labels.add_label();
  l->set_key(std::string(kAnnotationsKey));
  // There are two layers of Base64: the overlay's bytes are encoded into the label's string value,
  // and the Labels message that holds it is encoded again as a whole.
  l->set_str_value(Base64(o.SerializeAsString()));
  return Base64(labels.SerializeAsString());
}

// The printer emits fields in field-number order, not in the order they were set, so the expected
// strings have to follow that order. Single-line mode leaves a space at the end, which is cut here
// so that the expected strings need none.
std::string Text(const Config& c) {
  std::string s;
  TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(c, &s);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The wire form of a setter record holding only the job fingerprint.
std::string BuildSetter(uint32_t job) {
  ::privacy::context::PrivacyAttributesSetter s;
  s.set_prequest_origin_associated_product_id_setter_job(job);
  return s.SerializeAsString();
}

constexpr auto kCorp = ::production::machine_locality::Host::CORP;

// Each row names only the inputs it is about and leaves the other BuildInput members at their
// defaults. Sources are combined field by field: in "flag beats environment" the flag's product id
// 9 replaces the environment's 1, while the purpose, which the flag doesn't give, still comes from
// the environment.
TEST(BuildDefaultsTest, Combinations) {
  struct Case {
    const char* name;
    BuildInput in;
    std::string want;
  };
  // Lists differ in how they treat repeats. DMA52 given twice for enforcement is stored once, with
  // one opt-in mode placed after the environment's opt-out, whereas DMA52 given twice for the
  // global ramp-up is stored twice. A product id of 0 counts as given, which is why the corporate
  // host adds nothing to it.
  const Case cases[] = {
      {"nothing set", {}, ""},
      {"disabled ignores a bad flag",
       {.enable = false, .flag_value = "garbage", .host_kind = kCorp},
       ""},
      {"flag beats environment",
       {.flag_value = AttrsB64("default_product_id: 9"),
        .data_protection_attributes =
            AttrsB64("default_product_id: 1 processing_purpose: "
                     "LIMITED_MANUAL_ACCESS")},
       "source: FLAG_OVERRIDE origin_product_id: 9 processing_purpose: "
       "LIMITED_MANUAL_ACCESS"},
      {"environment opt-out plus flag DMA52 twice",
       {.flag_value = "request_policy_enforcement: [DMA52, DMA52]",
        .data_protection_attributes =
            AttrsB64("request_policy_enforcement_optout: DMA52")},
       "source: FLAG_OVERRIDE request_policy_enforcement: DMA52 "
       "request_policy_rollout_enforcement_mode: DMA52_OPT_OUT "
       "request_policy_rollout_enforcement_mode: DMA52_EXPLICIT_OPT_IN"},
      {"ramp-up duplicates kept, other policies ignored",
       {.flag_value = "request_policy_global_rampup: [DMA52, BRELVIK, DMA52]"},
       "source: FLAG_OVERRIDE request_policy_global_rampup: "
       "DMA52_GLOBAL_RAMPUP request_policy_global_rampup: DMA52_GLOBAL_RAMPUP"},
      {"only field 9 changes only the source",
       {.flag_value = "dma52_post_access_filtering_approval_id: 4"},
       "source: FLAG_OVERRIDE"},
      {"corporate host alone",
       {.host_kind = kCorp},
       "source: INTRINSIC origin_product_id: 101794855 processing_purpose: "
       "LIMITED_MANUAL_ACCESS"},
      {"corporate host inside a test",
       {.host_kind = kCorp, .test_tmpdir = "/t"},
       ""},
      {"other host kind",
       {.host_kind = ::production::machine_locality::Host::PROD},
       ""},
      {"corporate host after an environment source without product id",
       {.data_protection_attributes =
            AttrsB64("dma52_cross_use_offered_together: true"),
        .host_kind = kCorp},
       "source: ENV_ROLE_DEFAULT origin_product_id: 101794855 "
       "processing_purpose: LIMITED_MANUAL_ACCESS "
       "dma52_cross_use_offered_together: true"},
      {"corporate host with a product id adds nothing",
       {.flag_value = "default_product_id: 0", .host_kind = kCorp},
       "source: FLAG_OVERRIDE origin_product_id: 0"},
      {"bad environment values skipped",
       {.data_protection_attributes = "garbage!", .tech_labels = "garbage"},
       ""},
      {"labels outrank the role default",
       {.data_protection_attributes = AttrsB64("default_product_id: 1"),
        .tech_labels = TechLabels(
            "process { product_association { default_product_id: 0 } }")},
       "source: ENV_JOB_DEFAULT origin_product_id: 0"},
      {"environment break-glass: failing entry dropped, rest applied",
       {.data_protection_attributes = AttrsB64(
            "policies_breakglass { policy: DMA52 reasons { kelvado_id: -1 } } "
            "policies_breakglass { policy: UNSPECIFIED reasons { kelvado_id: 2 "
            "} } "
            "policies_breakglass { reasons { kelvado_id: 3 } } "
            "policies_breakglass { policy: BRELVIK reason { kelvado_id: -5 } "
            "reasons { kelvado_id: 4 } }")},
       "source: ENV_ROLE_DEFAULT policies_breakglass { policy: BRELVIK "
       "reason { kelvado_id: -5 } reasons { kelvado_id: 4 } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row is needed because the source stored by one build would affect
    // which sources the next one may apply.
    Config record;
    // Success is required even of the rows with unreadable environment values or failing
    // break-glass entries: those are dropped without failing the build.
    ASSERT_TRUE(BuildDefaults(c.in, record).ok());
    // Comparing the text of the whole record also catches a field that was set but should not have
    // been.
    EXPECT_EQ(Text(record), c.want);
  }
}

// A bad flag stops the build, unlike a bad environment value. The break-glass entry with
// kelvado_id -1 used here is the same one that the environment row in Combinations merely loses.
TEST(BuildDefaultsTest, BadFlagFailsWithItsText) {
  struct Case {
    const char* name;
    std::string flag;
    std::string want;  // contained in the status text
  };
  const Case cases[] = {
      {"no form parses", "garbage",
       "Invalid value from flag: garbage Error: failed to parse "
       "DataProtectionAttributes"},
      {"invalid break-glass reason",
       "policies_breakglass { policy: DMA52 reasons { kelvado_id: -1 } }",
       "Error: Invalid breakglass reasons (go/ddt-default-breakglass), error: "
       "value -1 < lower limit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config record;
    Status s = BuildDefaults({.flag_value = c.flag}, record);
    ASSERT_FALSE(s.ok());
    // Only a part of the text is compared, so the second row can check the reason for the failure
    // without repeating the flag value.
    EXPECT_NE(s.Text().find(c.want), std::string::npos) << s.Text();
  }
}

// The first entry has two valid reasons and the second has a negative id. The second must leave no
// trace in either place, so both the queue and the record end up with one entry.
TEST(BreakglassTest, QueueHoldsWhatPassed) {
  Config record;
  setDefaultsFromDataProtectionAttributes(
      Attrs(
          "policies_breakglass { policy: DMA52 reasons { kelvado_id: 12 } "
          "reasons { manual_reason: 'x' } } "
          "policies_breakglass { policy: BRELVIK reasons { kelvado_id: -1 } }"),
      Config::ENV_ROLE_DEFAULT, record);
  auto q = GetJustifications();
  // The size is asserted before q[0] is read, as indexing an empty result would be undefined
  // behaviour. The same holds for the justifications below.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Policy, ::ptoken::LogicalPolicy::DMA52);
  ASSERT_EQ(q[0].FormattedJustification.size(), 2u);
  // A numeric reason keeps its value, so 12 becomes "k/12", while a manual reason is represented
  // by its field name and its text 'x' does not appear.
  EXPECT_EQ(q[0].FormattedJustification[0].FormattedJustification, "k/12");
  EXPECT_EQ(q[0].FormattedJustification[1].FormattedJustification,
            "manual_reason");
  EXPECT_EQ(record.policies_breakglass_size(), 1);
  // The queue is separate from the record and outlives it, so it is emptied here to keep its entry
  // from reaching later tests.
  ClearTessaloQueue();
  EXPECT_TRUE(GetJustifications().empty());
}

// The global ramp-up list suits this test because it keeps duplicates: its size counts how many
// times the attributes were really applied. The sizes run 1, 1, 1 and then 3.
TEST(RankTest, EqualRankNotAppliedTwiceDynamicAlways) {
  Config record;
  Attributes a = Attrs("request_policy_global_rampup: DMA52");
  setDefaultsFromDataProtectionAttributes(a, Config::ENV_ROLE_DEFAULT, record);
  setDefaultsFromDataProtectionAttributes(a, Config::ENV_ROLE_DEFAULT, record);
  EXPECT_EQ(record.request_policy_global_rampup_size(), 1);
  // A lower-ranked source is refused just as an equal one is, so the size stays at 1.
  setDefaultsFromDataProtectionAttributes(a, Config::INTRINSIC, record);
  EXPECT_EQ(record.request_policy_global_rampup_size(), 1);
  // DYNAMIC is exempt from the rank check even against itself: two calls add two entries, 1 + 2 =
  // 3.
  setDefaultsFromDataProtectionAttributes(a, Config::DYNAMIC, record);
  setDefaultsFromDataProtectionAttributes(a, Config::DYNAMIC, record);
  EXPECT_EQ(record.request_policy_global_rampup_size(), 3);
}

// Each row goes through the label parser first and then through the overlay step, so the encoded
// form and its effect are tested together.
TEST(OverlayTest, AppliesProcessPart) {
  struct Case {
    const char* name;
    std::string overlay;
    std::string want;
  };
  // Conflicts are settled differently by field: for cross use the later NO replaces the earlier
  // YES, but for processing types the first match stays. An empty product_association still counts
  // as given and yields a product id of 0, not an unset one.
  const Case cases[] = {
      {"NOTHING-only purpose empties both lists",
       "process { processing_purpose { purpose: PROCESSING_PURPOSE_NOTHING } }",
       "source: ENV_JOB_DEFAULT"},
      {"cross use YES then NO",
       "process { processing_purpose { cross_use_offered_together: YES } "
       "processing_purpose { cross_use_offered_together: NO } }",
       "source: ENV_JOB_DEFAULT dma52_cross_use_offered_together: false"},
      {"first copy or inference type wins",
       "process { processing_type: [PROCESSING_TYPE_ML_INFERENCE, "
       "PROCESSING_TYPE_COPY] }",
       "source: ENV_JOB_DEFAULT dma52_processing_type: "
       "PROCESSING_TYPE_ML_INFERENCE"},
      {"empty product association gives 0",
       "process { product_association { } }",
       "source: ENV_JOB_DEFAULT origin_product_id: 0"},
      {"post-access filtering",
       "process { custom { digital_markets_act { has_post_access_filtering: "
       "YES } } }",
       "source: ENV_JOB_DEFAULT post_access_filtering: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config record;
    // Both purpose lists are seeded so that emptying them can be seen; with an empty record, the
    // NOTHING row would pass even if the overlay left the lists alone.
    record.add_processing_purpose(::privacy::data_governance::attributes::
                                      ProcessingPurpose::LIMITED_MANUAL_ACCESS);
    record.add_ads_processing_purpose(static_cast<DataUsage>(1));
    auto o = parseAnnotationsFromTechLabelEnv(TechLabels(c.overlay));
    ASSERT_TRUE(o.ok()) << o.status().Text();
    // Lists are replaced only when the overlay lists purposes.
    if (c.overlay.find("processing_purpose") == std::string::npos) {
      // A row without purposes would otherwise keep the seeded values and fail its comparison. The
      // cross-use row does mention processing_purpose, so its lists stay seeded and the overlay
      // itself has to empty them.
      record.clear_processing_purpose();
      record.clear_ads_processing_purpose();
    }
    setDefaultsFromAnnotations(*o, Config::ENV_JOB_DEFAULT, record);
    EXPECT_EQ(Text(record), c.want);
  }
}

// The three labels are unusable in different ways: the right key with a number instead of a
// string, a different key, and the right key with a string that doesn't decode.
TEST(OverlayTest, UnusableLabelsPassedOver) {
  ::tech::label::Label num, other, bad;
  num.set_key(std::string(kAnnotationsKey));
  num.set_num_value(5);
  other.set_key("other/annotations");
  other.set_str_value(Base64("x"));
  bad.set_key(std::string(kAnnotationsKey));
  bad.set_str_value("not base64!");
  auto o = parseAnnotationsFromTechLabelEnv(
      TechLabels("process { product_association { default_product_id: 7 } }",
                 {num, other, bad}));
  ASSERT_TRUE(o.ok()) << o.status().Text();
  // The id 7 comes from the fourth label, which shows that the search went past all three.
  EXPECT_EQ(o->process().product_association().default_product_id(), 7);

  ::tech::label::Labels none;
  *none.add_label() = num;
  // With a numeric label alone, the message parses but holds no overlay, and that is an error
  // rather than an empty overlay.
  auto n = parseAnnotationsFromTechLabelEnv(Base64(none.SerializeAsString()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().Text(), "failed to parse Annotations");
  // A label without its key fails the parse itself.
  EXPECT_FALSE(
      parseAnnotationsFromTechLabelEnv(Base64("\x0a\x02\x18\x01")).ok());
}

// One message is given as Base64, as Base64 behind a "b", as text and as raw bytes, and each form
// must lead to the same product id.
TEST(ParseTest, AcceptedForms) {
  std::string bin = Attrs("default_product_id: 3").SerializeAsString();
  const std::string forms[] = {Base64(bin), "b" + Base64(bin),
                               "default_product_id: 3", bin};
  for (const std::string& f : forms) {
    SCOPED_TRACE(f);
    auto a = parseDataProtectionAttributes(f);
    ASSERT_TRUE(a.ok()) << a.status().Text();
    EXPECT_EQ(a->default_product_id(), 3);
  }
  // Whichever forms were tried, the caller gets one common error text. "garbage" uses only Base64
  // letters, but its seven characters are not a multiple of four, and as raw bytes its first byte
  // 0x67 carries wire type 7, which protobuf does not have. The other two fail as text, through an
  // unknown field and a leftover word.
  for (const std::string& f : {std::string("garbage"), std::string("nope: 1"),
                               std::string("default_product_id: 3 extra")}) {
    SCOPED_TRACE(f);
    auto a = parseDataProtectionAttributes(f);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.status().Text(), "failed to parse DataProtectionAttributes");
  }
}

TEST(ParseTest, StrictBase64) {
  // Empty input decodes to an empty string, so callers must tell failure by has_value(), not by an
  // empty result.
  EXPECT_EQ(DecodeStdBase64("").value(), "");
  EXPECT_EQ(DecodeStdBase64("YQ==").value(), "a");
  EXPECT_EQ(DecodeStdBase64("YWI=").value(), "ab");
  // These cover missing padding, a lone digit, unused bits that are not zero, padding in the
  // middle, data after padding, a space and the URL-safe alphabet. In "YR==" the digit R is 17,
  // binary 010001, and its last four bits belong to no byte, so they must be zero as they are in Q
  // (16).
  for (const char* bad :
       {"YQ", "YQ=", "Y===", "YR==", "YW=I", "YQ==YQ==", "Y Q=", "YQ-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeStdBase64(bad).has_value());
  }
}

TEST(StoreTest, FailedUpdateKeepsRecordAndAccessorsReadPublished) {
  ASSERT_TRUE(update([](Config& c) {
                c.set_source(Config::FLAG_OVERRIDE);
                c.set_origin_product_id(5);
                c.add_processing_purpose(
                    ::privacy::data_governance::attributes::ProcessingPurpose::
                        LIMITED_MANUAL_ACCESS);
                return OkStatus();
              }).ok());
  // The callback changes the id to 6 before it fails, so the 5 read afterwards proves that a
  // change made before the error is not published.
  Status s = update([](Config& c) {
    c.set_origin_product_id(6);
    return fmt::Errorf("no");
  });
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(HasConfig());
  EXPECT_EQ(OriginProductID(), 5);
  EXPECT_EQ(ProcessingPurpose().size(), 1u);
  // Fields that were not set read as absent rather than as a zero or false value.
  EXPECT_FALSE(Dma52ProcessingType().has_value());
  EXPECT_FALSE(HasPostAccessFiltering().has_value());
  // Publishing a cleared record makes HasConfig() false again, which also keeps this test's values
  // from later tests.
  ASSERT_TRUE(update([](Config& c) {
                c.Clear();
                return OkStatus();
              }).ok());
  EXPECT_FALSE(HasConfig());
  EXPECT_EQ(OriginProductID(), std::nullopt);
}

TEST(SetterTest, MarkerNeedsProductIdAndTaskHandle) {
  // The handle is removed for the length of the test, so the result is the same when the test
  // itself runs on the cluster.
  util::testutil::ScopedEnv handle("DRAVIK_TASK_HANDLE", std::nullopt);
  ::privacy::context::PrivacyContext pc;
  Status s = SetProductIDAttributeSetter(&pc);
  EXPECT_EQ(s.Text(), "Setting pid setter kuri with no pid in PC");
  EXPECT_EQ(SetProductIDAttributeSetter(nullptr).Text(),
            "Setting pid setter kuri with no pid in PC");
  // With a product id present the call gets past the context check and reaches the fingerprint,
  // which fails for lack of a handle.
  pc.mutable_prequest()->set_origin_associated_product_id(3);
  EXPECT_EQ(SetProductIDAttributeSetter(&pc).Text(),
            "Not running under draviklet");
  // A failed call must not leave even an empty setter record behind, since its presence alone
  // would be visible to readers.
  EXPECT_FALSE(pc.prequest().has_privacy_attributes_setter());
  // Computed once: a handle set later does not change the answer.
  util::testutil::ScopedEnv later("DRAVIK_TASK_HANDLE", "x");
  EXPECT_EQ(CurrentJobKuriHashed().status().Text(),
            "Not running under draviklet");
}

// A full task handle and cell give the fingerprint's low 32 bits; an empty
// part of the job URI fails. Each runs in a fresh process: the fingerprint
// is computed once per process.
TEST(SetterTest, FullHandleSetsTheFingerprint) {
  // The "threadsafe" style runs the test binary anew for each child. A plain fork would inherit
  // the static result of CurrentJobKuriHashed, which may already hold the error cached by the test
  // above.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report only through its exit code, so all checks are folded into one bool. The
  // tlq_service value set beforehand must vanish: the marker is compared byte for byte with a
  // record holding only the job fingerprint.
  EXPECT_EXIT(
      {
        setenv("DRAVIK_TASK_HANDLE", "3.myjob.alice.1234", 1);
        setenv("DRAVIK_PHYSICAL_CELL", "xy", 1);
        ::privacy::context::PrivacyContext pc;
        pc.mutable_prequest()->set_origin_associated_product_id(3);
        pc.mutable_prequest()
            ->mutable_privacy_attributes_setter()
            ->set_prequest_origin_associated_product_id_setter_tlq_service(1);
        uint32_t want = static_cast<uint32_t>(
            util::hash::fingerprint2011::Hash("dravikjob://alice:myjob:xy"));
        bool ok =
            ComputeKuri().ok() &&
            *ComputeKuri() == "dravikjob://alice:myjob:xy" &&
            SetProductIDAttributeSetter(&pc).ok() &&
            pc.prequest().privacy_attributes_setter().SerializeAsString() ==
                BuildSetter(want);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The handle still supplies user and job, so the missing cell alone causes the error.
  EXPECT_EXIT(
      {
        setenv("DRAVIK_TASK_HANDLE", "3.myjob.alice.1234", 1);
        unsetenv("DRAVIK_PHYSICAL_CELL");
        std::exit(CurrentJobKuriHashed().status().Text() ==
                          "Failed to construct kuri"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With the flag off the marker is refused before the context is looked at.
TEST(SetterTest, FlagOffRefusesFirst) {
  // The flag has to be registered before it can be set by name.
  RegisterPrivacycontextdefaults();
  ASSERT_TRUE(base::flag::Set("ddt_set_product_id_setter_hash", "false").ok());
  // The same null context gives a different error on each side of the switch, which fixes the
  // order of the two checks.
  EXPECT_EQ(SetProductIDAttributeSetter(nullptr).Text(),
            "ddt_set_product_id_setter_hash is disabled");
  // This also puts the flag back on for tests that run later in the same process.
  ASSERT_TRUE(base::flag::Set("ddt_set_product_id_setter_hash", "true").ok());
  EXPECT_EQ(SetProductIDAttributeSetter(nullptr).Text(),
            "Setting pid setter kuri with no pid in PC");
}

}  // namespace
}  // namespace qcm::privacy::context::privacycontextdefaults
