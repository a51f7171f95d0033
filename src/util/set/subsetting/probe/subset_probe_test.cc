// subset-probe against a second reading of the algorithms: the golden
// subsets in testdata/expected.txt come from testdata/reference.py, written
// apart from this code from the algorithms' description.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/testutil/subprocess.h"

namespace {

using ::qcm::util::testutil::ReadFile;
using ::qcm::util::testutil::Run;
using ::qcm::util::testutil::RunResult;

const std::string kProbe = PROBE_PATH;
const std::string kData = TESTDATA_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  // A final newline adds no entry, but an empty line in the middle stays as an empty string. That
  // keeps an empty subset lined up with its case.
  return out;
}

RunResult Probe(const std::string& input_file) {
  // The shell binds $0 to the probe and $1 to the input file, quoted so that blanks in a path
  // survive. With exec, the status is the probe's own.
  return Run({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", kProbe, input_file});
}

TEST(SubsetProbeTest, AgreesWithTheReferenceOnEveryCase) {
  RunResult r = Probe(kData + "/cases.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> cases = Lines(ReadFile(kData + "/cases.txt"));
  const std::vector<std::string> want = Lines(ReadFile(kData + "/expected.txt"));
  const std::vector<std::string> got = Lines(r.out);
  // Guards against a truncated data file making the loop below pass on few or no cases.
  ASSERT_GT(cases.size(), 400u);
  ASSERT_EQ(want.size(), cases.size());
  // Must be fatal, since the loop indexes got and want by case number.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "case " << i + 1 << ": " << cases[i];
  }
}

TEST(SubsetProbeTest, BadLinesAreReportedAndSkipped) {
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  const std::string in = dir + "/in.txt";
  {
    // The inner scope closes the stream, so the text is on disk before the probe reads it.
    std::ofstream f(in);
    f << "grindle 7 10 0 0 -\n"
         "grindle 7 x 0 0 -\n"
         "random 7 3 0 0 -\n"
         "grindle 99999999999 3 0 0 -\n"
         "deterministic 4 2 1 3 0,,1\n"
         "grindle 1 1 0 0\n"
         "deterministic 0 3 0 0 -\n";
  }
  RunResult r = Probe(in);
  EXPECT_EQ(r.status, 1);
  // Rejected lines print nothing, so the output holds just the first case, all seven backends, and
  // the empty line of the last, whose total is 0.
  EXPECT_EQ(r.out, "4 5 2 6 1 3 0\n\n");
  EXPECT_EQ(r.err,
            "subset-probe: line 2: bad SIZE x\n"
            "subset-probe: line 3: unknown ALGORITHM random\n"
            "subset-probe: line 4: TOTAL too large: 99999999999\n"
            "subset-probe: line 5: bad DOWN entry \n"
            "subset-probe: line 6: want 6 fields: ALGORITHM TOTAL SIZE INDEX "
            "FRONTEND_ID DOWN\n");
}

}  // namespace
