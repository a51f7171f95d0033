/*
 * Drives one run of the command-line tool from banner to exit status. RunTool checks the flags,
 * opens the log, starts the periodic counter log and the progress line, hands the inputs to the
 * migrator, then turns the named counters into a report and a verdict. Those counters link the
 * stages: progress line and report both read them, while the migrator returns just a status. The
 * log must be open before the run starts, and the progress line stopped before the result is
 * printed.
 */
#include "migrate/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/timers/timers.h"
#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "migrate/flags.h"
#include "migrate/inputs/inputs.h"
#include "migrate/migrator/run.h"
#include "migrate/tool/logfile.h"
#include "migrate/tool/progress.h"
#include "migrate/tool/report.h"
#include "migrate/uploader/output_flag.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/path/path.h"

#ifndef QCM_DOWNLOAD_URI
#error "QCM_DOWNLOAD_URI must be set by the build"
#endif

namespace qcm::migrate {
namespace {

constexpr std::string_view kToolVersion = "quilvex_cse_migrate-24.11.0.2";

// The operating system's name in lower case, as "darwin" or "linux".
std::string OSName() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::string VersionText() {
  return fmt::Sprintf("%s (%s)", kToolVersion, OSName());
}

std::string Banner() {
  return "quilvex-cse-migrate\n" +
         fmt::Sprintf("Version: %s\n", VersionText()) +
         fmt::Sprintf("Download URI:\n  %s\n\n", QCM_DOWNLOAD_URI);
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char zone[16], when[32];
  std::strftime(zone, sizeof zone, "%Z", &tm);
  std::strftime(when, sizeof when, "%Y%m%d.%H%M%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() %
            1000;
  // The remainder keeps the sign of the dividend, so a time before the epoch can give a negative
  // one; -1 becomes 999, which keeps the field at three digits.
  if (ms < 0) ms += 1000;
  return fmt::Sprintf("%s.%s.%03d", std::string(zone), std::string(when), static_cast<int>(ms));
}

namespace {

namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace counters = ::qcm::apps::security::cse::counters;
namespace timers = ::qcm::apps::security::cse::decrypter::timers;

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Checks both flags before returning, so a command line lacking both gets both messages at once.
bool requiredFlagsPresent() {
  const Flags& f = ToolFlags();
  bool have_input = !f.input->value().empty();
  if (!have_input) msg::Errorf(msg::M1001).As<msg::Error>()->Println();
  if (f.api_credential->value().empty()) {
    msg::Errorf(msg::M1008).As<msg::Error>()->Println();
    return false;
  }
  return have_input;
}

// The files the run reads, which an existing file named as the log must
// not be: truncating it would destroy the key or an archive.
std::vector<tool::KeptFile> FilesRead() {
  const Flags& f = ToolFlags();
  std::vector<tool::KeptFile> kept = {{f.api_credential->value(), "key file"}};
  for (std::string& path : inputs::Inputs::Find(f.input->value())) {
    kept.push_back({std::move(path), "input file"});
  }
  return kept;
}

// Opens the log file and attaches the catalog's sink to it; on failure the
// process ends with status 1.
std::string startLog() {
  const Flags& f = ToolFlags();
  // The stamp comes from the start time that is also given to the logger, so the file name and the
  // log agree on the moment.
  const std::string stamp = LogTimestamp(StartTime());
  StatusOr<tool::LogFile> file =
      tool::CreateLogFile(f.logfile->value(), stamp, FilesRead);
  // On success the path comes from the created file, since a taken name may have gained a suffix:
  // log.T.txt can become log.T.1a2b3c4d.txt. On failure it is rebuilt from the pattern for the
  // flag.
  std::string path = file.ok() ? file->path : tool::ReplaceTimestamp(f.logfile->value(), stamp);
  f.logfile->Set(path).IgnoreError();
  Status err = file.status();
  if (err.ok()) {
    err = msg::Logger().Start(msg::NewFdWriter(file->fd), StartTime(), "quilvex-cse-migrate",
                              VersionText());
  }
  if (!err.ok()) {
    std::string text = fmt::Sprintf("Can't create log file. System error: %v\n\nFAILED\n\n", err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    base::exit::Exit(1);
  }
  msg::Infof(msg::M3);
  const std::vector<std::string> argv = base::flag::OSArgs();
  for (size_t i = 0; i < argv.size(); ++i) msg::Infof(msg::M4, static_cast<int>(i), argv[i]);
  return path;
}

void logCountersTimers() { msg::Infof(msg::M5, counters::Sorted(), timers::Sorted()); }

tool::ReportData ReadReport() {
  tool::ReportData d;
  d.Files = counters::Value("files-visited");
  d.Dirs = counters::Value("directories-traversed");
  d.PSTFiles = counters::Value("pstreader.Files");
  d.PSTFilesParsed = counters::Value("pstreader.ParsedFiles");
  d.PSTFilesFailed = counters::Value("pstreader.FailedFiles");
  d.PSTMessagesParsed = counters::Value("pstreader.ParsedMessages");
  d.PSTMessagesFailed = counters::Value("pstreader.FailedMessages");
  d.PSTDuplicates = counters::Value("pstreader.DuplicateMessages");
  d.MboxFiles = counters::Value("mboxreader.Files");
  d.MboxFilesParsed = counters::Value("mboxreader.ParsedFiles");
  d.MboxFilesFailed = counters::Value("mboxreader.FailedFiles");
  d.MboxMessagesParsed = counters::Value("mboxreader.ParsedMessages");
  d.MboxMessagesFailed = counters::Value("mboxreader.FailedMessages");
  d.MigrationAttempts = counters::Value("migrator.Attempts");
  d.DryrunSkipped = counters::Value("quilvexapi.InsertsSkippedDryrun");
  uint64_t success = counters::Value("migrator.Success");
  // Inserts skipped by a dry run are taken out of the successes: 10 successes with 4 skips report
  // 6 migrated. The comparison guards the unsigned subtraction, which would wrap to a huge number
  // if the skips were larger.
  d.MessagesMigrated = success >= d.DryrunSkipped ? success - d.DryrunSkipped : 0;
  d.EncryptSkipped = counters::Value("migrator.AlreadyEncrypted");
  d.MigrateFailures = counters::Value("migrator.Failure");
  d.CheckFailures = counters::Value("migrator.CheckFailures");
  return d;
}

// Writes the counters and timers to the log every minute until the process
// ends.
void StartCountersTask() {
  // NoDestructor keeps the jthread from being destroyed at exit, where its destructor would
  // request a stop and join. As a function-local static, the task is started once however often
  // this is called.
  static util::nodestructor::NoDestructor<std::jthread> task([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate is constantly false, so a wait ends by the 60-second
    // timeout or a stop request. Both enter the loop body, and the check there tells them apart.
    while (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) {
      if (stop.stop_requested()) return;
      logCountersTimers();
    }
  });
}

}  // namespace

int RunTool() {
  Print(Banner());
  const Flags& f = ToolFlags();
  // Comes before the flag check, so the version can be asked for without an input or a key.
  if (f.version->value()) return 0;
  // Scripts re-run the tool until it succeeds: a missing flag is a usage
  // error like any other flag error, and a run that failed says so.
  if (!requiredFlagsPresent()) return 2;
  std::string log_path = startLog();
  StartCountersTask();
  tool::status progress(stdout, [] {
    return tool::ProgressCounts{
        counters::Value("migrator.Attempts"),
        counters::Value("pstreader.Files") + counters::Value("mboxreader.Files"),
        counters::Value("pst-inputs") + counters::Value("mbox-inputs")};
  });
  std::vector<std::string> inputs = f.input->value();
  migrator::RunOptions options;
  options.output_dir = uploader::OutputFlag().value();
  Status err = migrator::Run(std::stop_token(), inputs, f.api_credential->value(),
                             f.quota->value(), f.dryrun->value(), options);
  // Joins the progress task first, as both it and the prints below write to stdout and would mix.
  progress.stop();
  int exit_status = 0;
  if (!err.ok()) {
    exit_status = 1;
    // An error from the message catalog prints itself; any other is wrapped in M601 first, so both
    // are printed the same way.
    if (const auto* e = dynamic_cast<const msg::Error*>(err.rep())) {
      e->Println();
    } else {
      Status logged = msg::Errorf(msg::M601, err);
      logged.As<msg::Error>()->Println();
    }
    Print("\nFAILURE\n\n");
  } else {
    const tool::ReportData data = ReadReport();
    std::string text = tool::RenderReport(data);
    msg::Infof(msg::M400, text);
    Print(text + "\n");
    // A run that returned without error can still fail by its counts: with failures and nothing
    // migrated or skipped by a dry run the status is 1, while a partial success keeps 0.
    if (tool::VerdictOf(data) == tool::Verdict::kFailure) exit_status = 1;
  }
  // Logged on both outcomes, since a run shorter than a minute ends before the periodic task has
  // written anything.
  logCountersTimers();
  Print(fmt::Sprintf("LOG FILE WRITTEN TO\n  %s\n\n", log_path));
  return exit_status;
}

}  // namespace qcm::migrate
