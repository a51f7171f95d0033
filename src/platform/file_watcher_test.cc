/*
 * Runs a real watcher on files in temporary directories and checks what it reports. The watcher's
 * own thread calls into a Recorder, which stores events and errors under its mutex and wakes the
 * test thread waiting for a match. Tests that open a watcher declare the recorder first, so the
 * watcher is destroyed before it and no callback reaches a dead recorder.
 */
#include "platform/file_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "util/testutil/subprocess.h"

namespace qcm::platform {
namespace {

// Records what a watcher reports.
class Recorder {
 public:
  FileWatcherCallbacks Callbacks() {
    return {[this](FileEvent e) { Push(&events_, std::move(e)); },
            [this](Status s) { Push(&errors_, std::move(s)); },
            [this] {
              std::lock_guard lock(mu_);
              closed_ = true;
              cv_.notify_all();
            }};
  }

  // Waits (at most 10 s) for an event on `path` that has all of `ops`;
  // events before it are consumed.
  bool WaitFor(const std::string& path, uint32_t ops) {
    std::unique_lock lock(mu_);
    // The predicate runs under the lock and moves next_ past every event it looks at, so a later
    // call sees only what follows. With WRITE and CREATE queued, a wait for CREATE leaves next_ at
    // 2, and that WRITE can't satisfy the next wait.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      while (next_ < events_.size()) {
        const FileEvent& e = events_[next_++];
        if (e.path == path && (e.ops & ops) == ops) return true;
      }
      return false;
    });
  }
  std::vector<FileEvent> Events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can iterate without the lock while the watcher's thread may
    // still append.
    return events_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  template <typename T>
  void Push(std::vector<T>* v, T x) {
    std::lock_guard lock(mu_);
    v->push_back(std::move(x));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEvent> events_;
  std::vector<Status> errors_;
  size_t next_ = 0;
  bool closed_ = false;
};

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The temporary file sits in the same directory, so the rename arrives as a move onto the watched
// name, which the watcher reports as a create. Events for the ".tmp" name itself are dropped
// because nobody added it.
void RenameReplace(const std::string& path, const std::string& data) {
  Write(path + ".tmp", data);
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

TEST(FileWatcherTest, WriteRewriteAndRenameReplaceAreSeenEveryTime) {
  const std::string dir = util::testutil::MakeTempDir();
  const std::string path = dir + "/cluster.pb";
  Write(path, "1");
  Recorder rec;
  auto w = NewFileWatcher(rec.Callbacks());
  ASSERT_TRUE(w.ok()) << w.status().Text();
  ASSERT_TRUE((*w)->Add(path).ok());

  Write(path, "2");
  EXPECT_TRUE(rec.WaitFor(path, kFileWrite)) << "write";
  Write(path, "3");
  EXPECT_TRUE(rec.WaitFor(path, kFileWrite)) << "rewrite";
  RenameReplace(path, "4");
  EXPECT_TRUE(rec.WaitFor(path, kFileCreate)) << "first rename";
  // A watch on the replaced inode would be gone by now.
  RenameReplace(path, "5");
  EXPECT_TRUE(rec.WaitFor(path, kFileCreate)) << "second rename";
  Write(path, "6");
  EXPECT_TRUE(rec.WaitFor(path, kFileWrite)) << "write after renames";
  std::remove(path.c_str());
  EXPECT_TRUE(rec.WaitFor(path, kFileRemove)) << "remove";
  // The name is gone by now, so opening it makes a new file and the directory watch reports a
  // create.
  Write(path, "7");
  EXPECT_TRUE(rec.WaitFor(path, kFileCreate)) << "created again";
}

TEST(FileWatcherTest, OtherNamesInTheDirectoryAndRemovedWatchesAreSilent) {
  const std::string dir = util::testutil::MakeTempDir();
  const std::string a = dir + "/metro.pb";
  const std::string b = dir + "/cluster.pb";
  Recorder rec;
  auto w = NewFileWatcher(rec.Callbacks());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Add(a).ok());
  ASSERT_TRUE((*w)->Add(b).ok());
  ASSERT_TRUE((*w)->Remove(b).ok());
  EXPECT_FALSE((*w)->Remove(b).ok());
  Write(dir + "/metro.pb.tmp", "x");
  // The directory is still watched on behalf of the other file, so this write reaches the watcher
  // and must be dropped by its name.
  Write(b, "x");
  Write(a, "x");  // the marker: everything before it has been read
  ASSERT_TRUE(rec.WaitFor(a, kFileWrite));
  for (const FileEvent& e : rec.Events())
    EXPECT_EQ(e.path, a) << FileOpString(e.ops);
}

TEST(FileWatcherTest, ErrorsAndClose) {
  Recorder rec;
  auto w = NewFileWatcher(rec.Callbacks());
  ASSERT_TRUE(w.ok());
  Status s = (*w)->Add("/nonexistent-dir-of-the-test/x.pb");
  EXPECT_EQ(s.Text(),
            "inotify_add_watch /nonexistent-dir-of-the-test: no such file or "
            "directory");
  // The part after the last slash is empty, so this is rejected before the system is asked for a
  // watch.
  EXPECT_FALSE((*w)->Add("dir/").ok());
  (*w)->Close();
  // Close joins the watcher's thread, which calls `closed` as its last act, so no waiting is
  // needed here.
  EXPECT_TRUE(rec.Closed());
  // The directory exists, which leaves the closed state as the only reason to fail.
  EXPECT_EQ((*w)->Add(util::testutil::MakeTempDir() + "/a").Text(),
            "file watcher: closed");
  (*w)->Close();  // idempotent
}

TEST(FileWatcherTest, OpString) {
  EXPECT_EQ(FileOpString(0), "");
  EXPECT_EQ(FileOpString(kFileCreate | kFileRename | kFileChmod),
            "CREATE|RENAME|CHMOD");
}

}  // namespace
}  // namespace qcm::platform
