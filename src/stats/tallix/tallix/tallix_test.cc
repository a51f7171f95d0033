/*
 * Checks how tag strings travel through a tag context: how they are decoded, cleaned, classed as
 * propagated or layer-local, and written into outgoing messages. Most tests build a Handle from
 * raw strings and compare its answers, while a sink on the process-wide log list captures the
 * warnings drawn on the way. Clock, warning gate, metadata, flags and layer-local registrations
 * are shared by the process as well, so tests set or reset the ones they depend on first.
 */
#include "stats/tallix/tallix/tallix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/logsink/logsink.h"
#include "context/context.h"
#include "context/detach/detach.h"
#include "stats/tallix/layerlocal/layerlocal.h"
#include "util/gofmt/format.h"

namespace qcm::stats::tallix::tallix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the text of every WARNING entry.
class WarningSink : public ::qcm::base::logsink::Structured {
 public:
  ::qcm::base::logsink::PrintResult Printf(const ::qcm::base::logsink::Meta& meta,
                                    std::string_view format,
                                    std::span<const fmt::Arg> args) override {
    if (meta.severity == ::qcm::base::logsink::Severity::kWarning) {
      lines.push_back(fmt::Format(format, args));
    }
    return {};
  }
  std::vector<std::string> lines;
};

// Writes every entry on standard error (what a death test matches).
class StderrSink : public ::qcm::base::logsink::Structured {
 public:
  ::qcm::base::logsink::PrintResult Printf(const ::qcm::base::logsink::Meta&,
                                    std::string_view format,
                                    std::span<const fmt::Arg> args) override {
    std::fprintf(stderr, "%s\n", fmt::Format(format, args).c_str());
    return {};
  }
};

// Puts the warning sink on the global list for the length of one test. Parse() collects its
// warnings through a callback in warnings_, whereas code that logs for itself reaches sink_.lines.
class TallixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTallix(); }
  void SetUp() override {
    ::qcm::base::logsink::StructuredSinkList().push_back(&sink_);
  }
  void TearDown() override {
    auto& l = ::qcm::base::logsink::StructuredSinkList();
    // The list keeps a bare pointer to a member of this fixture, which is destroyed after each
    // test, so a leftover entry would dangle.
    l.erase(std::remove(l.begin(), l.end(), &sink_), l.end());
  }

  // Decodes `s`, recording the warnings it draws.
  std::vector<Tag> Parse(std::string_view s) {
    return ParseTagsString(
        s, [this](const std::string& m) { warnings_.push_back(m); });
  }

  WarningSink sink_;
  std::vector<std::string> warnings_;
};

