/*
 * Turns errno values into errors that name the operation and path, and reads whole files under a
 * byte limit. Both bounded readers open a descriptor and hand it to one shared loop, which closes
 * it on every return. The regular-file variant first checks the descriptor's type and size, and
 * closes it itself when that check fails.
 */
#include "util/oserror/oserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace qcm::util::oserror {

std::string PathErrorRep::Text() const {
  if (path_.empty()) return op_ + ": " + Reason(err_);
  return op_ + " " + path_ + ": " + Reason(err_);
}

std::string Reason(int err) {
  // The copy lets the first letter be changed without touching the C library's own text.
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

Status PathError(std::string_view op, std::string_view path, int err) {
  return Status(
      std::make_shared<PathErrorRep>(std::string(op), std::string(path), err));
}

namespace {

Status TooLarge(const std::string& path, size_t limit) {
  return Status::New("read " + path + ": file is larger than " +
                     std::to_string(limit) + " bytes");
}

// Reads `fd` (closed here) to its end, refusing more than `limit` bytes.
StatusOr<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Status err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    // out never grows past limit, so the subtraction cannot wrap. With limit 99 and a first read
    // of 100 bytes, 100 > 99 refuses the file before anything is appended.
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::close(fd);
      return TooLarge(path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

StatusOr<std::string> ReadFile(const std::string& path) {
  return ReadFileAtMost(path, std::numeric_limits<size_t>::max());
}

StatusOr<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return ReadAll(fd, path, limit);
}

// Leaves fd open on every path, so closing it stays with the caller.
StatusOr<struct stat> RegularFileStat(int fd, const std::string& path,
                                      std::string_view op) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  // fstat succeeded and set no errno, so EISDIR is supplied by hand to get the usual wording.
  if (S_ISDIR(st.st_mode)) return PathError(op, path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Status::New(std::string(op) + " " + path + ": not a regular file");
  }
  if (int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return PathError("fcntl", path, errno);
  }
  return st;
}

StatusOr<std::string> ReadRegularFileAtMost(const std::string& path,
                                            size_t limit) {
  // Opening a FIFO without O_NONBLOCK waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  StatusOr<struct stat> st = RegularFileStat(fd, path, "read");
  Status err = st.status();
  // The status is tested first because st holds a stat only on success.
  if (err.ok() && static_cast<uint64_t>(st->st_size) > limit) {
    err = TooLarge(path, limit);
  }
  if (!err.ok()) {
    ::close(fd);
    return err;
  }
  // The loop counts the bytes again, so a file that grows after the stat is still held to the
  // limit.
  return ReadAll(fd, path, limit);
}

}  // namespace qcm::util::oserror
