/*
 * Tests lookup both through the public function on the built-in table and through internal::Find
 * on tables made here. The made-up tables cover what the built-in one can't be relied on to
 * contain, duplicate ids and broken encoding.
 */
#include "configs/cloud/locale/lib/cuapi/cuapi.h"

#include <gtest/gtest.h>

#include <set>

namespace qcm::configs::cloud::locale::lib::cuapi {
namespace {

using ::configs::cloud::universe::CloudUniverses;

TEST(CloudUniverseTest, FindsRowsByExactId) {
  auto pub = CloudUniverse("pub001");
  ASSERT_TRUE(pub.ok()) << pub.status().Text();
  EXPECT_EQ(pub->metadata().prod_universe_id(), "qwo");

  // A different case, an empty id and a mere prefix of "pub001" must all miss, each with the id
  // repeated in the error.
  for (const char* id : {"PUB001", "", "pub00"}) {
    SCOPED_TRACE(id);
    auto missing = CloudUniverse(id);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.status().Text(),
              std::string("Cloud Universe ") + id + " doesn't exist");
  }
}

// Two rows share an id and differ only in short name, which shows which one was returned.
TEST(CloudUniverseTest, FirstMatchingRowWinsAndBadTablesFail) {
  CloudUniverses all;
  for (const char* short_name : {"first", "second"}) {
    auto* row = all.add_cloud_universe();
    row->set_cloud_universe_id("dup001");
    row->mutable_metadata()->set_cloud_universe_short_name(short_name);
  }
  auto got = internal::Find(all.SerializeAsString(), "dup001");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->metadata().cloud_universe_short_name(), "first");

  // The bytes announce a field of nine bytes and then end, so decoding fails before any id is
  // compared.
  auto bad = internal::Find("\x0a\x09", "dup001");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().Text(),
            "proto: cannot parse invalid wire-format data");
}

TEST(CloudUniverseTest, BuiltInRowsNameProductionUniverses) {
  CloudUniverses all;
  ASSERT_TRUE(all.ParseFromString(std::string(internal::CloudUniversesData())));
  // Adding or removing a built-in row means changing this count, and a row with a new production
  // id also needs an entry in the set below.
  ASSERT_EQ(all.cloud_universe_size(), 7);
  const std::set<std::string> prod_ids = {"zzz", "qwo", "s01", "s02",
                                          "t01", "p1a", "p1q", "p1s",
                                          "p2a", "p2q", "p2s"};
  for (const auto& row : all.cloud_universe()) {
    SCOPED_TRACE(row.cloud_universe_id());
    EXPECT_EQ(row.cloud_universe_id().size(), 6u);
    EXPECT_TRUE(prod_ids.count(row.metadata().prod_universe_id()));
  }
}

}  // namespace
}  // namespace qcm::configs::cloud::locale::lib::cuapi
