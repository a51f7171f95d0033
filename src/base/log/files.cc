// The standard-error and file sinks, log file creation and rotation, and the
// file flush task.
#include "base/log/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/internal.h"
#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::log {
namespace internal {
namespace {

using logsink::Severity;
using util::nodestructor::NoDestructor;

constexpr size_t kBufferSize = 262144;
constexpr auto kFlushPeriod = std::chrono::seconds(30);
constexpr std::string_view kBeforeInitPrefix = "ERROR: logging before korvane.Init: ";

// The three flags stay null until RegisterFiles declares them; readers in this file test for null
// and fall back to an empty text or 0.
flag::StringValue* g_log_dir = nullptr;
flag::StringValue* g_log_link = nullptr;
flag::IntValue* g_logbuflevel = nullptr;

Status Errno(std::string_view what) {
  return fmt::Errorf("%s: %s", what, std::strerror(errno));
}

// Writes all of `data`; returns the bytes written and the first error.
logsink::PrintResult WriteAll(int fd, std::string_view data) {
  logsink::PrintResult r;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = Errno("write");
      break;
    }
    // write may accept fewer bytes than asked, so the loop goes on with the rest; on an error,
    // bytes still holds what was written before it.
    r.bytes += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return r;
}


// ---- Standard-error sink ----

class StderrSink : public logsink::Text {
 public:
  bool Enabled(const logsink::Meta& meta) override {
    // Before start-up the file sink takes nothing, so every line comes here whatever its severity.
    return !korvane::StartupBegun() || LogToStderr() || AlsoLogToStderr() ||
           meta.severity >= StderrThreshold();
  }
  logsink::PrintResult Emit(const logsink::Meta& meta, std::string_view line) override {
    std::lock_guard lock(mu_);
    int64_t prefix_bytes = 0;
    // The prefix and its line are written under one lock, so lines of other tasks cannot come
    // between them. The prefix's bytes count in the result, but its write error is dropped.
    if (!korvane::StartupBegun()) prefix_bytes = WriteAll(fd_, kBeforeInitPrefix).bytes;
    logsink::PrintResult r = WriteAll(fd_, line);
    r.bytes += prefix_bytes;
    return r;
  }
  void set_fd(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  std::mutex mu_;
  int fd_ = 2;  // guarded by mu_
};

StderrSink& Stderr() {
  static NoDestructor<StderrSink> s;
  return *s;
}

// ---- File sink ----

class FileSink;

// One severity's log file: a buffer over the current file, rotated before
// the write that would reach the size limit. Guarded by the sink's mutex.
class SyncBuffer {
 public:
  explicit SyncBuffer(Severity sev) : sev_(sev) { buf_.reserve(kBufferSize); }
  // Closes the descriptor without writing buf_; lines still wanted must be flushed first.
  ~SyncBuffer() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view data) {
    // nbytes_ counts written and buffered bytes of the current file. With a limit of 1000 and 900
    // bytes used, a 99-byte line still fits, while a 100-byte line rotates first. The test on fd_
    // makes a Write after a failed rotation try again to open a file.
    if (nbytes_ + data.size() >= Proc().max_size || fd_ < 0) {
      RETURN_IF_ERROR(Rotate(std::chrono::system_clock::now()));
    }
    buf_.append(data);
    nbytes_ += data.size();
    if (buf_.size() >= kBufferSize) return Flush();
    return Status();
  }

  Status Flush() {
    if (fd_ < 0 || buf_.empty()) return Status();
    logsink::PrintResult r = WriteAll(fd_, buf_);
    // Cleared even when the write failed: those lines are dropped, so a failing disk neither grows
    // the buffer nor makes a partly written block appear twice.
    buf_.clear();
    return r.error;
  }

  // fsync covers only what has reached the descriptor, so buffered lines need a Flush before it.
  Status Sync() {
    if (fd_ < 0) return Status();
    if (::fsync(fd_) != 0) return Errno("fsync");
    return Status();
  }

