// What every file watcher backend shares.
#include <utility>

#include "platform/file_watcher.h"

namespace qcm::platform {

// Names come out in table order and bits outside the table are skipped: 10 (2 | 8) matches the
// second and fourth rows and gives "WRITE|RENAME".
std::string FileOpString(uint32_t ops) {
  static constexpr std::pair<FileOp, const char*> kNames[] = {
      {kFileCreate, "CREATE"},
      {kFileWrite, "WRITE"},
      {kFileRemove, "REMOVE"},
      {kFileRename, "RENAME"},
      {kFileChmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : kNames) {
    if ((ops & op) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

}  // namespace qcm::platform
