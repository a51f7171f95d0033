// Bounded flushes, the exit hook, the FATAL and exit endings, and the
// start-up hook (version output or banner).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/build/build.h"
#include "base/coverdata/coverdata.h"
#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/files.h"
#include "base/log/internal.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "util/sync/start_thread.h"

namespace qcm::base::log {
namespace internal {

flag::BoolValue* g_version = nullptr;

namespace {

std::atomic<int64_t> g_flush_bound_ms{10000};
std::atomic<int64_t> g_exit_bound_ms{30000};
flag::BoolValue* g_silent_init = nullptr;

// A one-shot completion signal shared between a waiter and a worker that
// may outlive it.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

// Runs `work` on a task of its own and waits for it at most `bound`. On a
// time-out the task is left to finish by itself: the process is ending and
// nothing waits for it any more. When the system refuses the task (a
// process or task limit), `work` runs on the calling thread without the
// bound: the process is ending either way, and skipping the flush would
// lose its last lines.
bool RunBounded(std::function<void()> work, std::chrono::milliseconds bound) {
  auto done = std::make_shared<Completion>();
  std::jthread task;
  // The task gets a copy of `work`, so that this one is still here to run
  // when the task cannot start.
  if (StartThread(task, [done, work] {
        work();
        done->Signal();
      })) {
    work();
    return true;
  }
  task.detach();
  return done->WaitFor(bound);
}

std::string DurationText(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::atomic<bool> g_exit_token{false};

void StartupHook() {
  if (g_version != nullptr && g_version->value()) {
    std::string out = Proc().program + "\n" + build::Summary("") + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    ExitProcess(0);
  }
  if (g_silent_init == nullptr || !g_silent_init->value()) LogBanner();
}

}  // namespace

void FlushAtExit() {
  if (g_exit_token.exchange(true)) return;
  RunBounded(
      [] {
        FlushFiles(logsink::Severity::kInfo).IgnoreError();
        coverdata::CoverReport();
        korvane::Flush();
      },
      std::chrono::milliseconds(g_exit_bound_ms.load()));
}

void BoundedFlush() {
  int64_t ms = g_flush_bound_ms.load();
  if (!RunBounded([] { korvane::Flush(); }, std::chrono::milliseconds(ms))) {
    WriteStderr("log: korvane.Flush took longer than " + DurationText(ms) + "\n");
  }
}

void ExitProcess(int status) { exit::Exit(status); }

void PanicProcess(std::string_view text) { exit::Panic(text); }

void SetFlushBoundsForTest(std::chrono::milliseconds flush, std::chrono::milliseconds exit) {
  g_flush_bound_ms.store(flush.count());
  g_exit_bound_ms.store(exit.count());
}

void FatalEnding() {
  BoundedFlush();
  if (::kill(::getpid(), SIGABRT) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (;;) pause();
  }
  Status err = fmt::Errorf("kill: %s", std::strerror(errno));
  Errorf("abortProcess returned unexpectedly: %v", err);
  BoundedFlush();
  // Only the calling thread's stack can be captured here.
  WriteStderr(stackdump::CallerText(0));
  ExitProcess(2);
}

void ExitEnding() {
  BoundedFlush();
  ExitProcess(1);
}

void LogBanner() {
  Infof("Process id %d", Proc().pid);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    Infof("Current working directory %s", cwd);
  } else {
    Status err = fmt::Errorf("getwd: %s", std::strerror(errno));
    V(1).Infof("os.Getwd() returned %q, %v", "", err);
  }
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string zone = fmt::Sprintf("%s (currently UTC %s%02d:%02d)", tm.tm_zone ? tm.tm_zone : "UTC",
                                  std::string(1, sign), off / 3600, off % 3600 / 60);
  Infof("Current timezone is %s", zone);
  std::string summary = build::Summary("");
  size_t b = summary.find_first_not_of(" \t\r\n");
  size_t e = summary.find_last_not_of(" \t\r\n");
  Infof("%s", b == std::string::npos ? std::string() : summary.substr(b, e - b + 1));
  Infof("Command line arguments:");
  const std::vector<std::string>& args = flag::OSArgs();
  for (size_t i = 0; i < args.size(); ++i) Infof(" argv[%d]: '%s'", i, args[i]);
}

void RegisterStartupHook() {
  g_silent_init = flag::Bool("silent_init", false, "No log message on initialization");
  korvane::RegisterInit(StartupHook);
}

void RegisterExitHook() { exit::SetExitHook(FlushAtExit); }

}  // namespace internal
}  // namespace qcm::base::log
