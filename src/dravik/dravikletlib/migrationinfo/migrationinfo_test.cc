/*
 * Runs Count and Info against real files in temporary directories. PutCount plays the node agent
 * by changing the counter under a live mapping, and PutFile writes whole records. A "count" file
 * has to exist before Info::New, even for tests that look only at records, unless a Count is
 * supplied. The failure cases compare error texts, by prefix where the system's own wording
 * follows.
 */
#include "dravik/dravikletlib/migrationinfo/migrationinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "dravik/dravikletlib/migration.pb.h"
#include "util/testutil/subprocess.h"

namespace qcm::dravik::dravikletlib::migrationinfo {
namespace {

// Writes `n` into the first 4 bytes of `path` in place (same file, no
// rename), as the node agent does.
void PutCount(const std::string& path, uint32_t n) {
  // Without O_TRUNC the file keeps its length, so an existing mapping of it stays readable
  // throughout the update.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &n, sizeof n, 0), 4);
  ::close(fd);
}

// Replaces any old content. The temporary stream closes at the end of the statement, so the data
// is written before the caller reads it.
void PutFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(InfoTest, SeesInPlaceUpdatesAndIgnoresACounterGoingDown) {
  std::string dir = util::testutil::MakeTempDir();
  PutCount(dir + "/count", 3);
  StatusOr<std::unique_ptr<Info>> info = Info::New({Info::WithPath(dir)});
  ASSERT_TRUE(info.ok()) << info.status().Text();
  Info& i = **info;
  EXPECT_EQ(i.NumberOfMigrations(), 3u);
  // The last seen count starts at 0, so a counter already at 3 reports a migration once.
  EXPECT_TRUE(i.CheckForMigration());
  EXPECT_FALSE(i.CheckForMigration());

  PutCount(dir + "/count", 4);
  EXPECT_EQ(i.NumberOfMigrations(), 4u);
  EXPECT_TRUE(i.CheckForMigration());

  PutCount(dir + "/count", 2);
  EXPECT_FALSE(i.CheckForMigration());
  // Returning to 4 is no news: the drop to 2 did not lower the recorded maximum, so only 5 counts.
  PutCount(dir + "/count", 4);
  EXPECT_FALSE(i.CheckForMigration());
  PutCount(dir + "/count", 5);
  EXPECT_TRUE(i.CheckForMigration());
}

TEST(CountTest, MissingOrShortCountFileIsAnErrorNamingThePath) {
  std::string dir = util::testutil::MakeTempDir();
  StatusOr<std::unique_ptr<Info>> none = Info::New({Info::WithPath(dir)});
  ASSERT_FALSE(none.ok());
  // Searching with rfind from position 0 is a prefix test; the rest is the system's error text.
  EXPECT_EQ(none.status().Text().rfind("open " + dir + "/count: ", 0), 0u)
      << none.status().Text();

  // Mapping a 2-byte file and reading 4 bytes would raise SIGBUS.
  PutFile(dir + "/count", std::string("\x01\x00", 2));
  StatusOr<std::unique_ptr<Count>> c =
      Count::NewCount({Count::CountWithPath(dir)});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().Text(),
            "count file " + dir + "/count holds 2 bytes, fewer than 4");
}

TEST(InfoTest, ASuppliedCountIsUsedAsIs) {
  std::string count_dir = util::testutil::MakeTempDir();
  PutCount(count_dir + "/count", 7);
  StatusOr<std::unique_ptr<Count>> c =
      Count::NewCount({Count::CountWithPath(count_dir)});
  ASSERT_TRUE(c.ok());
  // No "count" in the Info's own directory: the supplied one serves.
  StatusOr<std::unique_ptr<Info>> info =
      Info::New({Info::WithPath(util::testutil::MakeTempDir()),
                 Info::WithCount(std::move(*c))});
  ASSERT_TRUE(info.ok()) << info.status().Text();
  EXPECT_EQ((*info)->NumberOfMigrations(), 7u);
}

TEST(InfoTest, RecordQueries) {
  std::string dir = util::testutil::MakeTempDir();
  // Needed only so that Info::New succeeds; the record queries never look at the counter.
  PutCount(dir + "/count", 0);
  auto info = Info::New({Info::WithPath(dir)});
  ASSERT_TRUE(info.ok());
  Info& i = **info;

  // No records yet: every query fails with the open error and zero values.
  StatusOr<int64_t> cycles = i.VirtualCycleOffset();
  ASSERT_FALSE(cycles.ok());
  EXPECT_EQ(cycles.status().Text().rfind("open " + dir + "/restores_info: ", 0),
            0u);
  EXPECT_FALSE(i.LatestRestoreTime().ok());
  EXPECT_FALSE(i.VirtualMonotonicOffset().ok());
  EXPECT_FALSE(i.VirtualBootTimeOffset().ok());

  // An empty file is a valid record with its fields at their defaults, so the timestamp is 0
  // microseconds, the epoch.
  PutFile(dir + "/checkpoints_info", "");  // no timestamp
  StatusOr<Info::Time> cp = i.LatestCheckpointTime();
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(*cp, Info::Time());

  ::dravik::RestoresInfo r;
  r.set_latest_restore_timestamp(1700000000123456);
  r.set_virtual_cycle_offset(-5);
  r.set_virtual_monotonic_offset(1500000);
  r.set_virtual_boot_time_offset(2);
  PutFile(dir + "/restores_info", r.SerializeAsString());
  EXPECT_EQ(*i.LatestRestoreTime(),
            Info::Time(std::chrono::microseconds(1700000000123456)));
  EXPECT_EQ(*i.VirtualCycleOffset(), -5);
  EXPECT_EQ(*i.VirtualMonotonicOffset(), std::chrono::microseconds(1500));
  EXPECT_EQ(*i.VirtualBootTimeOffset(), std::chrono::nanoseconds(2));

  // Both bytes have the continuation bit set, so the first field tag never ends and decoding
  // fails.
  PutFile(dir + "/restores_info", "\xff\xff");
  StatusOr<int64_t> bad = i.VirtualCycleOffset();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().Text(),
            "proto: cannot parse invalid wire-format data");
}

}  // namespace
}  // namespace qcm::dravik::dravikletlib::migrationinfo
