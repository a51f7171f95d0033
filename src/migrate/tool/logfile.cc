#include "migrate/tool/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"
#include "util/path/path.h"

namespace qcm::migrate::tool {
namespace {

constexpr std::string_view kMarker = "[TIMESTAMP]";
constexpr int kMaxNames = 100;

Status MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string built = dir.substr(0, i);
      if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
        return util::oserror::PathError("mkdir", built, errno);
      }
    }
  }
  return Status();
}

std::string RandomSuffix() {
  static std::mt19937_64 gen{std::random_device{}()};
  return fmt::Sprintf("%08x", static_cast<uint32_t>(gen()));
}

// open(2) of `path` for reading and writing, never following a link at the
// last element, retried on EINTR.
int Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status NotRegular(const std::string& path) {
  return Status::New(fmt::Sprintf("open %s: not a regular file", path));
}

// Whether `st` is a file the run reads; names it in the error.
Status CheckNotKept(const std::string& path, const struct stat& st,
                    const KeptFiles& kept) {
  if (!kept) return Status();
  for (const KeptFile& k : kept()) {
    struct stat ks;
    if (::stat(k.path.c_str(), &ks) != 0) continue;
    if (ks.st_dev == st.st_dev && ks.st_ino == st.st_ino) {
      return Status::New(
          fmt::Sprintf("open %s: is the %s %s", path, k.role, k.path));
    }
  }
  return Status();
}

// Opens the fixed-name log `path`: a new file, or an existing regular file
// that is none of `kept`, truncated only once it is known to be neither a
// pipe nor a device nor a file the run reads.
StatusOr<LogFile> OpenFixed(const std::string& path, const KeptFiles& kept) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::oserror::PathError("lstat", path, errno);
    int fd = Open(path, O_CREAT | O_EXCL);
    if (fd >= 0) return LogFile{fd, path};
    if (errno != EEXIST) return util::oserror::PathError("open", path, errno);
    // Created meanwhile: checked below like any existing name.
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return NotRegular(path);
  }
  // A link fails here with the system's error; O_NONBLOCK keeps a pipe that
  // replaced the file meanwhile from blocking the open.
  int fd = Open(path, O_NONBLOCK);
  if (fd < 0) return util::oserror::PathError("open", path, errno);
  LogFile f{fd, path};
  Status err;
  if (::fstat(fd, &st) != 0) {
    err = util::oserror::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = NotRegular(path);
  } else {
    err = CheckNotKept(path, st, kept);
  }
  if (err.ok() && ::ftruncate(fd, 0) != 0)
    err = util::oserror::PathError("truncate", path, errno);
  if (err.ok() &&
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = util::oserror::PathError("fcntl", path, errno);
  }
  if (!err.ok()) {
    ::close(fd);
    return err;
  }
  return f;
}

}  // namespace

std::string ReplaceTimestamp(std::string path, std::string_view stamp) {
  for (size_t at = path.find(kMarker); at != std::string::npos;
       at = path.find(kMarker, at + stamp.size())) {
    path.replace(at, kMarker.size(), stamp);
  }
  return path;
}

StatusOr<LogFile> CreateLogFile(const std::string& pattern,
                                std::string_view stamp, const KeptFiles& kept,
                                const NameSuffix& suffix) {
  if (pattern.find(kMarker) == std::string::npos) {
    const std::string path = ReplaceTimestamp(pattern, stamp);
    RETURN_IF_ERROR(MakeDirs(util::path::Dir(path)));
    return OpenFixed(path, kept);
  }
  std::string name(stamp);
  for (int i = 0;; ++i) {
    LogFile f{-1, ReplaceTimestamp(pattern, name)};
    RETURN_IF_ERROR(MakeDirs(util::path::Dir(f.path)));
    f.fd = Open(f.path, O_CREAT | O_EXCL);
    if (f.fd >= 0) return f;
    if (errno != EEXIST || i + 1 == kMaxNames) {
      return util::oserror::PathError("open", f.path, errno);
    }
    name = std::string(stamp) + "." + (suffix ? suffix() : RandomSuffix());
  }
}

}  // namespace qcm::migrate::tool
