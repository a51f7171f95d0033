#include "util/oserror/oserror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace qcm::util::oserror {

std::string PathErrorRep::Text() const {
  if (path_.empty()) return op_ + ": " + Reason(err_);
  return op_ + " " + path_ + ": " + Reason(err_);
}

std::string Reason(int err) {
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

StatusOr<std::string> ReadFile(const std::string& path) {
  return ReadFileAtMost(path, std::numeric_limits<size_t>::max());
}

StatusOr<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::close(fd);
      return Status::New("read " + path + ": file is larger than " +
                         std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qcm::util::oserror
