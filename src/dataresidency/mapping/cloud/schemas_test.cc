// The data-residency location enum as a binary that links every schema (like
// the tool) registers it: 283 values, 0 to 282 without a gap.
#include <gtest/gtest.h>

#include "dataresidency/mapping/cloud/cloud_locations_enum.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::dataresidency::mapping::cloud {
namespace {

using testing::schemacensus::FileCensus;
using testing::schemacensus::TakeCensus;

TEST(CloudLocationsTest, Census) {
  const FileCensus want = {
      "dataresidency/mapping/cloud/cloud_locations_enum.proto",
      "data_residency.mapping.cloud",
      "proto3",
      {},
      0,
      1,
      0};
  StatusOr<FileCensus> got = TakeCensus(want.name);
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got, want);
}

TEST(CloudLocationsTest, NumberedWithoutGapsInDeclarationOrder) {
  const auto* e =
      ::data_residency::mapping::cloud::CloudDataResidencyLocation_descriptor();
  ASSERT_EQ(e->value_count(), 283);
  for (int i = 0; i < e->value_count(); ++i) {
    SCOPED_TRACE(e->value(i)->name());
    EXPECT_EQ(e->value(i)->number(), i);
  }
  EXPECT_EQ(e->value(0)->name(), "CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED");
  EXPECT_EQ(e->FindValueByNumber(283), nullptr);
}

}  // namespace
}  // namespace qcm::dataresidency::mapping::cloud
