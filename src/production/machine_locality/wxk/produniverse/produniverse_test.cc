/*
 * Checks lookup against the built-in table and decoding against small tables made in the test. The
 * built-in rows are reached twice: through ByID as callers do, and through a fresh Decode, which
 * gives access to the whole map for checks on each row.
 */
#include "production/machine_locality/wxk/produniverse/produniverse.h"

#include <gtest/gtest.h>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::production::machine_locality::wxk::produniverse {
namespace {

TEST(ByIDTest, DefaultUniverseIsTheOnlyKorvaneOne) {
  RegisterProduniverse();
  StatusOr<const Interface*> qwo = ByID("qwo");
  ASSERT_TRUE(qwo.ok()) << qwo.status().Text();
  ASSERT_NE(*qwo, nullptr);
  EXPECT_TRUE((*qwo)->IsKorvane());
  EXPECT_EQ((*qwo)->ID(), "qwo");
  EXPECT_EQ((*qwo)->ScopeID(), "qwo");

  internal::Table t = internal::Decode(internal::AugmentedProdUniverses());
  ASSERT_TRUE(t.error.ok());
  EXPECT_EQ(t.by_id.size(), 11u);
  for (const auto& [id, u] : t.by_id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(u->IsKorvane(), id == "qwo");
    // Every row sets all four fields.
    EXPECT_FALSE(u->Name().empty());
    EXPECT_FALSE(u->Label().empty());
    EXPECT_FALSE(u->ScopeID().empty());
  }
}

TEST(ByIDTest, UnknownIdsGiveNeitherUniverseNorError) {
  // Ids match byte for byte: case and a trailing space count, and an empty id is simply a key the
  // table lacks.
  for (const char* id : {"", "QWO", "nope", "qwo "}) {
    SCOPED_TRACE(id);
    StatusOr<const Interface*> u = ByID(id);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, nullptr);
  }
}

TEST(DecodeTest, RepeatedIdKeepsTheLaterRowAndABadTableFailsEveryLookup) {
  ::production::machine_locality::wxk::Universes all;
  // Both rows carry the id "abc", so the second assignment in Decode replaces the object made for
  // "first".
  auto* a = all.add_universe();
  a->set_id("abc");
  a->set_name("first");
  auto* b = all.add_universe();
  b->set_id("abc");
  b->set_name("second");
  internal::Table t = internal::Decode(all.SerializeAsString());
  StatusOr<const Interface*> u = internal::Find(t, "abc");
  ASSERT_TRUE(u.ok());
  ASSERT_NE(*u, nullptr);
  EXPECT_EQ((*u)->Name(), "second");

  // These bytes do not parse as the message. Decode still returns a table, with its error set and
  // no rows, so the failure shows only at Find.
  internal::Table bad = internal::Decode("\x0a\x05x");
  StatusOr<const Interface*> err = internal::Find(bad, "qwo");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().Text(),
            "proto.Unmarshal(augmentedProdUniverses): proto: cannot parse "
            "invalid wire-format data");
  EXPECT_TRUE(err.status().Is(net::proto2::protodeps::Error()));
}

}  // namespace
}  // namespace qcm::production::machine_locality::wxk::produniverse
