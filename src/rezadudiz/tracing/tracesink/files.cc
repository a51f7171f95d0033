// The trace files: configuration, health, choosing and opening a file, and
// writing records to it.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>

#include "base/log/log.h"
#include "file/base/recordio/recordio.h"
#include "rezadudiz/tracing/tracesink/sink.h"
#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"

namespace qcm::rezadudiz::tracing::tracesink::internal {
namespace {

namespace log = ::qcm::base::log;
namespace recordio = ::qcm::file::base::recordio;
using ::qcm::platform::filelock::FileLock;
using ::qcm::platform::filelock::UniqueFd;
using ::qcm::util::oserror::PathError;
using TraceConfig = ::rezadudiz::tracing::TraceConfig;

constexpr int kCreateAttempts = 3;
// A TraceConfig takes a few dozen bytes.
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int64_t kMiB = 1 << 20;

// a * b, saturated at the largest int64 (the configuration is not trusted).
int64_t SaturatedProduct(int64_t a, int64_t b) {
  int64_t p;
  if (__builtin_mul_overflow(a, b, &p)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return p;
}

int64_t MaxFileBytes(const TraceConfig& c) {
  return SaturatedProduct(c.max_file_size_mb(), kMiB);
}

// The size of the file at `path`, not following a final symbolic link.
std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Status CheckHealth(const TraceConfig& c) {
  ASSIGN_OR_RETURN(std::vector<std::string> files, LogFiles(c));
  const int64_t count = static_cast<int64_t>(files.size());
  if (count > c.max_active_files()) {
    return ::qcm::fmt::Errorf("too many active files (%d > %d)", count,
                              c.max_active_files());
  }
  int64_t total = 0;
  for (const std::string& f : files) {
    const int64_t size = FileSize(f).value_or(MaxFileBytes(c));
    if (__builtin_add_overflow(total, size, &total)) {
      total = std::numeric_limits<int64_t>::max();
    }
  }
  log::V(1).Infof("Found %d log files; total size %d", count, total);
  const int64_t limit = SaturatedProduct(c.max_active_files(), MaxFileBytes(c));
  if (total >= limit) {
    return ::qcm::fmt::Errorf("total size of log files too big (%d > %d)",
                              total, limit);
  }
  return Status();
}

// Why the open file `fd` at `name` is no trace file to continue: only a
// regular file with no other name is, so that records never go to a FIFO or
// a device nor into a file planted under another name. A file that is
// continued is left blocking again.
Status NotContinuable(int fd, const std::string& name) {
  StatusOr<struct stat> regular =
      ::qcm::util::oserror::RegularFileStat(fd, name, "open");
  if (!regular.ok()) return regular.status();
  const struct stat& st = *regular;
  if (st.st_nlink != 1) {
    return ::qcm::fmt::Errorf("open %s: %d links to the file", name,
                              st.st_nlink);
  }
  return Status();
}

// Tries to continue an existing file: opened to append, never truncated,
// and locked. Gives null when it is not to be had.
std::unique_ptr<LogFile> Reuse(const std::string& name, const TraceConfig& c,
                               const LockFunc& lock) {
  // Opening a FIFO for writing without O_NONBLOCK waits for a reader.
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW |
                                       O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  Status bad;
  if (!fd.valid()) {
    // ENXIO: a FIFO with no reader, or a device file with no device.
    bad = errno == ENXIO ? Status::New("open " + name + ": not a regular file")
                         : PathError("open", name, errno);
  } else {
    bad = NotContinuable(fd.get(), name);
  }
  if (!bad.ok()) {
    log::V(1).Infof("Failed opening %s: %v", name, bad);
    return nullptr;
  }
  StatusOr<FileLock> held = lock(fd.get(), name);
  if (!held.ok()) {
    log::V(1).Infof("Failed locking %s: %v", name, held.status());
    return nullptr;
  }
  // What is already there counts against the size limit.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size > MaxFileBytes(c)) {
    return nullptr;
  }
  return std::make_unique<LogFile>(name, std::move(fd), std::move(*held),
                                   st.st_size, MaxFileBytes(c));
}

std::string FileName(const TraceConfig& c, int index) {
  return ::qcm::fmt::Sprintf("%s/%s.%d", c.base_dir(), c.log_basename(), index);
}

uint64_t RandomIndex(int n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

}  // namespace

StatusOr<std::vector<std::string>> LogFiles(const TraceConfig& c) {
  const std::string pattern = c.base_dir() + "/" + c.log_basename() + ".*";
  glob_t g = {};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return ::qcm::fmt::Errorf("bad trace file pattern %q (glob error %d)",
                              pattern, rc);
  }
  std::sort(out.begin(), out.end());
  return out;
}

StatusOr<TraceConfig> LoadConfig(const std::string& path) {
  ASSIGN_OR_RETURN(
      std::string bytes,
      ::qcm::util::oserror::ReadRegularFileAtMost(path, kMaxConfigBytes));
  TraceConfig c;
  if (!c.ParsePartialFromString(bytes)) {
    return ::qcm::fmt::Errorf(
        "proto: cannot parse invalid wire-format data in %s", path);
  }
  if (!c.IsInitialized()) {
    return ::qcm::fmt::Errorf("proto: required field not set: %s",
                              c.InitializationErrorString());
  }
  log::V(1).Infof("Trace configuration: %v", c.ShortDebugString());
  if (Status s = CheckHealth(c); !s.ok()) {
    return ::qcm::fmt::Errorf("zadazodu is unhealthy: %w", s);
  }
  return c;
}

StatusOr<std::unique_ptr<LogFile>> OpenLog(const TraceConfig& c,
                                           const LockFunc& lock) {
  ASSIGN_OR_RETURN(std::vector<std::string> files, LogFiles(c));
  for (const std::string& f : files) {
    std::optional<int64_t> size = FileSize(f);
    if (!size || *size > MaxFileBytes(c)) continue;
    if (std::unique_ptr<LogFile> reused = Reuse(f, c, lock)) return reused;
  }
  const Status in_use = Status::New("maximum number of files already in use");
  if (static_cast<int64_t>(files.size()) >= c.max_active_files()) return in_use;

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    ASSIGN_OR_RETURN(files, LogFiles(c));
    const int n = c.max_active_files();
    const int first = static_cast<int>(RandomIndex(n));
    int index = first;
    std::string name = FileName(c, index);
    while (std::binary_search(files.begin(), files.end(), name)) {
      index = (index + 1) % n;
      if (index == first) return in_use;
      name = FileName(c, index);
    }
    // 0644 under the umask: only the owner may write trace records.
    UniqueFd fd(::open(name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644));
    if (!fd.valid()) continue;
    StatusOr<FileLock> held = lock(fd.get(), name);
    if (!held.ok()) {
      log::V(1).Infof("Failed locking %s: %v", name, held.status());
      // The file is ours and empty: leave nothing behind.
      fd.Close().IgnoreError();
      ::unlink(name.c_str());
      continue;
    }
    return std::make_unique<LogFile>(name, std::move(fd), std::move(*held), 0,
                                     MaxFileBytes(c));
  }
  return Status::New("failed creating new file");
}

