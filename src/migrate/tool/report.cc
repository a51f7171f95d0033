/*
 * Turns the totals of a run into the text shown to the user and into a verdict. Both work on
 * ReportData alone and change no shared state. RenderReport ends with the word for VerdictOf's
 * result, and a caller can derive its exit status from the same function, so text and status
 * agree.
 */
#include "migrate/tool/report.h"

#include "util/gofmt/format.h"

namespace qcm::migrate::tool {

// Zero takes the plural: 0 gives "0 files", 1 gives "1 file". Callers may pass whole phrases, so
// that the verb changes with the noun, as in "message was" and "messages were".
std::string pluralize(uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::Sprintf("%d %s", n, n == 1 ? singular : plural);
}

Verdict VerdictOf(const ReportData& d) {
  const uint64_t failures = d.MigrateFailures + d.CheckFailures;
  // A run that found nothing has no failures and so counts as a success.
  if (d.PSTFilesFailed == 0 && d.PSTMessagesFailed == 0 &&
      d.MboxFilesFailed == 0 && d.MboxMessagesFailed == 0 && failures == 0) {
    return Verdict::kSuccess;
  }
  // Reached only with at least one failure. A dry-run skip counts like a migrated message here:
  // one failure with five skips is a partial success, one failure with neither is a failure.
  if (d.MessagesMigrated > 0 || d.DryrunSkipped > 0)
    return Verdict::kPartialSuccess;
  return Verdict::kFailure;
}

std::string RenderReport(const ReportData& d) {
  // The labels are padded so that every value starts in the fourteenth
  // column.
  std::string out = "COMPLETED\n";
  out += "  Inspected: " + pluralize(d.Files, "file", "files") + " in " +
         pluralize(d.Dirs, "directory", "directories") + "\n";
  if (d.PSTFiles > 0) {
    out += "  Found:     " + pluralize(d.PSTMessagesParsed, "message", "messages") + " in " +
           pluralize(d.PSTFilesParsed, ".pst file", ".pst files") + "\n";
  }
  if (d.MboxFiles > 0) {
    out += "  Found:     " + pluralize(d.MboxMessagesParsed, "message", "messages") + " in " +
           pluralize(d.MboxFilesParsed, ".mbox file", ".mbox files") + "\n";
  }
  if (d.PSTDuplicates > 0) {
    out += "  Skipped:   " +
           pluralize(d.PSTDuplicates, "duplicate message", "duplicate messages") + "\n";
  }
  if (d.PSTFilesFailed > 0) {
    out += "  Failures:  " + pluralize(d.PSTFilesFailed, ".pst file", ".pst files") +
           " failed to parse\n";
  }
  if (d.MboxFilesFailed > 0) {
    out += "  Failures:  " + pluralize(d.MboxFilesFailed, ".mbox file", ".mbox files") +
           " failed to parse\n";
  }
  if (d.PSTMessagesFailed > 0) {
    out += "  Failures:  " +
           pluralize(d.PSTMessagesFailed, "message in a .pst file", "messages in .pst files") +
           " failed to parse\n";
  }
  if (d.MboxMessagesFailed > 0) {
    out += "  Failures:  " +
           pluralize(d.MboxMessagesFailed, "message in an .mbox file", "messages in .mbox files") +
           " failed to parse\n";
  }
  // With 8 attempts and 2 check failures this gives 10 processed; the same 2 also enter the
  // failures below.
  const uint64_t processed = d.MigrationAttempts + d.CheckFailures;
  const uint64_t failures = d.MigrateFailures + d.CheckFailures;
  out += "\nMIGRATION\n";
  if (processed > 0) {
    out += "  Processed: " + pluralize(processed, "message", "messages") + "\n";
  }
  // Zero migrated is still shown unless dry-run skips take its place, so the section keeps a
  // result line even when nothing was attempted.
  if (d.MessagesMigrated > 0 || d.DryrunSkipped == 0) {
    out += "  Migrated:  " + pluralize(d.MessagesMigrated, "message", "messages") + "\n";
  }
  if (d.DryrunSkipped > 0) {
    out += "  Skipped:   " + pluralize(d.DryrunSkipped, "message was", "messages were") +
           " not uploaded due to dryrun\n";
  }
  if (d.EncryptSkipped > 0) {
    out += "  Skipped:   " +
           pluralize(d.EncryptSkipped, "already encrypted message was",
                     "already encrypted messages were") +
           " not migrated\n";
  }
  if (failures > 0) {
    out += "  Failures:  " + pluralize(failures, "message", "messages") +
           " failed to migrate\n";
  }
  out += "\n";
  switch (VerdictOf(d)) {
    case Verdict::kSuccess:
      out += "SUCCESS\n";
      break;
    case Verdict::kPartialSuccess:
      out += "PARTIAL SUCCESS\n";
      break;
    case Verdict::kFailure:
      out += "FAILURE\n";
      break;
  }
  return out;
}

}  // namespace qcm::migrate::tool
