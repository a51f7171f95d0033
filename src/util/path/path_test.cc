/*
 * Checks path cleaning through a table of inputs and results, then joining through single calls.
 */
#include "util/path/path.h"

#include <gtest/gtest.h>

namespace qcm::util::path {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"/tmp/x/../log.txt", "/tmp/log.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
  // The trailing slash plus the joining one makes two, which cleaning folds into one.
  EXPECT_EQ(Join("/tmp/", "log.[TIMESTAMP].txt"), "/tmp/log.[TIMESTAMP].txt");
  EXPECT_EQ(Join("", "a/"), "a");
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace qcm::util::path
