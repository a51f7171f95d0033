// The flock(2) backend, for Linux and macOS alike.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/filelock/file_lock.h"
#include "util/oserror/oserror.h"

namespace qcm::platform::filelock {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
  if (this != &o) {
    Close().IgnoreError();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close().IgnoreError(); }

Status UniqueFd::Close() {
  if (fd_ < 0) return Status();
  // The descriptor is gone after close whatever it returns; never retry.
  const int rc = ::close(std::exchange(fd_, -1));
  // The path is left empty because the object keeps only the descriptor number.
  if (rc != 0) return ::qcm::util::oserror::PathError("close", "", errno);
  return Status();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Unlocks the file held so far first; overwriting its number would leave that lock in place
    // with no owner.
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  // The exchange leaves -1 behind, so a second release does nothing.
  if (fd_ >= 0) ::flock(std::exchange(fd_, -1), LOCK_UN);
}

StatusOr<FileLock> FileLock::TryLock(int fd, std::string_view path) {
  int rc;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking; only a call
    // interrupted by a signal is repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ::qcm::util::oserror::PathError("flock", path, errno);
  return FileLock(fd);
}

}  // namespace qcm::platform::filelock
