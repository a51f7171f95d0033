// Platforms without a file watcher backend yet: creating a watcher fails,
// and callers go on without change notification.
#include "platform/file_watcher.h"

namespace qcm::platform {

StatusOr<std::unique_ptr<FileWatcher>> NewFileWatcher(FileWatcherCallbacks) {
  return Status::New("file watcher: not supported on this platform");
}

}  // namespace qcm::platform
