/*
 * Checks the hash against known FNV-1a values, then the guard's answers for an allowed and a
 * hidden package, using the hash count to tell cached answers from computed ones.
 */
#include "net/proto2/unexport/unexport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qcm::net::proto2::unexport {
namespace {

std::string Hex(const Hash128& h) {
  std::string s;
  // Room for two hex digits and the NUL that snprintf adds.
  char b[3];
  for (uint8_t c : h) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// Empty types, needed just for their distinct typeid, which is the cache key.
struct AllowedType {};
struct HiddenType {};

TEST(UnexportTest, Fnv1a128PublishedVectors) {
  EXPECT_EQ(Hex(Fnv1a128("")), "6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(Hex(Fnv1a128("a")), "d228cb696f1a8caf78912b704e4a8964");
}

TEST(UnexportTest, AllowListAndCache) {
  Guard g({Fnv1a128("korvane/api/allowed")});
  EXPECT_FALSE(g.UnexportField(typeid(AllowedType), "korvane/api/allowed"));
  EXPECT_TRUE(g.UnexportField(typeid(HiddenType), "util/task/status"));
  EXPECT_TRUE(g.UnexportField(typeid(HiddenType), "util/task/status"));
  EXPECT_EQ(g.hashes_computed(), 2);  // the second question about a type is cached
  EXPECT_TRUE(g.UnexportField(typeid(int), ""));  // an empty path is hashed like any other
}

}  // namespace
}  // namespace qcm::net::proto2::unexport
