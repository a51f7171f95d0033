// The tool watching a data file that its producer replaces by renames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testdata.h"
#include "util/testutil/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line of the tool's output ("" at its end).
std::string ReadLine(FILE* f) {
  char buf[512];
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  return buf;
}

TEST(LocalityLookupWatchTest,
     EachRenameReplacedValueIsShownWithinTwoReloadTicks) {
  const std::string dir = qcm::util::testutil::MakeTempDir();
  ASSERT_TRUE(qcm::tools::WriteClusterFile(dir, "xy1", "v1", 1));
  const std::string cmd = std::string(TOOL_PATH) +
                          " -machine_locality_data_dir=" + dir +
                          " -watch_seconds=40 xy1-host cluster";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ReadLine(out), "stringval: \"v1\"\n");
  // Two reload ticks are 10 s; the tool looks every second. The margin is
  // for a loaded machine.
  const auto bound = std::chrono::seconds(15);
  for (int gen = 2; gen <= 3; ++gen) {
    const std::string value = "v" + std::to_string(gen);
    SCOPED_TRACE(value);
    const auto start = Clock::now();
    ASSERT_TRUE(qcm::tools::WriteClusterFile(dir, "xy1", value, gen));
    EXPECT_EQ(ReadLine(out), "stringval: \"" + value + "\"\n");
    EXPECT_LE(Clock::now() - start, bound);
  }
  EXPECT_EQ(ReadLine(out), "");  // nothing else changed
  EXPECT_EQ(pclose(out), 0);
}

}  // namespace
