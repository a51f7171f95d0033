// FileWatcher: notification of changes to named files.
//
// A watcher reports, for every watched path, the operations done to the file
// of that name: written, created (also by a rename onto the name), removed,
// renamed away, attributes changed. It watches names, not inodes: a file
// replaced by a rename stays watched, and so does a name whose file is
// removed and created again. Events and errors are handed to the functions
// given at creation, on the watcher's own task, in the order they happen;
// `closed` is called once, after the last of them, when the watcher closes.
//
// Thread-safe: Add, Remove and Close may be called from any task, also from
// inside the event functions (except Close, which waits for the watcher's
// task). The event functions must not block for long: events wait behind
// them.
#ifndef QCM_PLATFORM_FILE_WATCHER_H_
#define QCM_PLATFORM_FILE_WATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/task/status/status.h"

namespace qcm::platform {

// Operations of one event, or-ed together.
enum FileOp : uint32_t {
  kFileCreate = 1,
  kFileWrite = 2,
  kFileRemove = 4,
  kFileRename = 8,
  kFileChmod = 16,
};

// The names of the operations joined by '|' ("CREATE|WRITE"); "" for none.
std::string FileOpString(uint32_t ops);

struct FileEvent {
  std::string path;  // as given to Add
  uint32_t ops = 0;  // FileOp bits
};

struct FileWatcherCallbacks {
  std::function<void(FileEvent)> event;
  std::function<void(Status)> error;
  std::function<void()> closed;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // Starts watching `path`; its directory must exist (the file need not).
  // Adding a watched path again does nothing.
  virtual Status Add(const std::string& path) = 0;
  // Stops watching `path`; an error when it is not watched.
  virtual Status Remove(const std::string& path) = 0;
  // Stops the watcher's task and releases its resources; later Adds fail.
  // Idempotent; the destructor closes.
  virtual void Close() = 0;
};

// A watcher of the platform's notification facility (inotify on Linux).
StatusOr<std::unique_ptr<FileWatcher>> NewFileWatcher(
    FileWatcherCallbacks callbacks);

}  // namespace qcm::platform

#endif  // QCM_PLATFORM_FILE_WATCHER_H_