  // Creates the next file before closing the old one, so that the old file can end with the new
  // one's path. If creation fails, the old file is still flushed and closed, and fd_ stays -1
  // until a later Write succeeds in rotating.
  Status Rotate(std::chrono::system_clock::time_point t) {
    StatusOr<CreatedFile> next = Create(logsink::SeverityName(sev_), t, "");
    std::string previous = "<none>";
    if (fd_ >= 0) {
      previous = names_.back();
      Flush().IgnoreError();
      if (next.ok()) {
        WriteAll(fd_, "Next log: ");
        WriteAll(fd_, next->path);
        WriteAll(fd_, "\nCONTINUED IN NEXT FILE\n");
      }
      ::close(fd_);
      fd_ = -1;
    }
    buf_.clear();
    nbytes_ = 0;
    if (!next.ok()) return next.status();
    fd_ = next->fd;
    names_.push_back(next->path);
    std::string header = Header(t, previous);
    logsink::PrintResult r = WriteAll(fd_, header);
    // The header counts towards the size limit, so a new file starts with less than the full limit
    // free.
    nbytes_ += static_cast<uint64_t>(r.bytes);
    return r.error;
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  static std::string Header(std::chrono::system_clock::time_point t, const std::string& previous) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string out;
    out += fmt::Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += fmt::Sprintf("Running on machine: %s\n", Proc().host);
    out += fmt::Sprintf("Binary: Built on %s (%d)\n", build::TimePST(), build::TimeUnix());
    out += fmt::Sprintf("Binary: Built at %s\n", build::Values().build_location);
    out += fmt::Sprintf("Binary: Built with %s %s for %s/%s\n", build::CompilerName(),
                        build::CompilerVersion(), build::kOS, build::kArch);
    out += fmt::Sprintf("Previous log: %s\n", previous);
    out += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
    return out;
  }

  Severity sev_;
  std::string buf_;
  int fd_ = -1;
  std::vector<std::string> names_;
  uint64_t nbytes_ = 0;
};

class FileSink : public logsink::Text {
 public:
  bool Enabled(const logsink::Meta& meta) override {
    return korvane::StartupBegun() && !DisableLogToDisk() && !LogToStderr();
  }

  logsink::PrintResult Emit(const logsink::Meta& meta, std::string_view line) override {
    // The severity becomes an index into the four entries of file_, so values outside 0 to 3 are
    // pulled to the nearest end.
    int sev = std::clamp(static_cast<int>(meta.severity), 0, 3);
    Status first;
    {
      std::lock_guard lock(mu_);
      if (!file_[sev]) {
        auto now = std::chrono::system_clock::now();
        // Creates the missing files from severity 0 up to this one, with one shared time for their
        // names. An entry is stored only after its Rotate succeeded, and a failure returns at
        // once. So an existing file_[sev] implies that the lower ones exist too, which the write
        // loop below relies on.
        for (int s = 0; s <= sev; ++s) {
          if (file_[s]) continue;
          auto b = std::make_unique<SyncBuffer>(static_cast<Severity>(s));
          if (Status err = b->Rotate(now); !err.ok()) return {0, err};
          file_[s] = std::move(b);
        }
      }
      // A line goes to its own file and to those of the lower severities: severity 2 is written to
      // files 2, 1 and 0, so file 0 gets the lines of every severity. A failing file does not stop
      // the others; the first error is the one returned.
      for (int s = sev; s >= 0; --s) {
        Status err = file_[s]->Write(line);
        if (first.ok() && !err.ok()) first = err;
      }
    }
    // With the default of 0, severity 0 waits in the buffer while 1 and above ask the flush task
    // to write; with -1 severity 0 asks as well. This runs after mu_ is released.
    int64_t buflevel = g_logbuflevel ? g_logbuflevel->value() : 0;
    if (sev > buflevel) OfferFlush(static_cast<Severity>(sev));
    return {static_cast<int64_t>(line.size()), first};
  }

