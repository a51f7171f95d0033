// An owned file descriptor and an exclusive advisory lock on an open file,
// each released by its destructor.
//
// Locks are whole-file flock(2) locks: they belong to the open file
// description, so a second open of the same file, in this process or
// another, cannot take the lock while the first holds it.
//
// Not thread-safe; each value belongs to one task.
#ifndef QCM_PLATFORM_FILELOCK_FILE_LOCK_H_
#define QCM_PLATFORM_FILELOCK_FILE_LOCK_H_

#include <utility>

#include "util/task/status/status.h"

namespace qcm::platform::filelock {

// Owns one file descriptor (or none, -1) and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now; the close error, if any.
  Status Close();

 private:
  int fd_ = -1;
};

// An exclusive lock held on an open file until destroyed (or until the
// file's descriptor is closed).
class FileLock {
 public:
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock on `fd` without waiting. Fails when another open of the
  // file holds it ("flock PATH: resource temporarily unavailable"), `path`
  // only naming the file in the error. `fd` must outlive the lock.
  static StatusOr<FileLock> TryLock(int fd, std::string_view path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void Release();

  int fd_ = -1;
};

}  // namespace qcm::platform::filelock

#endif  // QCM_PLATFORM_FILELOCK_FILE_LOCK_H_
