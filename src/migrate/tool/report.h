// The final report of a run and its pluralisation helper.
#ifndef QCM_MIGRATE_TOOL_REPORT_H_
#define QCM_MIGRATE_TOOL_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qcm::migrate::tool {

// The counts the report shows, read from the process counters when the
// report is rendered.
struct ReportData {
  uint64_t Files = 0;
  uint64_t Dirs = 0;
  uint64_t PSTFiles = 0;
  uint64_t PSTFilesParsed = 0;
  uint64_t PSTFilesFailed = 0;
  uint64_t PSTMessagesParsed = 0;
  uint64_t PSTMessagesFailed = 0;
  uint64_t PSTDuplicates = 0;
  uint64_t MboxFiles = 0;
  uint64_t MboxFilesParsed = 0;
  uint64_t MboxFilesFailed = 0;
  uint64_t MboxMessagesParsed = 0;
  uint64_t MboxMessagesFailed = 0;
  uint64_t MigrationAttempts = 0;
  uint64_t MessagesMigrated = 0;
  uint64_t DryrunSkipped = 0;
  uint64_t EncryptSkipped = 0;
  uint64_t MigrateFailures = 0;
  // Messages whose mailbox search failed: never encrypted, yet processed and
  // failed, so they count in both of those lines and in the verdict.
  uint64_t CheckFailures = 0;
};

// The report's last line.
enum class Verdict {
  kSuccess,         // nothing failed
  kPartialSuccess,  // something failed, and something was migrated
  kFailure,         // something failed, and nothing was migrated
};
Verdict VerdictOf(const ReportData& d);

// "%d %s" with `singular` when n is exactly 1, `plural` otherwise (also 0).
std::string pluralize(uint64_t n, std::string_view singular, std::string_view plural);

// The report text: the COMPLETED and MIGRATION sections and the verdict,
// every line ending in a line feed.
std::string RenderReport(const ReportData& d);

}  // namespace qcm::migrate::tool

#endif  // QCM_MIGRATE_TOOL_REPORT_H_