// Byte 0x02 opens a tag and 0x03 parts key from value. Tags keep their input order and repeated
// keys, and a tag with an empty key or value vanishes without a warning. The literals are split
// because a C++ hex escape swallows any hex digit that follows it.
TEST_F(TallixTest, DecoderWarnsOncePerMalformedPart) {
  struct Row {
    std::string in;
    std::vector<Tag> tags;
    std::vector<std::string> warnings;
  } rows[] = {
      {"", {}, {}},
      {"k\x03v", {}, {R"(tallix: malformed tracking tags: "k\x03v")"}},
      {"junk\x02k\x03v",
       {{"k", "v"}},
       {R"(tallix: malformed tracking tags: "junk\x02k\x03v")"}},
      {"\x02\x02k\x03v",
       {{"k", "v"}},
       {R"(tallix: empty tracking tag in "\x02\x02k\x03v")"}},
      {"\x02kv\x02"
       "a\x03"
       "1",
       {{"a", "1"}},
       {R"(tallix: skipping invalid tag: "kv")"}},
      {"\x02k\x03v\x03w",
       {},
       {R"(tallix: skipping invalid tag: "k\x03v\x03w")"}},
      {"\x02k\x03", {}, {}},
      {"\x02\x03v", {}, {}},
      {"\x02"
       "b\x03"
       "2\x02"
       "a\x03"
       "1\x02"
       "b\x03"
       "3",
       {{"b", "2"}, {"a", "1"}, {"b", "3"}},
       {}},
      // Several malformed parts: the first one's warning with the count.
      {"junk\x02\x02kv\x02"
       "a\x03"
       "1",
       {{"a", "1"}},
       {R"(tallix: malformed tracking tags: "junk\x02\x02kv\x02a\x031")"
        " (and 2 more malformed parts)"}},
      {"\x02kv\x02\x02",
       {},
       {R"(tallix: skipping invalid tag: "kv")"
        " (and 2 more malformed parts)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::Quote(r.in));
    warnings_.clear();
    EXPECT_EQ(Parse(r.in), r.tags);
    EXPECT_EQ(warnings_, r.warnings);
  }
}

// A hostile header must not turn into one log line per byte, nor into
// quadratic log volume: one warning a string, quoting a bounded prefix.
TEST_F(TallixTest, OneBoundedWarningPerString) {
  std::string s = "x";
  // The string has 1 + 2000 * 3 = 6001 bytes. The leading x is malformed, and each repeat adds an
  // empty tag and a k without a separator, so 4001 parts fail: one is described, 4000 are counted.
  for (int i = 0; i < 2000; ++i) s += "\x02\x02k";
  EXPECT_THAT(Parse(s), IsEmpty());
  ASSERT_EQ(warnings_.size(), 1u);
  // A quoted byte can grow to four characters, as 0x02 does; the 100 leaves room for the fixed
  // text and the counts.
  EXPECT_LT(warnings_[0].size(), 4 * internal::kMaxQuotedBytes + 100);
  EXPECT_THAT(warnings_[0],
              ::testing::EndsWith("... (6001 bytes) (and 4000 more malformed "
                                  "parts)"));
  EXPECT_EQ(internal::QuoteBounded("ab"), "\"ab\"");

  // Through the log: a request's tags and the tags it passes on.
  const std::string starts(128 << 10, '\x02');
  // Only the length of this text is compared, so 1024 x characters take the room of 256 quoted
  // bytes of four characters each. Every one of the 131072 start bytes opens an empty tag, which
  // leaves 131071 after the first.
  const std::string want =
      R"(tallix: empty tracking tag in ")" + std::string(256 * 4, 'x') +
      R"("... (131072 bytes) (and 131071 more malformed parts))";
  Handle h({.tags = starts, .rpcTags = starts});
  EXPECT_THAT(h.Tags(), IsEmpty());
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].size(), want.size());
  EXPECT_THAT(sink_.lines[0],
              ::testing::EndsWith("... (131072 bytes) (and 131071 more "
                                  "malformed parts)"));
  sink_.lines.clear();
  internal::tagsForPropagation(starts, starts);
  EXPECT_EQ(sink_.lines.size(), 2u);  // one for each string
}

