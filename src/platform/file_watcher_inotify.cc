// The Linux file watcher over inotify. inotify watches inodes, and the watch
// of a file replaced by a rename goes with the old inode (the kernel drops it
// with IN_IGNORED), so this watcher watches each watched file's directory and
// keeps only the events whose name is watched.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_watcher.h"
#include "util/oserror/oserror.h"

namespace qcm::platform {
namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                              IN_ATTRIB | IN_ONLYDIR;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kFileCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kFileWrite;
  if (mask & IN_DELETE) ops |= kFileRemove;
  if (mask & IN_MOVED_FROM) ops |= kFileRename;
  if (mask & IN_ATTRIB) ops |= kFileChmod;
  return ops;
}

// Splits "dir/name" into its directory ("." for a bare name) and name.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd, FileWatcherCallbacks callbacks)
      : fd_(fd), wake_fd_(wake_fd), callbacks_(std::move(callbacks)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyWatcher() override { Close(); }

  Status Add(const std::string& path) override {
    auto [dir, name] = Split(path);
    if (name.empty())
      return Status::New("file watcher: no file name in " + path);
    std::lock_guard lock(mu_);
    if (closed_) return Status::New("file watcher: closed");
    if (paths_.contains(path)) return OkStatus();
    const int wd = inotify_add_watch(fd_, dir.c_str(), kDirMask);
    if (wd < 0)
      return util::oserror::PathError("inotify_add_watch", dir, errno);
    // Two spellings of one directory share one watch descriptor.
    dirs_[wd].names.emplace(name, path);
    paths_.emplace(path, wd);
    return OkStatus();
  }

  Status Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = paths_.find(path);
    if (it == paths_.end())
      return Status::New("can't remove non-existent watch: " + path);
    const int wd = it->second;
    paths_.erase(it);
    auto d = dirs_.find(wd);
    if (d == dirs_.end()) return OkStatus();
    d->second.names.erase(Split(path).second);
    if (d->second.names.empty()) {
      dirs_.erase(d);
      inotify_rm_watch(fd_,
                       wd);  // fails only when the kernel dropped it already
    }
    return OkStatus();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    const uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
  }

 private:
  struct Dir {
    std::map<std::string, std::string> names;  // file name -> path as added
  };

  void Run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Report({}, util::oserror::PathError("poll", "inotify", errno));
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Report({}, util::oserror::PathError("read", "inotify", errno));
        break;
      }
      Report(Decode(buf, static_cast<size_t>(n)), OkStatus());
    }
    if (callbacks_.closed) callbacks_.closed();
  }

  // The events of one read, under the lock; reported outside it.
  struct Batch {
    std::vector<FileEvent> events;
    std::vector<Status> errors;
  };

  Batch Decode(const char* buf, size_t n) {
    Batch out;
    std::lock_guard lock(mu_);
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched file may have changed.
        out.errors.push_back(
            Status::New("file watcher: inotify event queue overflowed"));
        for (const auto& [path, wd] : paths_)
          out.events.push_back({path, kFileWrite});
        continue;
      }
      auto d = dirs_.find(ev->wd);
      if (d == dirs_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The directory itself is gone; its names are no longer watched.
        for (const auto& [name, path] : d->second.names) {
          paths_.erase(path);
          out.errors.push_back(
              Status::New("file watcher: directory of " + path + " removed"));
        }
        dirs_.erase(d);
        continue;
      }
      if (ev->len == 0) continue;
      auto name = d->second.names.find(std::string(ev->name));
      if (name == d->second.names.end()) continue;
      if (const uint32_t ops = OpsOf(ev->mask); ops != 0)
        out.events.push_back({name->second, ops});
    }
    return out;
  }

  void Report(Batch batch, Status err) {
    if (!err.ok()) batch.errors.push_back(std::move(err));
    for (FileEvent& e : batch.events) {
      if (callbacks_.event) callbacks_.event(std::move(e));
    }
    for (Status& s : batch.errors) {
      if (callbacks_.error) callbacks_.error(std::move(s));
    }
  }

  const int fd_;
  const int wake_fd_;
  const FileWatcherCallbacks callbacks_;
  std::mutex mu_;
  std::map<int, Dir> dirs_;  // guarded by mu_; by watch descriptor
  std::map<std::string, int>
      paths_;            // guarded by mu_; watched path -> descriptor
  bool closed_ = false;  // guarded by mu_
  std::thread thread_;   // joined by Close
};

}  // namespace

StatusOr<std::unique_ptr<FileWatcher>> NewFileWatcher(
    FileWatcherCallbacks callbacks) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return util::oserror::PathError("inotify_init1", "", errno);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return util::oserror::PathError("eventfd", "", err);
  }
  return std::unique_ptr<FileWatcher>(
      std::make_unique<InotifyWatcher>(fd, wake, std::move(callbacks)));
}

}  // namespace qcm::platform
