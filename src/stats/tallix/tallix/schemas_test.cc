// The tag, view, metadata and distribution schemas as registered.
#include <gtest/gtest.h>

#include <string>

#include "monitoring/tessalo/api/distribution.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/tallix-context.pb.h"
#include "stats/tallix/proto/tallix.pb.h"
#include "stats/tallix/proto/view.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::stats::tallix::tallix {
namespace {

using testing::schemacensus::FileCensus;
using testing::schemacensus::TakeCensus;

// Kept as a constant because three of the dependency lists below name this path.
constexpr char kSemantic[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";

TEST(TallixSchemasTest, FilesRegisteredWithTheirShape) {
  // Each row is compared as a whole, so a changed package, syntax, dependency or count in a schema
  // fails the test until its row is updated too.
  const FileCensus want[] = {
      {"stats/tallix/proto/tallix.proto", "stats_tallix", "proto2",
       {"monitoring/tessalo/api/distribution.proto",
        "net/proto2/bridge/proto/message_set.proto"},
       22, 3, 3},
      {"stats/tallix/proto/view.proto", "stats_tallix", "proto2", {}, 9, 2, 0},
      {"stats/tallix/proto/builtin_views.proto", "stats_tallix", "proto2",
       {"stats/tallix/proto/view.proto", kSemantic}, 3, 0, 0},
      {"stats/tallix/proto/tag_set.proto", "stats_tallix", "proto2",
       {"google/protobuf/timestamp.proto",
        "stats/tallix/proto/tag_propagation.proto", kSemantic},
       5, 0, 0},
      {"stats/tallix/proto/grpclb_data.proto", "stats_tallix", "proto2", {}, 2,
       0, 0},
      {"stats/tallix/proto/tag_propagation.proto", "stats_tallix", "proto2", {},
       1, 1, 0},
      {"stats/tallix/proto/tag_metadata.proto", "stats_tallix", "proto2",
       {"stats/tallix/proto/tag_propagation.proto"}, 2, 0, 0},
      {"monitoring/tessalo/api/distribution.proto", "tessalo", "proto2",
       {"google/protobuf/any.proto", "google/protobuf/timestamp.proto",
        kSemantic},
       5, 0, 0},
      {"net/rpc/tallix-context.proto", "rpc", "proto2", {}, 1, 0, 0},
  };
  for (const FileCensus& w : want) {
    // Names the schema file in a failure, since the loop body is the same for each row.
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // Stops here on a failed census, because the next line reads the value out of `got`.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
  const auto* ids = ::stats_tallix::ResourceId_descriptor();
  ASSERT_EQ(ids->value_count(), 246);
  // With exactly 246 values, finding one for each number from 0 to 245 also proves that there are
  // no gaps and no two names for one number.
  for (int i = 0; i < 246; ++i) EXPECT_NE(ids->FindValueByNumber(i), nullptr);
  const auto* tc = ::rpc::TallixContext::descriptor();
  ASSERT_EQ(tc->reserved_range_count(), 1);
  // The end of a reserved range is exclusive in a message descriptor, so 4 to 5 reserves field
  // number 4 alone.
  EXPECT_EQ(tc->reserved_range(0)->start, 4);
  EXPECT_EQ(tc->reserved_range(0)->end, 5);
}

TEST(TallixSchemasTest, LastBucketOptionsMemberWins) {
  ::stats_tallix::ResourceMeasureDefinition a, b;
  a.mutable_linear_buckets()->set_num_finite_buckets(3);
  b.mutable_explicit_buckets()->add_bound(1.5);
  ::stats_tallix::ResourceMeasureDefinition both;
  // Parsing two serialized messages joined end to end merges them, so the explicit buckets, which
  // come second, replace the linear ones in the oneof. The Partial calls skip the required-field
  // check, which keeps the test about the merge alone.
  ASSERT_TRUE(both.ParsePartialFromString(a.SerializePartialAsString() +
                                          b.SerializePartialAsString()));
  EXPECT_EQ(both.bucket_options_case(),
            ::stats_tallix::ResourceMeasureDefinition::kExplicitBuckets);
  EXPECT_FALSE(both.has_linear_buckets());
}

TEST(TallixSchemasTest, DefaultsAndRequiredFields) {
  ::stats_tallix::ViewProto::Metadata m;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(m.current_slo_tier(), ::stats_tallix::ViewProto::Metadata::SLO_TIER_LOW);
#pragma GCC diagnostic pop
  EXPECT_EQ(m.slo_mode(), ::stats_tallix::ViewProto::Metadata::SLO_MODE_AUTOMATIC);
  // Reads a freshly built message, so the result is the schema's default and not a stored value.
  EXPECT_EQ(::tessalo::Distribution::ExponentialOptions().scale(), 1);
  EXPECT_EQ(::tessalo::Distribution::LinearOptions().offset(), 0);

  ::tessalo::Distribution d;
  d.set_mean(2);
  // A mean alone leaves the message incomplete; setting the count is what completes it.
  EXPECT_FALSE(d.IsInitialized());
  d.set_count(1);
  EXPECT_TRUE(d.IsInitialized());
}

TEST(TallixSchemasTest, MessageSetCarriesQuendaInfo) {
  ::proto2::bridge::MessageSet set;
  ::stats_tallix::TallixQuendaInfo* info = set.MutableExtension(
      ::stats_tallix::TallixQuendaInfo::message_set_extension);
  info->mutable_add_tag()->add_tag()->set_key("k");
  ::proto2::bridge::MessageSet back;
  // Goes through bytes, so the extension has to survive encoding and decoding and not just sit in
  // memory.
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString()));
  ASSERT_TRUE(
      back.HasExtension(::stats_tallix::TallixQuendaInfo::message_set_extension));
  EXPECT_EQ(back.GetExtension(::stats_tallix::TallixQuendaInfo::message_set_extension)
                .add_tag()
                .tag(0)
                .key(),
            "k");
  // The round trip above would pass with any number, as both sides share one schema. The number
  // identifies the extension on the wire, so it is pinned separately.
  EXPECT_EQ(::stats_tallix::TallixQuendaInfo::message_set_extension.number(),
            77214381);
}

}  // namespace
}  // namespace qcm::stats::tallix::tallix