// A valid character is replaced as a whole, invalid input byte by byte: the complete c3 a9 gives
// one underscore, the truncated e2 82 gives two, the surrogate three. An empty key or value fails
// the pair and empties both results, even the usable half.
TEST_F(TallixTest, CleaningReplacesEachBadCharacterOnce) {
  struct Row {
    std::string key, value;
    std::string want_key, want_value;
    bool ok;
  } rows[] = {
      {"a.b", "v", "a_b", "v", true},
      {"k", "\xc3\xa9", "k", "_", true},           // one two-byte character
      {"k", "\xff", "k", "_", true},               // one invalid byte
      {"k", " ~", "k", " ~", true},                // printable ASCII kept
      {"A+z_9*", "x", "A+z_9*", "x", true},
      {"\xe2\x82\xac" "k", "a\xe2\x82", "_k", "a__", true},  // truncated rune
      {"k", "\xed\xa0\x80", "k", "___", true},     // a surrogate is invalid
      {"k", "a\tb\x7f", "k", "a_b_", true},
      {"", "v", "", "", false},
      {"k", "", "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::Quote(r.key + "=" + r.value));
    SanitizedTag t = TrySanitizeKeyValue(r.key, r.value);
    EXPECT_EQ(t.ok, r.ok);
    EXPECT_EQ(t.key, r.want_key);
    EXPECT_EQ(t.value, r.want_value);
  }
}

// In the first two rows the answer equals the smallest number listed: 5?3?x gives 3, passing over
// the x, and -1?4 gives -1. A cidc tag without a usable number gives way to the next one, and when
// none is left the result is 0 with found false.
TEST_F(TallixTest, CriticalityTakesTheFirstUsableCidcTag) {
  util::time::rate::Time now{};
  // The lambda refers to the local, so adding to now later moves the clock that the code under
  // test sees.
  internal::SetClockForTest([&now] { return now; });
  internal::ResetCriticalityGateForTest();
  struct Row {
    std::string tags;
    int64_t want;
    bool found;
    size_t warnings;  // new WARNING lines
  } rows[] = {
      {"\x02" "cidc\x03" "5?3?x", 3, true, 0},
      {"\x02" "cidc\x03" "-1?4", -1, true, 0},
      {"\x02" "cidc\x03" "7\x02" "cidc\x03" "3", 7, true, 0},
      {"\x02other\x03" "1", 0, false, 0},
      {"\x02" "cidc\x03x", 0, false, 1},  // first failure: written at once
      {"\x02" "cidc\x03" "2147483647", 0, false, 0},  // within the minute
      {"\x02" "cidc\x03x\x02" "cidc\x03" "4", 4, true, 0},
      {"", 0, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::Quote(r.tags));
    size_t before = sink_.lines.size();
    Handle h({.caller = "c1", .method = "m1", .tags = r.tags});
    EXPECT_EQ(h.InternalCriticalityFromTags(),
              std::make_pair(r.want, r.found));
    EXPECT_EQ(sink_.lines.size() - before, r.warnings);
  }
  EXPECT_THAT(sink_.lines,
              ElementsAre("Failed to parse Tallix criticality value from "
                          "\"x\" (caller c1, method m1)"));
  // Carries the clock past the one-minute gate, so the refusal of 2147483647, silent in the table,
  // is now written with the new caller and method.
  now += std::chrono::seconds(61);
  Handle h({.caller = "c2", .method = "m2", .tags = "\x02" "cidc\x03" "2147483647"});
  EXPECT_EQ(h.InternalCriticalityFromTags(), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(sink_.lines.back(),
            "Failed to parse Tallix criticality value from \"2147483647\" "
            "(caller c2, method m2)");
  // The installed clock refers to a local of this test and must not outlast it.
  internal::SetClockForTest(nullptr);
}

TEST_F(TallixTest, DefaultTagsFlag) {
  DefaultTagsFlag f;
  // Tags come out sorted by key and the last value of a repeated key wins, so cidc is 7, not 9.
  // String() still returns the text as given.
  ASSERT_TRUE(f.Set("b:2|cidc:9|a:1|cidc:7").ok());
  EXPECT_THAT(f.tags(), ElementsAre(Tag{"a", "1"}, Tag{"b", "2"},
                                    Tag{"cidc", "7"}));
  EXPECT_EQ(f.String(), "b:2|cidc:9|a:1|cidc:7");

  // Neither part has exactly one colon: x:1:2 has two and y has none. Both are dropped, yet Set()
  // succeeds.
  ASSERT_TRUE(f.Set("x:1:2|y").ok());
  EXPECT_THAT(f.tags(), IsEmpty());
  ASSERT_TRUE(f.Set("k:v").ok());

  for (const char* reserved :
       {"originator", "caller", "method", "cid", "TallixInternal"}) {
    SCOPED_TRACE(reserved);
    Status s = f.Set(std::string("a:1|") + reserved + ":1");
    EXPECT_EQ(s.Text(), std::string("-tallix_default_tags: tag ") + reserved +
                            " must not be set");
    EXPECT_EQ(f.String(), "k:v");
    EXPECT_THAT(f.tags(), ElementsAre(Tag{"k", "v"}));
  }
  // The process flag refuses it the same way.
  EXPECT_FALSE(::qcm::base::flag::Set("tallix_default_tags", "cid:1").ok());
}

// Metadata of the propagation tests: one key of each kind.
::stats_tallix::TagMetadataCollection TestMetadata() {
  using ::stats_tallix::TagPropagation;
  ::stats_tallix::TagMetadataCollection c;
  auto add = [&c](const char* key, std::vector<TagPropagation::AllowVia> via,
                  bool layer_local = false, bool pii = false) {
    ::stats_tallix::TagMetadata* e = c.add_tag_metadata();
    e->set_key(key);
    e->set_contains_pii(pii);
    e->set_is_layer_local(layer_local);
    for (auto v : via) e->add_allow_propagation_via(v);
  };
  add("prop", {TagPropagation::RPC, TagPropagation::QUEUE});
  add("queue_only", {TagPropagation::QUEUE});
  add("plain", {});
  add("ll", {}, true);
  add("both", {TagPropagation::RPC}, true);
  add("pii", {TagPropagation::RPC}, false, true);
  add("ll_unnamed", {}, true);
  return c;
}

// Runs each test against the small metadata table above. BuildKeySets() comes last because it
// computes the key sets from the metadata, the flag and the registrations made before it; a test
// that changes one of these has to call it again.
class PropagationTest : public TallixTest {
 protected:
  void SetUp() override {
    TallixTest::SetUp();
    layerlocal::ResetForTest();
    internal::SetMetadataForTest(TestMetadata());
    ASSERT_TRUE(::qcm::base::flag::Set("tallix_layer_local_tags", "ll,both,ll").ok());
    internal::BuildKeySets();
  }
};

TEST_F(PropagationTest, KeySets) {
  EXPECT_TRUE(IsPropagated("prop"));
  EXPECT_FALSE(IsPropagated("queue_only"));
  EXPECT_FALSE(IsPropagated("plain"));
  EXPECT_TRUE(IsLayerLocal("ll"));
  EXPECT_TRUE(IsLayerLocal("both"));
  EXPECT_TRUE(IsPropagated("both"));
  EXPECT_FALSE(IsLayerLocal("ll_unnamed"));  // marked but never registered
  EXPECT_THAT(sink_.lines, IsEmpty());  // the flag's duplicate is accepted

  // A key in code and in the flag is accepted; unknown or unmarked keys warn.
  layerlocal::RegisterTags({"ll"});
  ASSERT_TRUE(
      ::qcm::base::flag::Set("tallix_layer_local_tags", "ll,no_such_key,plain").ok());
  internal::BuildKeySets();
  EXPECT_THAT(
      sink_.lines,
      ElementsAre("The tag \"no_such_key\" is registered as layer-local, but "
                  "does not have the is_layer_local marker set in "
                  "tags_metadata.textproto. Skipping.",
                  "The tag \"plain\" is registered as layer-local, but does "
                  "not have the is_layer_local marker set in "
                  "tags_metadata.textproto. Skipping."));
  sink_.lines.clear();
  // An empty flag counts as one key with an empty name, not as no keys, hence the single warning.
  ASSERT_TRUE(::qcm::base::flag::Set("tallix_layer_local_tags", "").ok());
  layerlocal::ResetForTest();
  internal::BuildKeySets();
  EXPECT_THAT(sink_.lines,
              ElementsAre(::testing::StartsWith("The tag \"\" is registered")));
  EXPECT_FALSE(IsLayerLocal("ll"));
}

// A repeat within the flag is tolerated, but two RegisterTags() calls naming the same key are
// fatal. The block runs in a child process whose standard error is matched; the fixture's sink
// only stores lines in memory, so a printing sink is added there.
TEST_F(PropagationTest, KeyRegisteredTwiceInCodeEndsTheProcess) {
  EXPECT_EXIT(
      {
        static StderrSink err;
        ::qcm::base::logsink::StructuredSinkList().push_back(&err);
        layerlocal::RegisterTags({"ll", "both"});
        layerlocal::RegisterTags({"ll"});
        internal::BuildKeySets();
      },
      ::testing::ExitedWithCode(1),
      "The tag \"ll\" was registered more than once with "
      "layerlocal.RegisterTags");
}

TEST_F(PropagationTest, Proto) {
  EXPECT_FALSE(Handle({.rpcTags = "\x02prop\x03v"}).Proto().has_value());

  std::optional<::rpc::TallixContext> p = Handle({.originator = "o"}).Proto();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->originator(), "o");
  EXPECT_FALSE(p->has_tracking_tag());
  EXPECT_FALSE(p->has_layer_local_tracking_tag());

  // The key plain allows no propagation, so the field ends up set but empty, unlike the unset
  // field when the handle has only an originator.
  p = Handle({.tags = "\x02plain\x03v"}).Proto();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_originator());
  EXPECT_TRUE(p->has_tracking_tag());
  EXPECT_EQ(p->tracking_tag(), "");
  EXPECT_FALSE(p->has_layer_local_tracking_tag());

  // Own propagated tags first, then the passed-on RPC tags, except those
  // whose key the own tags hold (even when that own tag is left out).
  p = Handle({.tags = "\x02plain\x03" "a\x02prop\x03" "b\x02ll\x03" "c\x02"
                      "both\x03" "d\x02queue_only\x03" "e",
              .rpcTags = "\x02plain\x03z\x02other\x03y\x02prop\x03x"})
          .Proto();
  // The keys plain and queue_only fall out, as neither allows RPC. The key ll goes to the
  // layer-local field, while both, which is also RPC-propagated, travels only in tracking_tag. Of
  // the RPC tags, plain and prop are blocked by own keys and other passes although it has no
  // metadata.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->tracking_tag(),
            "\x02prop\x03" "b\x02" "both\x03" "d\x02other\x03y");
  EXPECT_EQ(p->layer_local_tracking_tag(), "\x02ll\x03" "c");

  // A ready message is returned as it is.
  ::rpc::TallixContext ready;
  // A message built from tags would drop plain and carry the originator, so byte equality shows
  // that a ready message bypasses both steps.
  ready.set_tracking_tag("\x02plain\x03" "1");
  ready.set_layer_local_tracking_tag("\x02ll\x03" "2");
  Handle with_proto({.originator = "o", .proto = ready});
  EXPECT_EQ(with_proto.Proto()->SerializeAsString(), ready.SerializeAsString());
  EXPECT_THAT(with_proto.Tags(),
              ElementsAre(Tag{"plain", "1"}, Tag{"ll", "2"}));
  EXPECT_THAT(Handle({.tags = "\x02" "a\x03" "1"}).Tags(),
              ElementsAre(Tag{"a", "1"}));
}

