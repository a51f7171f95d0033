/*
 * Runs the built tool as a child process against a temporary directory that holds one cluster
 * file, then compares exit status and output for several KEY and KIND pairs.
 */
#include <gtest/gtest.h>

#include <string>

#include "testdata.h"
#include "util/testutil/subprocess.h"

namespace {

TEST(LocalityLookupTest, OneLookupPerRun) {
  const std::string dir = qcm::util::testutil::MakeTempDir();
  ASSERT_TRUE(qcm::tools::WriteClusterFile(dir, "xy1", "from-data", 1));
  const std::string flag = "-machine_locality_data_dir=" + dir;
  struct Case {
    const char* key;
    const char* kind;
    // A string rather than a pointer, because one expected text contains the temporary directory's
    // name.
    std::string want;
  } cases[] = {
      {"xy1-host", "cluster", "stringval: \"from-data\"\n"},
      {"abc12-foo", "CLUSTER", "stringval: \"ab\"\n"},
      {"abc12-foo", "1", "stringval: \"ab\"\n"},
      {"dcabcdef-x", "metro",
       "error: open " + dir + "/metro.pb: no such file or directory\n"},
      {"k", "99",
       "error: generic::invalid_argument: invalid locality kind for host "
       "kind\n"},
      {"k", "0",
       "error: generic::invalid_argument: invalid locality kind for host "
       "kind\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.kind);
    auto r = qcm::util::testutil::Run({TOOL_PATH, flag, c.key, c.kind});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  // A word that names no kind ends the run with status 2, while the number 99 above parses and its
  // refusal is printed as an answer with status 0.
  auto bad = qcm::util::testutil::Run({TOOL_PATH, flag, "k", "nokind"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(
      bad.err,
      "locality-lookup: generic::invalid_argument: invalid locality kind\n");
  EXPECT_EQ(qcm::util::testutil::Run({TOOL_PATH, "k"}).status, 2);
}

}  // namespace
