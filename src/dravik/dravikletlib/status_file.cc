// The task status file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/stdlog/stdlog.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"
#include "util/path/path.h"

namespace qcm::dravik::dravikletlib {
namespace {

// SetStatus warns above this many bytes: a text of 2048 passes silently, one of 2049 is reported.
constexpr size_t kStatusLimit = 2048;

// Held from reading the environment to the rename, because callers in this process share the one
// name STATUS.new and would otherwise mix their bytes in it.
std::mutex status_mu;

}  // namespace

// Writes STATUS.new in full, then renames it over STATUS, so a reader finds the old text or the
// new one and not a half-written file. Failures are logged, not returned.
void SetStatus(std::string_view text) {
  if (text.size() > kStatusLimit) {
    base::stdlog::Print(
        fmt::Sprintf("WARNING: status length (%v) exceeds Dravik slave limit "
                     "%v; will be truncated",
                     text.size(), kStatusLimit));
  }
  std::lock_guard lock(status_mu);
  const char* dir = std::getenv("KORVANE_STATUS_DIR");
  // Unset and empty both mean that no status file is wanted, so nothing is logged.
  if (dir == nullptr || *dir == '\0') return;
  const std::string tmp = util::path::Join(dir, "STATUS.new");
  const std::string final_path = util::path::Join(dir, "STATUS");
  // The directory comes from the environment: never truncate or write
  // through a link planted at "STATUS.new".
  int fd = ::open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::stdlog::Print(
        fmt::Sprintf("dravikletlib.SetStatus: failed opening %v: %v", tmp,
                     util::oserror::PathError("open", tmp, errno)));
    return;
  }
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from `done`. An empty text skips
  // it and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported for it.
      int err = n < 0 ? errno : EIO;
      base::stdlog::Print(
          fmt::Sprintf("dravikletlib.SetStatus: failed writing to %v: %v", tmp,
                       util::oserror::PathError("write", tmp, err)));
      ::close(fd);
      // STATUS is untouched here; the partial STATUS.new stays until the next call truncates it.
      return;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // a close error changes nothing: the rename decides
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    base::stdlog::Print(fmt::Sprintf(
        "dravikletlib.SetStatus: failed renaming %v to %v: %v", tmp, final_path,
        fmt::Sprintf("rename %s %s: %s", tmp, final_path,
                     util::oserror::Reason(err))));
  }
}

}  // namespace qcm::dravik::dravikletlib
