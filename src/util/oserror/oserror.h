// Errors of failed operating-system calls on a named file, worded as the
// platform's own ("open /a/b: no such file or directory"), so that every
// such error names the path it concerns; and a whole-file read that reports
// them.
#ifndef QCM_UTIL_OSERROR_OSERROR_H_
#define QCM_UTIL_OSERROR_OSERROR_H_

#include <cstddef>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::util::oserror {

// The record of a failed call on a path; ask for it with Status::As.
class PathErrorRep : public ErrorRep {
 public:
  PathErrorRep(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), err_(err) {}
  // "OP PATH: reason", or "OP: reason" when the path is empty.
  std::string Text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  // The errno value.
  int err() const { return err_; }

 private:
  std::string op_;
  std::string path_;
  int err_;
};

// The system's text for an errno value, starting in lower case like the
// rest of an error line ("no such file or directory").
std::string Reason(int err);

// The error of `op` ("open", "read", "mmap", ...) failing on `path` with
// errno `err`: "open /a/b: no such file or directory". Every system error a
// user sees takes this form.
Status PathError(std::string_view op, std::string_view path, int err);

// The whole content of the file at `path`; errors are PathErrors of "open"
// or "read".
StatusOr<std::string> ReadFile(const std::string& path);
// The same for a file of at most `limit` bytes; a longer one is refused with
// "read PATH: file is larger than LIMIT bytes" before more is held.
StatusOr<std::string> ReadFileAtMost(const std::string& path, size_t limit);
// The same for a regular file (a link to one is followed): anything else is
// refused before a byte is read and without waiting for the other end of a
// FIFO, a directory with "read PATH: is a directory", a FIFO, device or
// socket with "read PATH: not a regular file".
StatusOr<std::string> ReadRegularFileAtMost(const std::string& path,
                                            size_t limit);

// For a file opened with O_NONBLOCK (so that opening a FIFO or a device
// never waits for its other end): its stat when it is a regular file, with
// O_NONBLOCK cleared again. Otherwise "OP PATH: is a directory" or "OP PATH:
// not a regular file" (or the stat or fcntl PathError).
StatusOr<struct stat> RegularFileStat(int fd, const std::string& path,
                                      std::string_view op);

}  // namespace qcm::util::oserror

#endif  // QCM_UTIL_OSERROR_OSERROR_H_