  // Holds mu_ during the writes and fsync calls, so Emit waits meanwhile. Files below the
  // threshold keep their buffers. A file's write error takes precedence over its fsync error.
  Status Flush(Severity threshold) {
    std::lock_guard lock(mu_);
    Status first;
    for (int s = 3; s >= static_cast<int>(threshold) && s >= 0; --s) {
      if (!file_[s]) continue;
      Status a = file_[s]->Flush();
      Status b = file_[s]->Sync();
      if (first.ok()) first = !a.ok() ? a : b;
    }
    return first;
  }

  // Offers a flush request without waiting; one request at most is pending.
  void OfferFlush(Severity sev) {
    std::lock_guard lock(chan_mu_);
    // The pending request stands whatever its severity; lines of the skipped one wait for a later
    // request, a full buffer or the tick.
    if (pending_) return;
    pending_ = sev;
    chan_cv_.notify_one();
  }

  // The flush task: a pending request flushes its severity and above; the
  // 30-second tick flushes everything.
  [[noreturn]] void FlushDaemon() {
    // An absolute time, so requests served in between do not push the periodic flush back.
    auto next_tick = std::chrono::steady_clock::now() + kFlushPeriod;
    for (;;) {
      std::optional<Severity> request;
      {
        std::unique_lock lock(chan_mu_);
        // The predicate catches a request offered before the wait began and ignores spurious
        // wake-ups. An empty request afterwards therefore means that the tick was reached.
        chan_cv_.wait_until(lock, next_tick, [&] { return pending_.has_value(); });
        // Taken and cleared under the lock, but flushed after its release, so OfferFlush never
        // waits for the disk and a request arriving during the flush is kept for the next round.
        request = pending_;
        pending_.reset();
      }
      if (request) {
        Flush(*request).IgnoreError();
      } else {
        Flush(Severity::kInfo).IgnoreError();
        next_tick += kFlushPeriod;
      }
    }
  }

  void Reset() {
    std::lock_guard lock(mu_);
    for (auto& f : file_) f.reset();
  }