TEST_F(PropagationTest, TagSetProtoBoundsAndPersonalData) {
  for (auto [size, kept] : {std::pair{4094, 1}, {4095, 0}}) {
    SCOPED_TRACE(size);
    // Key and value sizes are added: 4 + 4090 = 4094 fits, 4095 does not. The second tag counts 5
    // bytes, too many after 4094; in the 4095 case it would fit alone but is not reached, leaving
    // a set that is present but empty.
    std::string value(size - 4, 'v');  // key "prop" has 4 bytes
    Handle h({.tags = "\x02prop\x03" + value + "\x02prop\x03w"});
    std::optional<::stats_tallix::TagSetProto> r = h.TagSetProto(false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tag_size(), kept);  // the walk stops at the first overflow
  }

  Handle h({.tags = "\x02prop\x03" "1\x02pii\x03" "2",
            .rpcTags = "\x02unknown\x03" "3"});
  std::optional<::stats_tallix::TagSetProto> all = h.TagSetProto(false);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->tag_size(), 3);
  // The filtered set drops pii for its mark, and also unknown, which has no metadata at all.
  std::optional<::stats_tallix::TagSetProto> safe = h.TagSetProto(true);
  ASSERT_TRUE(safe.has_value());
  ASSERT_EQ(safe->tag_size(), 1);
  EXPECT_EQ(safe->tag(0).key(), "prop");

  EXPECT_FALSE(
      Handle({.rpcTags = "\x02prop\x03" "1"}).TagSetProto(false).has_value());
  EXPECT_FALSE(
      Handle({.tags = "\x02plain\x03" "1"}).TagSetProto(false).has_value());
}

TEST_F(TallixTest, DetachedContextSharesTheHandle) {
  Handle h({.originator = "o"});
  // The context stores this pointer, and comparing addresses shows that detaching shares the
  // handle instead of copying it, so the handle must outlive both contexts.
  const Handle* hp = &h;
  context::Context ctx =
      context::Context::WithValue(context::Background(), &TallixKey(), hp);
  context::detach::Detached d = context::detach::FromContext(ctx);
  ASSERT_NE(d.ctx.ValueAs<const Handle*>(&TallixKey()), nullptr);
  EXPECT_EQ(*d.ctx.ValueAs<const Handle*>(&TallixKey()), hp);
  d.done();
  // Stores an int under the same key: the detached context does not carry over a value that is no
  // handle pointer, so the lookup finds nothing.
  context::Context other =
      context::Context::WithValue(context::Background(), &TallixKey(), 5);
  EXPECT_EQ(context::detach::FromContext(other).ctx.Value(&TallixKey()),
            nullptr);
  EXPECT_EQ(TallixKey().String(), "contextkey.Key{tallix}");
}

}  // namespace
}  // namespace qcm::stats::tallix::tallix
