/*
 * Checks both routes of a log line, held before start-up and direct after it, by switching the
 * start-up state by hand. The fixture swaps the process sinks for a Recorder, so each test can
 * inspect text, position and severity of what was written. The start-up state, the early buffer
 * and the "v" flag are process-wide, so the fixture and the tests put them back for the next test.
 */
#include "production/machine_locality/lib/logging/logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace qcm::production::machine_locality::lib::logging {
namespace {

namespace logsink = ::qcm::base::logsink;

struct Entry {
  std::string file;
  int line;
  logsink::Severity severity;
  std::string text;
};

class Recorder : public logsink::Structured {
 public:
  logsink::PrintResult Printf(const logsink::Meta& meta, std::string_view format,
                              std::span<const fmt::Arg> args) override {
    // Held until the return value is built, so entries.back() is still the entry just added.
    std::lock_guard lock(mu);
    entries.push_back({std::string(meta.file), meta.line, meta.severity, fmt::Format(format, args)});
    return {static_cast<int64_t>(entries.back().text.size()), Status()};
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

// Captures every log entry in place of the process sinks.
class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flags and the log package belong to the process, so they are set up once even if the
    // suite's set-up runs again.
    static std::once_flag once;
    std::call_once(once, [] {
      base::flag::SetOSArgs({"logging_test"});
      base::log::RegisterLog();
    });
  }
  void SetUp() override {
    // The saved lists start empty, so the swap both keeps the process sinks and leaves none
    // active; TearDown swaps them back, which also drops the pointer to rec_ before rec_ dies.
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    logsink::RegisterStructuredSink(&rec_);
    // Lines left over from earlier code go to the recorder and are then cleared, so each test
    // starts with an empty buffer and no entries.
    FlushLogBuffer();
    rec_.entries.clear();
  }
  void TearDown() override {
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    base::korvane::SetStartupStateForTest(0);
  }
  Recorder rec_;

 private:
  std::vector<logsink::Text*> saved_text_;
  std::vector<logsink::Structured*> saved_structured_;
};

TEST_F(LoggingTest, EarlyLinesAreWrittenOnceAfterStartUpInOrder) {
  base::korvane::SetStartupStateForTest(0);
  // The Infof call must stay directly below this line and Errorf directly below that, since the
  // patterns expect them at line and line + 1.
  const int line = __LINE__ + 1;
  Infof("first %d", 1);
  Errorf("second %q", "x");
  Debugf("dropped");
  EXPECT_TRUE(rec_.entries.empty());  // nothing written before start-up
  ASSERT_EQ(internal::BufferedForTest().size(), 2u);

  base::korvane::SetStartupStateForTest(1);
  FlushLogBuffer();
  FlushLogBuffer();  // the buffer is emptied: a second flush writes nothing
  ASSERT_EQ(rec_.entries.size(), 2u);
  const std::string file = __FILE__;
  const std::regex info("\\(pre korvane init logging\\) Info I\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " +
                        file + ":" + std::to_string(line) + "\\] first 1");
  const std::regex error("\\(pre korvane init logging\\) Error E\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " +
                         file + ":" + std::to_string(line + 1) + "\\] second \"x\"");
  EXPECT_TRUE(std::regex_match(rec_.entries[0].text, info)) << rec_.entries[0].text;
  EXPECT_TRUE(std::regex_match(rec_.entries[1].text, error)) << rec_.entries[1].text;
  // The flush writes through Infof, so the Errorf line arrives as INFO too; its own severity
  // survives only in the text, as "Error E".
  for (const Entry& e : rec_.entries) EXPECT_EQ(e.severity, logsink::Severity::kInfo);
}

// However many lines come before start-up, the buffer holds a bounded
// number and the flush says how many it dropped.
TEST_F(LoggingTest, EarlyBufferIsBoundedAndCountsWhatItDrops) {
  base::korvane::SetStartupStateForTest(0);
  for (size_t i = 0; i < kMaxEarlyLines + 5; ++i) Infof("line %d", i);
  EXPECT_EQ(internal::BufferedForTest().size(), kMaxEarlyLines);
  base::korvane::SetStartupStateForTest(1);
  FlushLogBuffer();
  // 1005 lines were logged: 1000 are held, 5 are counted, and the flush adds one summary line,
  // which makes 1001 entries.
  ASSERT_EQ(rec_.entries.size(), kMaxEarlyLines + 1);
  EXPECT_EQ(rec_.entries.back().text,
            "(pre korvane init logging) 5 more lines dropped");
  rec_.entries.clear();
  FlushLogBuffer();  // the count is reset with the lines
  EXPECT_TRUE(rec_.entries.empty());
}

TEST_F(LoggingTest, AfterStartUpLinesGoStraightOutAtTheCallersSite) {
  base::korvane::SetStartupStateForTest(1);
  const int line = __LINE__ + 1;
  Infof("now %s", "direct");
  Errorf("bad %d", 2);
  Debugf("quiet");  // verbosity 0
  EXPECT_TRUE(internal::BufferedForTest().empty());
  ASSERT_EQ(rec_.entries.size(), 2u);
  EXPECT_EQ(rec_.entries[0].text, "now direct");
  EXPECT_EQ(rec_.entries[0].file, __FILE__);
  EXPECT_EQ(rec_.entries[0].line, line);
  EXPECT_EQ(rec_.entries[1].severity, logsink::Severity::kError);
  // The flag is set back before the next size check, which could leave the test early and let
  // verbosity 1 leak into later tests.
  ASSERT_TRUE(base::flag::Set("v", "1").ok());
  Debugf("loud %d", 3);
  ASSERT_TRUE(base::flag::Set("v", "0").ok());
  ASSERT_EQ(rec_.entries.size(), 3u);
  EXPECT_EQ(rec_.entries[2].text, "loud 3");
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::logging