  // Indexes without clamping, so the severity must be 0 to 3. The list is copied under the lock
  // because a rotation may extend it.
  std::vector<std::string> Names(Severity sev) {
    std::lock_guard lock(mu_);
    int s = static_cast<int>(sev);
    return file_[s] ? file_[s]->names() : std::vector<std::string>{};
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SyncBuffer> file_[4];  // guarded by mu_

  std::mutex chan_mu_;
  std::condition_variable chan_cv_;
  std::optional<Severity> pending_;  // guarded by chan_mu_
};

FileSink& Files() {
  static NoDestructor<FileSink> s;
  return *s;
}

// ---- Create ----

struct LogDirs {
  std::mutex mu;
  bool computed = false;
  std::vector<std::string> dirs;
};

LogDirs& Dirs() {
  static NoDestructor<LogDirs> d;
  return *d;
}

// Lists the candidates in order of preference without testing that they exist; Create finds that
// out by trying them. Unset or empty values are skipped. A relative path is made absolute now, so
// a later change of working directory does not move the logs.
std::vector<std::string> ComputeLogDirs() {
  std::vector<std::string> candidates;
  candidates.push_back(g_log_dir ? g_log_dir->value() : "");
  for (const char* env : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
    const char* v = std::getenv(env);
    candidates.push_back(v ? v : "");
  }
  candidates.push_back("/export/hda3/tmp");
  candidates.push_back("/tmp");
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    if (c[0] == '/') {
      out.push_back(c);
      continue;
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(c, ec);
    if (!ec) out.push_back(abs.string());
  }
  return out;
}

// Replaces `link` by a symbolic link to `target`; failures are ignored.
void Relink(const std::string& link, const std::string& target) {
  ::unlink(link.c_str());
  // symlink refuses an existing name, hence the unlink before it. For a moment between the two
  // calls the link does not exist.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    // Nothing to do: the stable name is a convenience.
  }
}

// The last log-file name handed out without its suffix, and the suffix.
struct LastName {
  std::mutex mu;
  std::string base;     // guarded by mu
  uint64_t suffix = 0;  // guarded by mu
};

LastName& Last() {
  static NoDestructor<LastName> l;
  return *l;
}

// Where the search for a free name for `base` starts: after the suffix last
// handed out for it, else at the bare name.
uint64_t NextSuffix(const std::string& base) {
  std::lock_guard lock(Last().mu);
  // Only one name is remembered. After suffix 2 the same base starts at 3, while another base
  // starts at 0 and steps past taken names by itself.
  return Last().base == base ? Last().suffix + 1 : 0;
}

void RememberSuffix(const std::string& base, uint64_t suffix) {
  std::lock_guard lock(Last().mu);
  Last().base = base;
  Last().suffix = suffix;
}

StatusOr<CreatedFile> CreateInDir(const std::string& dir, std::string_view tag,
                                  std::chrono::system_clock::time_point t, unsigned mode) {
  const ProcessInfo& p = Proc();
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string name = fmt::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", p.program, p.host,
                                  p.user, tag, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec, p.pid);
  // Without time and process id this name stays the same across files, so it can be pointed at the
  // newest.
  std::string link = p.program + "." + std::string(tag);
  // Never open an existing name: the directory may be shared, and a name is
  // predictable, so anything already there (another file, a planted link)
  // is left alone and the next free suffix is taken.
  // Names carry the time to the second, so a small rotation size can use
  // many names in one second: there is no limit on the suffix (each taken
  // name is a file that exists, so the search ends), and the search starts
  // after the last suffix handed out for this name.
  std::string chosen = name;
  int fd = -1;
  const std::string base = dir + "/" + name;
  for (uint64_t attempt = NextSuffix(base);; ++attempt) {
    chosen = attempt == 0 ? name : name + "." + std::to_string(attempt);
    std::string path = dir + "/" + chosen;
    // O_CREAT with O_EXCL makes the kernel test and create in one step, so two processes cannot
    // both get the same name. O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      RememberSuffix(base, attempt);
      break;
    }
    // Only a taken name is worth another suffix; a missing directory or lacking permission would
    // fail for each of them.
    if (errno != EEXIST) break;
  }
  if (fd < 0) return Errno("open " + dir + "/" + chosen);
  std::string full = dir + "/" + chosen;
  // This link sits beside the file, so the bare name is enough and survives a move of the
  // directory. The link under log_link lies elsewhere and needs the path with its directory.
  Relink(dir + "/" + link, chosen);
  std::string log_link = g_log_link ? g_log_link->value() : "";
  if (!log_link.empty()) Relink(log_link + "/" + link, full);
  return CreatedFile{fd, full};
}

// The last path element of `argv0`.
std::string ProgramName(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0
                                                     : argv0.substr(slash + 1));
}

void SetHostAndUser(ProcessInfo& p) {
  char host[256] = {};
  // The last byte is left out of the size and stays zero, because a truncated host name may come
  // back without a terminator.
  if (::gethostname(host, sizeof host - 1) == 0) {
    p.host = ShortHostName(host);
  } else {
    p.host = "unknownhost";
  }
  std::string user;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving result null, so both are tested.
  // pw_name points into buf and is copied while buf is alive.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 &&
      result != nullptr && result->pw_name != nullptr) {
    user = result->pw_name;
  }
  p.user = user.empty() ? "unknownuser" : CleanUserName(user);
}

}  // namespace

ProcessInfo& Proc() {
  static NoDestructor<ProcessInfo> p;
  return *p;
}

// "node7.rack" gives "node7"; without a dot, find returns npos and the whole name is kept.
std::string ShortHostName(std::string_view full) { return std::string(full.substr(0, full.find('.'))); }

// Works byte by byte: "j.doe" becomes "j_doe", and a letter encoded in two UTF-8 bytes becomes two
// underscores. No dot or slash can thus enter the file name through the user.
std::string CleanUserName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  return out;
}