// ---- LogFile ----

LogFile::LogFile(std::string name, UniqueFd fd, FileLock lock, int64_t size,
                 int64_t max_size)
    : name_(std::move(name)),
      fd_(std::move(fd)),
      lock_(std::move(lock)),
      w_(std::make_unique<recordio::FileWriter>(fd_.get(), name_, size)),
      max_size_(max_size) {}

LogFile::~LogFile() = default;

Status LogFile::WriteRecord(std::string_view record) {
  needs_flush_ = true;
  return w_->WriteRecord(record);
}

int64_t LogFile::TakeDropped() { return w_->TakeDropped(); }

Status LogFile::Flush() {
  if (!needs_flush_) return Status();
  if (Status s = w_->Flush(); !s.ok()) {
    log::Errorf("recordio.Flush: %v", s);
    return s;
  }
  if (::fsync(fd_.get()) != 0) {
    Status s = PathError("fsync", name_, errno);
    log::Errorf("%v", s);
    return s;
  }
  needs_flush_ = false;
  return Status();
}

Status LogFile::Close() {
  Status s = Flush();
  // The lock goes with the descriptor; release it first, while the
  // descriptor still names this file.
  { FileLock released = std::move(lock_); }
  fd_.Close().IgnoreError();
  return s;
}

bool LogFile::ShouldRolloverNewFile() const {
  return w_->ApproximateSize() > max_size_;
}

}  // namespace qcm::rezadudiz::tracing::tracesink::internal
