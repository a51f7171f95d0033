#include "dravik/dravikletlib/dravikletlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/stdlog/stdlog.h"
#include "base/taskstatus/taskstatus.h"
#include "util/gofmt/format.h"
#include "util/path/path.h"

namespace qcm::dravik::dravikletlib {
namespace {

constexpr size_t kStatusLimit = 2048;

std::mutex status_mu;

// The system's text for an errno value, worded in lower case like the rest
// of the line ("no such file or directory").
std::string Reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z')
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// The platform's wording of a failed file operation: "open PATH: reason".
std::string OpError(std::string_view op, std::string_view path, int err) {
  return fmt::Sprintf("%s %s: %s", op, path, Reason(err));
}

}  // namespace

void RegisterDravikletlib() {
  static std::once_flag once;
  std::call_once(once, [] { base::taskstatus::SetHook(&SetStatus); });
}

void SetStatus(std::string_view text) {
  if (text.size() > kStatusLimit) {
    base::stdlog::Print(
        fmt::Sprintf("WARNING: status length (%v) exceeds Dravik slave limit "
                     "%v; will be truncated",
                     text.size(), kStatusLimit));
  }
  std::lock_guard lock(status_mu);
  const char* dir = std::getenv("KORVANE_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string tmp = util::path::Join(dir, "STATUS.new");
  const std::string final_path = util::path::Join(dir, "STATUS");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    base::stdlog::Print(
        fmt::Sprintf("dravikletlib.SetStatus: failed opening %v: %v", tmp,
                     OpError("open", tmp, err)));
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      base::stdlog::Print(
          fmt::Sprintf("dravikletlib.SetStatus: failed writing to %v: %v", tmp,
                       OpError("write", tmp, err)));
      ::close(fd);
      return;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // a close error changes nothing: the rename decides
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    base::stdlog::Print(fmt::Sprintf(
        "dravikletlib.SetStatus: failed renaming %v to %v: %v", tmp, final_path,
        fmt::Sprintf("rename %s %s: %s", tmp, final_path, Reason(err))));
  }
}

}  // namespace qcm::dravik::dravikletlib
