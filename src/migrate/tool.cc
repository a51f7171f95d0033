#include "migrate/tool.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdio>

#include "migrate/flags.h"
#include "util/gofmt/format.h"

#ifndef QCM_DOWNLOAD_URI
#error "QCM_DOWNLOAD_URI must be set by the build"
#endif

namespace qcm::migrate {
namespace {

constexpr std::string_view kToolVersion = "quilvex_cse_migrate-24.11.0.2";

// The operating system's name in lower case, as "darwin" or "linux".
std::string OSName() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::string VersionText() {
  return fmt::Sprintf("%s (%s)", kToolVersion, OSName());
}

std::string Banner() {
  return "quilvex-cse-migrate\n" +
         fmt::Sprintf("Version: %s\n", VersionText()) +
         fmt::Sprintf("Download URI:\n  %s\n\n", QCM_DOWNLOAD_URI);
}

int RunTool() {
  std::string banner = Banner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  if (ToolFlags().version->value()) return 0;
  // The migration run (required flags, log file, engine, report) follows
  // here.
  return 0;
}

}  // namespace qcm::migrate
