/*
 * Compares whole rendered strings, so wording, column spacing, line order and left-out lines are
 * all pinned down together. The report cases fill a ReportData by hand and pass it to
 * RenderReport, which keeps them independent of the process counters. The progress test writes to
 * an in-memory stream and compares every byte, carriage returns included.
 */
#include "migrate/tool/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "migrate/tool/progress.h"

namespace qcm::migrate::tool {
namespace {

TEST(ReportTest, Pluralize) {
  EXPECT_EQ(pluralize(0, "message", "messages"), "0 messages");
  EXPECT_EQ(pluralize(1, "message", "messages"), "1 message");
  EXPECT_EQ(pluralize(2, "message", "messages"), "2 messages");
}

TEST(ReportTest, Variants) {
  struct Case {
    const char* name;
    ReportData d;
    const char* want;
  };
  // With no archive found, the Found and Processed lines are left out, while Migrated is still
  // shown with 0 and the verdict is SUCCESS.
  ReportData empty_dir;
  empty_dir.Dirs = 1;

  // All 3 attempts end as dry-run skips. The Skipped line then stands in place of "Migrated:  0
  // messages", and the verdict stays SUCCESS.
  ReportData dry;
  dry.Files = 1;
  dry.Dirs = 1;
  dry.MboxFiles = 1;
  dry.MboxFilesParsed = 1;
  dry.MboxMessagesParsed = 3;
  dry.MigrationAttempts = 3;
  dry.DryrunSkipped = 3;

  // Found counts parsed files: the one .mbox file failed, so its line reads 0 messages in 0 files
  // but is still printed. Processed shows the 4 attempts, not the 5 parsed messages.
  ReportData partial;
  partial.Files = 2;
  partial.PSTFiles = 1;
  partial.PSTFilesParsed = 1;
  partial.PSTMessagesParsed = 5;
  partial.PSTDuplicates = 1;
  partial.PSTMessagesFailed = 1;
  partial.MboxFiles = 1;
  partial.MboxFilesFailed = 1;
  partial.MigrationAttempts = 4;
  partial.MessagesMigrated = 1;
  partial.EncryptSkipped = 1;
  partial.MigrateFailures = 1;

  // The wording of a parse failure follows the message count, not the file count: 2 failed
  // messages give "in .mbox files" although there is one file.
  ReportData failed;
  failed.Files = 1;
  failed.MboxFiles = 1;
  failed.MboxFilesParsed = 1;
  failed.MboxMessagesParsed = 1;
  failed.MboxMessagesFailed = 2;
  failed.MigrationAttempts = 1;
  failed.MigrateFailures = 1;

  // Every search failed: nothing was encrypted, yet all were processed.
  ReportData searches_failed;
  searches_failed.Files = 1;
  searches_failed.Dirs = 1;
  searches_failed.MboxFiles = 1;
  searches_failed.MboxFilesParsed = 1;
  searches_failed.MboxMessagesParsed = 3;
  // Processed is 0 attempts + 3 failed searches = 3, Failures is 0 + 3 = 3, and with nothing
  // migrated the verdict is FAILURE.
  searches_failed.CheckFailures = 3;

  // Two searches failed beside two attempts, one of which failed.
  ReportData mixed;
  mixed.Files = 1;
  mixed.Dirs = 1;
  mixed.MboxFiles = 1;
  mixed.MboxFilesParsed = 1;
  mixed.MboxMessagesParsed = 4;
  mixed.MigrationAttempts = 2;
  mixed.MessagesMigrated = 1;
  mixed.MigrateFailures = 1;
  // Processed is 2 attempts + 2 failed searches = 4, and Failures is 1 + 2 = 3. The one migrated
  // message turns the verdict into PARTIAL SUCCESS.
  mixed.CheckFailures = 2;

  const Case cases[] = {
      {"every search failed", searches_failed,
       "COMPLETED\n"
       "  Inspected: 1 file in 1 directory\n"
       "  Found:     3 messages in 1 .mbox file\n"
       "\n"
       "MIGRATION\n"
       "  Processed: 3 messages\n"
       "  Migrated:  0 messages\n"
       "  Failures:  3 messages failed to migrate\n"
       "\n"
       "FAILURE\n"},
      {"searches and attempts failed", mixed,
       "COMPLETED\n"
       "  Inspected: 1 file in 1 directory\n"
       "  Found:     4 messages in 1 .mbox file\n"
       "\n"
       "MIGRATION\n"
       "  Processed: 4 messages\n"
       "  Migrated:  1 message\n"
       "  Failures:  3 messages failed to migrate\n"
       "\n"
       "PARTIAL SUCCESS\n"},
      {"empty directory", empty_dir,
       "COMPLETED\n"
       "  Inspected: 0 files in 1 directory\n"
       "\n"
       "MIGRATION\n"
       "  Migrated:  0 messages\n"
       "\n"
       "SUCCESS\n"},
      {"dry run", dry,
       "COMPLETED\n"
       "  Inspected: 1 file in 1 directory\n"
       "  Found:     3 messages in 1 .mbox file\n"
       "\n"
       "MIGRATION\n"
       "  Processed: 3 messages\n"
       "  Skipped:   3 messages were not uploaded due to dryrun\n"
       "\n"
       "SUCCESS\n"},
      {"partial", partial,
       "COMPLETED\n"
       "  Inspected: 2 files in 0 directories\n"
       "  Found:     5 messages in 1 .pst file\n"
       "  Found:     0 messages in 0 .mbox files\n"
       "  Skipped:   1 duplicate message\n"
       "  Failures:  1 .mbox file failed to parse\n"
       "  Failures:  1 message in a .pst file failed to parse\n"
       "\n"
       "MIGRATION\n"
       "  Processed: 4 messages\n"
       "  Migrated:  1 message\n"
       "  Skipped:   1 already encrypted message was not migrated\n"
       "  Failures:  1 message failed to migrate\n"
       "\n"
       "PARTIAL SUCCESS\n"},
      {"failure", failed,
       "COMPLETED\n"
       "  Inspected: 1 file in 0 directories\n"
       "  Found:     1 message in 1 .mbox file\n"
       "  Failures:  2 messages in .mbox files failed to parse\n"
       "\n"
       "MIGRATION\n"
       "  Processed: 1 message\n"
       "  Migrated:  0 messages\n"
       "  Failures:  1 message failed to migrate\n"
       "\n"
       "FAILURE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderReport(c.d), c.want);
  }
}

TEST(ProgressTest, FramesCycleSpinnerAndStopClearsLine) {
  // The first argument selects the spinner character. The three counts are messages, current file
  // and total files, in that order.
  EXPECT_EQ(status::Frame(0, {1, 2, 3}),
            "  \\ Processed 1 message (File 2 of 3)           \r");
  EXPECT_EQ(status::Frame(3, {0, 0, 0}),
            "  - Processed 0 messages (File 0 of 0)           \r");

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  {
    // The one-hour interval keeps timed output away, leaving the five explicit print calls as the
    // source of the frames. The inner scope destroys the object before its stream is closed.
    status s(out, [] { return ProgressCounts{}; }, std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) s.print();
    s.stop();
    s.stop();  // idempotent
  }
  std::fclose(out);
  // The buffer and length of a memory stream are settled by fclose, and the caller must free the
  // buffer, hence close, copy, free.
  std::string got(buf, len);
  std::free(buf);
  // Four characters make a cycle, so the fifth frame shows the backslash again.
  const char* spin = "\\|/-\\";
  std::string want;
  for (int i = 0; i < 5; ++i) {
    want += std::string("  ") + spin[i] + " Processed 0 messages (File 0 of 0)           \r";
  }
  // Two stop calls yield one clearing line, which overwrites the last frame because that ended in
  // a carriage return.
  want += std::string(56, ' ') + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qcm::migrate::tool
