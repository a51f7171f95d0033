/*
 * Checks that the lock excludes a second open of the same file, and both ways of giving it up:
 * destroying the lock value and closing the descriptor under it. Each test opens a fresh temporary
 * file twice within one process, which is enough because flock locks belong to the open file
 * description, not to the process.
 */
#include "platform/filelock/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/testutil/subprocess.h"

namespace qcm::platform::filelock {
namespace {

UniqueFd Open(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
}

TEST(FileLockTest, SecondOpenCannotLockUntilTheFirstReleases) {
  const std::string path = ::qcm::util::testutil::MakeTempDir() + "/f";
  UniqueFd a = Open(path), b = Open(path);
  ASSERT_TRUE(a.valid() && b.valid());
  {
    StatusOr<FileLock> held = FileLock::TryLock(a.get(), path);
    ASSERT_TRUE(held.ok()) << held.status().Text();
    StatusOr<FileLock> refused = FileLock::TryLock(b.get(), path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().Text(),
              "flock " + path + ": resource temporarily unavailable");
  }
  // The first lock is released with its value.
  EXPECT_TRUE(FileLock::TryLock(b.get(), path).ok());
}

TEST(FileLockTest, ClosingTheDescriptorReleasesTheLock) {
  const std::string path = ::qcm::util::testutil::MakeTempDir() + "/f";
  UniqueFd a = Open(path), b = Open(path);
  StatusOr<FileLock> held = FileLock::TryLock(a.get(), path);
  ASSERT_TRUE(held.ok());
  // This is the only descriptor of its open file description, so closing it drops the lock even
  // though `held` is still alive.
  EXPECT_TRUE(a.Close().ok());
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(a.Close().ok());  // a second close does nothing
  EXPECT_TRUE(FileLock::TryLock(b.get(), path).ok());
}

}  // namespace
}  // namespace qcm::platform::filelock
