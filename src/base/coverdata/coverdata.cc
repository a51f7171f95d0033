/*
 * Holds coverage counters by source file and appends them as text records to a file. One State
 * object, shared by the whole process, carries the registry, an optional replacement reporter and
 * the open output; the public functions lock its mutex, and the helpers rely on CoverReport
 * holding it. DefaultReport drains the counters, opens and locks the output when the first record
 * is due, and unlocks and closes it at the end.
 */
#include "base/coverdata/coverdata.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::coverdata {
namespace {

struct State {
  std::mutex mu;             // serialises reports and registry changes
  Registry registry;         // guarded by mu
  std::function<void(Registry&)> report;  // guarded by mu
  // Writer state, guarded by mu.
  int fd = -1;
  std::string path;
  bool first_report = true;
  bool locking = true;
};

State& St() {
  static util::nodestructor::NoDestructor<State> s;
  return *s;
}

[[noreturn]] void Fail(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  exit::Exit(1);
}

void LockOutput(State& s) {
  // A signal can interrupt the wait for the lock, so EINTR means try again rather than fail.
  while (::flock(s.fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Fail(fmt::Sprintf("coverdata.CoverReport: %v\n",
                      fmt::Errorf("lock(%d) failed: %s", s.fd, std::strerror(errno))));
  }
}

void OpenOutput(State& s, const std::string& path) {
  // O_APPEND puts new records after those of earlier reports and other processes instead of
  // overwriting them.
  s.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (s.fd < 0) Fail(fmt::Sprintf("coverdata.CoverReport: open(%s) failed: %s\n", path, std::strerror(errno)));
  s.path = path;
  LockOutput(s);
}

void Write(State& s, const std::string& text) {
  std::string_view rest = text;
  // One write may accept only part of the text, so the loop continues with the remainder.
  while (!rest.empty()) {
    ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the record format has no way to report a short write
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void DefaultReport(Registry& registry) {
  State& s = St();
  const char* env = std::getenv(kCoverageFileEnv);
  std::string path = env ? env : "";
  if (path.empty() && s.fd < 0) return;
  if (s.locking && s.fd >= 0) LockOutput(s);
  for (auto& [name, info] : registry) {
    bool wrote_sf = false;
    // Only indexes present in both vectors are used, so lists of unequal length cause no read past
    // the end.
    size_t n = std::min(info.counters.size(), info.blocks.size());
    for (size_t i = 0; i < n; ++i) {
      // Reading and zeroing are one atomic step; a separate load and store could lose an increment
      // made in between.
      uint32_t v = std::atomic_ref<uint32_t>(info.counters[i]).exchange(0);
      // The first report lists blocks that never ran too, so readers learn which lines exist;
      // later ones add only new counts.
      if (v == 0 && !s.first_report) continue;
      if (!wrote_sf) {
        if (s.fd < 0) OpenOutput(s, path);
        Write(s, fmt::Sprintf("SF:%s\n", name));
        wrote_sf = true;
      }
      std::string lines;
      // The 64-bit counter matters when line1 is the largest uint32_t: a 32-bit one would wrap to
      // 0 and the loop would never end.
      for (uint64_t line = info.blocks[i].line0; line <= info.blocks[i].line1; ++line) {
        lines += fmt::Sprintf("DA:%d,%d\n", line, v);
      }
      Write(s, lines);
    }
  }
  s.first_report = false;
  if (s.fd >= 0) {
    if (s.locking && ::flock(s.fd, LOCK_UN) != 0) {
      Fail(fmt::Sprintf("coverdata.CoverReport: unlock(%s) failed: %s\n", s.path, std::strerror(errno)));
    }
    int fd = s.fd;
    // Cleared before the close, so the state no longer refers to the descriptor and the next
    // report opens the file anew.
    s.fd = -1;
    if (::close(fd) != 0) {
      Fail(fmt::Sprintf("coverdata.CoverReport: close(%s) failed: %s\n", s.path, std::strerror(errno)));
    }
  }
}

}  // namespace

void RegisterFile(const std::string& name, FileInfo info) {
  std::lock_guard lock(St().mu);
  St().registry[name] = std::move(info);
}

void CoverReport() {
  State& s = St();
  std::lock_guard lock(s.mu);
  if (s.report) {
    s.report(s.registry);
  } else {
    DefaultReport(s.registry);
  }
}

void SetReportFunction(std::function<void(Registry&)> fn) {
  std::lock_guard lock(St().mu);
  St().report = std::move(fn);
}

void ResetForTest() {
  std::lock_guard lock(St().mu);
  St().registry.clear();
  St().first_report = true;
  St().report = nullptr;
}

}  // namespace qcm::base::coverdata
