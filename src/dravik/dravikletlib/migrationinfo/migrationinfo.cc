/*
 * Maps a task's migration counter into memory and decodes the checkpoint and restore records
 * beside it. Info::New applies its options first and then builds a Count on the resulting
 * directory, unless an option supplied one. From then on counter reads are plain memory loads
 * through that Count, while each record query opens and decodes its file again. The one value that
 * changes after construction is latest_count_, which CheckForMigration advances.
 */
#include "dravik/dravikletlib/migrationinfo/migrationinfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dravik/dravikletlib/migration.pb.h"
#include "net/proto2/protodeps/protodeps.h"
#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"
#include "util/path/path.h"

namespace qcm::dravik::dravikletlib::migrationinfo {
namespace {

// Serves as both the minimum file size and the mapping length, so the check always covers what is
// mapped.
constexpr size_t kCountSize = sizeof(uint32_t);

// Fails when the file cannot be read or decoded. An empty file decodes to a record with default
// fields, so it counts as success.
template <typename Record>
StatusOr<Record> ReadRecord(const std::string& dir, const char* name) {
  ASSIGN_OR_RETURN(std::string data,
                   util::oserror::ReadFile(util::path::Join(dir, name)));
  Record r;
  RETURN_IF_ERROR(net::proto2::protodeps::Unmarshal(data, &r));
  return r;
}

Info::Time FromMicros(int64_t usec) {
  return Info::Time(std::chrono::microseconds(usec));
}

}  // namespace

StatusOr<std::unique_ptr<Count>> Count::NewCount(
    const std::vector<Option>& options) {
  // make_unique needs a public constructor; the private Key keeps outside callers from naming its
  // argument.
  auto c = std::make_unique<Count>(Key());
  // Options run before the path is built, in list order, so the last one to set the directory
  // wins.
  for (const Option& o : options) o(*c);
  const std::string path = util::path::Join(c->dir_path_, "count");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::oserror::PathError("open", path, errno);
  // Reading a mapping past the end of its file raises SIGBUS, so a short
  // file must be refused here rather than crash the first reader.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may overwrite errno.
    Status err = util::oserror::PathError("fstat", path, errno);
    ::close(fd);
    return err;
  }
  if (st.st_size < static_cast<off_t>(kCountSize)) {
    ::close(fd);
    return fmt::Errorf("count file %s holds %d bytes, fewer than %d", path,
                       static_cast<int64_t>(st.st_size), kCountSize);
  }
  // MAP_SHARED makes another process's writes to the file visible here. Offset 0 gives a
  // page-aligned address, which satisfies the alignment of the atomic load.
  void* m = ::mmap(nullptr, kCountSize, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    Status err = util::oserror::PathError("mmap", path, errno);
    ::close(fd);
    return err;
  }
  // The mapping does not depend on the descriptor and stays valid after this close. If close
  // fails, the mapping is undone because no Count will own it.
  if (::close(fd) != 0) {
    Status err = util::oserror::PathError("close", path, errno);
    ::munmap(m, kCountSize);
    return err;
  }
  c->memory_ = static_cast<const uint32_t*>(m);
  return c;
}

Count::Option Count::CountWithPath(std::string dir) {
  return [dir = std::move(dir)](Count& c) { c.dir_path_ = dir; };
}

uint32_t Count::NumberOfMigrations() const {
  // Another process updates the word in place; one aligned 32-bit load sees
  // either the old or the new value.
  return __atomic_load_n(memory_, __ATOMIC_RELAXED);
}

StatusOr<std::unique_ptr<Info>> Info::New(const std::vector<Option>& options) {
  auto info = std::make_unique<Info>(Key());
  for (const Option& o : options) o(*info);
  // A null pointer passed to WithCount ends up here too and is treated as no Count supplied.
  if (info->count_ == nullptr) {
    ASSIGN_OR_RETURN(std::unique_ptr<Count> c,
                     Count::NewCount({Count::CountWithPath(info->dir_path_)}));
    info->count_ = std::move(c);
  }
  return info;
}

Info::Option Info::WithPath(std::string dir) {
  return [dir = std::move(dir)](Info& i) { i.dir_path_ = dir; };
}

Info::Option Info::WithCount(std::shared_ptr<const Count> count) {
  return [count = std::move(count)](Info& i) { i.count_ = count; };
}

// Several migrations between two calls give a single true. With 4 recorded, readings of 2 and then
// 4 give false and leave 4 in place, and 5 gives true. The first call gives true for any counter
// above 0.
bool Info::CheckForMigration() {
  uint32_t now = NumberOfMigrations();
  if (latest_count_ >= now) return false;
  latest_count_ = now;
  return true;
}

StatusOr<Info::Time> Info::LatestCheckpointTime() const {
  ASSIGN_OR_RETURN(auto r, ReadRecord<::dravik::CheckpointsInfo>(
                               dir_path_, "checkpoints_info"));
  return FromMicros(r.latest_checkpoint_timestamp());
}

StatusOr<Info::Time> Info::LatestRestoreTime() const {
  ASSIGN_OR_RETURN(
      auto r, ReadRecord<::dravik::RestoresInfo>(dir_path_, "restores_info"));
  return FromMicros(r.latest_restore_timestamp());
}

// This query and its siblings each read "restores_info" separately, so values from two calls may
// belong to different restores.
StatusOr<int64_t> Info::VirtualCycleOffset() const {
  ASSIGN_OR_RETURN(
      auto r, ReadRecord<::dravik::RestoresInfo>(dir_path_, "restores_info"));
  return r.virtual_cycle_offset();
}

StatusOr<std::chrono::nanoseconds> Info::VirtualMonotonicOffset() const {
  ASSIGN_OR_RETURN(
      auto r, ReadRecord<::dravik::RestoresInfo>(dir_path_, "restores_info"));
  return std::chrono::nanoseconds(r.virtual_monotonic_offset());
}

StatusOr<std::chrono::nanoseconds> Info::VirtualBootTimeOffset() const {
  ASSIGN_OR_RETURN(
      auto r, ReadRecord<::dravik::RestoresInfo>(dir_path_, "restores_info"));
  return std::chrono::nanoseconds(r.virtual_boot_time_offset());
}

}  // namespace qcm::dravik::dravikletlib::migrationinfo
