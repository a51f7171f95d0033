// The task migration counter and records that the cluster manager's node
// agent keeps in a task's migration directory: "count" (the number of
// migrations so far, 4 bytes in host byte order, updated in place),
// "checkpoints_info" and "restores_info" (one record each).
//
// Count maps the counter once and reads it with one atomic load per call, no
// system call, so value caches can ask for it on every access.
//
// Thread-safety: Count is safe for concurrent use. Info's record queries and
// NumberOfMigrations are too; CheckForMigration updates the last seen count
// without a lock, so callers of one Info must serialise it.
#ifndef QCM_DRAVIK_DRAVIKLETLIB_MIGRATIONINFO_MIGRATIONINFO_H_
#define QCM_DRAVIK_DRAVIKLETLIB_MIGRATIONINFO_MIGRATIONINFO_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::dravik::dravikletlib::migrationinfo {

// Where the node agent keeps the migration directory.
inline constexpr char kDefaultDir[] =
    "/var/korvane/session/draviklet/migration";

// A read-only view of the "count" file. Its 4-byte mapping stays for the
// life of the process, also after the Count is destroyed.
class Count {
 public:
  using Option = std::function<void(Count&)>;

  // Maps the first 4 bytes of "count" in the directory (kDefaultDir unless an
  // option changes it). Errors name the path: the open, fstat or mmap error,
  // and "count file PATH holds N bytes, fewer than 4" for a short file.
  static StatusOr<std::unique_ptr<Count>> NewCount(
      const std::vector<Option>& options = {});
  // The option that sets the directory.
  static Option CountWithPath(std::string dir);

  // The counter as it is now in the file.
  uint32_t NumberOfMigrations() const;

  const std::string& dir_path() const { return dir_path_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Count(Key) {}  // only NewCount can name the key

 private:
  std::string dir_path_ = kDefaultDir;
  const uint32_t* memory_ =
      nullptr;  // shared read-only mapping, never unmapped
};

// The counter with the change test and the two records.
class Info {
 public:
  using Option = std::function<void(Info&)>;
  using Time = std::chrono::system_clock::time_point;

  // Builds the Info (kDefaultDir unless an option changes it) and, unless an
  // option supplied one, its Count through Count::NewCount on the same
  // directory, whose error is returned unchanged.
  static StatusOr<std::unique_ptr<Info>> New(
      const std::vector<Option>& options = {});
  // The options that set the directory and supply a ready Count.
  static Option WithPath(std::string dir);
  static Option WithCount(std::shared_ptr<const Count> count);

  // True when the counter exceeds the highest value seen so far (0 at
  // construction), which it then records. A counter that goes down is no
  // migration.
  bool CheckForMigration();
  uint32_t NumberOfMigrations() const { return count_->NumberOfMigrations(); }

  // The record queries read their file anew on each call; a read or decoding
  // error is returned unchanged. Timestamps are microseconds since the Unix
  // epoch; an absent one gives the epoch.
  StatusOr<Time> LatestCheckpointTime() const;
  StatusOr<Time> LatestRestoreTime() const;
  StatusOr<int64_t> VirtualCycleOffset() const;
  StatusOr<std::chrono::nanoseconds> VirtualMonotonicOffset() const;
  StatusOr<std::chrono::nanoseconds> VirtualBootTimeOffset() const;

  const std::string& dir_path() const { return dir_path_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Info(Key) {}  // only New can name the key

 private:
  std::string dir_path_ = kDefaultDir;
  std::shared_ptr<const Count> count_;
  uint32_t latest_count_ = 0;
};

}  // namespace qcm::dravik::dravikletlib::migrationinfo

#endif  // QCM_DRAVIK_DRAVIKLETLIB_MIGRATIONINFO_MIGRATIONINFO_H_