void RegisterFiles() {
  ProcessInfo& p = Proc();
  p.pid = static_cast<int>(::getpid());
  p.max_size = MaxLogSizeFromEnv();
  // The variable only supplies the flag's default, so a log_dir given on the command line wins.
  const char* dir_env = std::getenv("KORVANE_LOG_DIR");
  g_log_dir = flag::String("log_dir", dir_env ? dir_env : "",
                           "If non-empty, write log files in this directory");
  g_log_link = flag::String("log_link", "",
                            "If non-empty, add symbolic links in this directory to the log files");
  g_logbuflevel = flag::Int("logbuflevel", 0,
                            "Buffer log messages logged at this level or lower (-1 means don't "
                            "buffer; 0 means buffer INFO only; ...). Has limited applicability on "
                            "non-prod platforms.");
  const std::vector<std::string>& args = flag::OSArgs();
  if (!args.empty()) p.program = ProgramName(args[0]);
  g_version = flag::Bool("version", false, "print version and build info and exit");
}

void RegisterSinks() {
  // Host and user are part of each log file's name, so they are set before the file sink can
  // receive a line.
  SetHostAndUser(Proc());
  logsink::RegisterTextSink(&Stderr());
  logsink::RegisterTextSink(&Files());
  // FlushDaemon never returns, so the thread cannot be joined, and destroying a joinable
  // std::thread would terminate the process.
  static NoDestructor<std::thread> daemon([] { Files().FlushDaemon(); });
  korvane::OnFlush([] { FlushFiles(Severity::kInfo).IgnoreError(); });
}

Status FlushFiles(Severity threshold) { return Files().Flush(threshold); }

void SetStderrFdForTest(int fd) { Stderr().set_fd(fd); }

void ResetFilesForTest() {
  Files().Reset();
  std::lock_guard lock(Dirs().mu);
  // Makes the next Create without a directory read the flag and environment again.
  Dirs().computed = false;
}

std::vector<std::string> FileNamesForTest(Severity sev) { return Files().Names(sev); }

void SetMaxSizeForTest(uint64_t bytes) { Proc().max_size = bytes; }

}  // namespace internal

uint64_t MaxSize() { return internal::Proc().max_size; }

void SetProcessNames(std::string_view argv0) {
  internal::ProcessInfo& p = internal::Proc();
  p.program = internal::ProgramName(argv0);
  p.pid = static_cast<int>(::getpid());
  internal::SetHostAndUser(p);
}

StatusOr<CreatedFile> Create(std::string_view tag, std::chrono::system_clock::time_point t,
                             std::string_view dir, unsigned mode) {
  // The directory list is computed once and kept; a call before start-up would fix it without the
  // command line's log_dir.
  if (!korvane::StartupBegun()) return Status::New("log: Create called before korvane.Init");
  // A directory named by the caller is the only one tried; there is no fallback to the list.
  if (!dir.empty()) {
    StatusOr<CreatedFile> f = internal::CreateInDir(std::string(dir), tag, t, mode);
    if (!f.ok()) return fmt::Errorf("log: cannot create log: %v", f.status());
    return f;
  }
  std::vector<std::string> dirs;
  {
    internal::LogDirs& d = internal::Dirs();
    // A rotation gets here holding the file sink's mutex, so code holding this one must not take
    // that one. The list is copied so that files are opened without this lock.
    std::lock_guard lock(d.mu);
    if (!d.computed) {
      d.dirs = internal::ComputeLogDirs();
      d.computed = true;
    }
    dirs = d.dirs;
  }
  if (dirs.empty()) return Status::New("log: no log dirs");
  Status last;
  // The first directory that accepts the file wins; if none does, only the last one's error is
  // reported.
  for (const std::string& d : dirs) {
    StatusOr<CreatedFile> f = internal::CreateInDir(d, tag, t, mode);
    if (f.ok()) return f;
    last = f.status();
  }
  return fmt::Errorf("log: cannot create log: %v", last);
}

}  // namespace qcm::base::log
