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

}  // namespace

std::string ReplaceTimestamp(std::string path, std::string_view stamp) {
  for (size_t at = path.find(kMarker); at != std::string::npos;
       at = path.find(kMarker, at + stamp.size())) {
    path.replace(at, kMarker.size(), stamp);
  }
  return path;
}

StatusOr<LogFile> CreateLogFile(const std::string& pattern, std::string_view stamp,
                                const NameSuffix& suffix) {
  const bool fresh = pattern.find(kMarker) != std::string::npos;
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
  std::string name(stamp);
  for (int i = 0;; ++i) {
    LogFile f{-1, ReplaceTimestamp(pattern, name)};
    RETURN_IF_ERROR(MakeDirs(util::path::Dir(f.path)));
    do {
      f.fd = ::open(f.path.c_str(), flags, 0600);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd >= 0) return f;
    if (!fresh || errno != EEXIST || i + 1 == kMaxNames) {
      return util::oserror::PathError("open", f.path, errno);
    }
    name = std::string(stamp) + "." + (suffix ? suffix() : RandomSuffix());
  }
}

}  // namespace qcm::migrate::tool
