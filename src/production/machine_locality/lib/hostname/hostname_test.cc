/*
 * Exercises the host-name cache over temporary identity directories, a replaceable system lookup
 * and migration counts under the test's control. Two layers keep names: the cache under test and
 * the one inside hostnameinit. Tests that change a source call ResetCache on the lower layer, so
 * that what they observe afterwards depends on the migration count alone. The last two tests use
 * NewChecker with a missing and a real counter file instead of the fake.
 */
#include "production/machine_locality/lib/hostname/hostname.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/korvane/korvane.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "production/machine_locality/lib/logging/logging.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/subprocess.h"

namespace qcm::production::machine_locality::lib::hostname {
namespace {

using util::testutil::ScopedEnv;

class FakeChecker : public dtmcache::MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return count.load(); }
  std::atomic<uint32_t> count{0};
};

class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::testutil::MakeTempDir();
    hostnameinit::internal::SetIdentityDirForTest(dir_);
    // Reads system_name_ at each call, so a test can change the answer after set-up.
    hostnameinit::internal::SetSystemLookupForTest([this]() -> StatusOr<std::string> {
      return system_name_;
    });
    // The names are process-wide, and one kept from an earlier test would hide this fixture's
    // sources.
    hostnameinit::ResetCache();
  }
  // The installed lookup captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override {
    hostnameinit::internal::SetIdentityDirForTest("");
    hostnameinit::internal::SetSystemLookupForTest(nullptr);
    hostnameinit::ResetCache();
  }
  // A null fqdn writes a record with the field unset. The temporary stream closes at the end of
  // its statement, so the file is complete when this returns.
  void WriteIdentity(const char* fqdn) {
    ::security_prodid::KorvaneMachineIdentityProto record;
    if (fqdn != nullptr) record.set_fqdn(fqdn);
    std::ofstream(dir_ + "/machine_identity.pb") << record.SerializeAsString();
  }
  std::string dir_;
  std::string system_name_ = "desk1";
  // Keeps a value from the surrounding environment from switching off the system lookup.
  ScopedEnv uts_{"DRAVIK_UTS_NS_ENABLED", std::nullopt};
};

TEST_F(HostnameTest, IdentityNameOrEmptyNameIsTheValue) {
  auto checker = std::make_shared<FakeChecker>();
  WriteIdentity("m1.prod.korvane.com");
  EXPECT_EQ(*internal::NewHostnameCache(checker)->Get(), "m1.prod.korvane.com");
  // Without this, the name kept from the first file would be returned and the new record never
  // read.
  hostnameinit::ResetCache();
  WriteIdentity(nullptr);
  // A record without a name gives an empty name and no error.
  StatusOr<std::string> v = internal::NewHostnameCache(checker)->Get();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "");
}

TEST_F(HostnameTest, NoFileFallsBackToSystemName) {
  auto checker = std::make_shared<FakeChecker>();
  EXPECT_EQ(*internal::NewHostnameCache(checker)->Get(), "desk1");
}

TEST_F(HostnameTest, StoredErrorUntilTheCountChanges) {
  auto checker = std::make_shared<FakeChecker>();
  // Set before the cache is built, so 4 is the count that the stored error belongs to.
  checker->count = 4;
  auto cache = internal::NewHostnameCache(checker);
  {
    // With the switch on, SystemHostname gives an empty name; no identity file exists either, so
    // the fill ends in the not-found error.
    ScopedEnv env("DRAVIK_UTS_NS_ENABLED", "true");
    StatusOr<std::string> v = cache->Get();
    EXPECT_EQ(util::task::status::String(v.status()),
              "generic::not_found: unable to get SystemHostname");
  }
  // The switch is gone but the error stays cached.
  EXPECT_FALSE(cache->Get().ok());
  // Moving from 4 to 5 makes the next Get fill again, now with the switch gone.
  checker->count = 5;
  EXPECT_EQ(*cache->Get(), "desk1");
  system_name_ = "desk2";
  // Clears the lower layer, so a refill would give desk2; seeing desk1 proves that none took
  // place.
  hostnameinit::ResetCache();
  EXPECT_EQ(*cache->Get(), "desk1");  // unchanged count: no refill
}

TEST_F(HostnameTest, MissingCounterIsLoggedOnlyInsideAClusterTask) {
  base::korvane::SetStartupStateForTest(0);
  const std::string missing = dir_ + "/no-migration";
  {
    ScopedEnv env("DRAVIK_TASK_HANDLE", std::nullopt);
    auto checker = internal::NewChecker(missing);
    EXPECT_EQ(checker->NumberOfMigrations(), 0u);
    EXPECT_TRUE(logging::internal::BufferedForTest().empty());
  }
  {
    // Any non-empty handle marks the process as a cluster task for NewChecker.
    ScopedEnv env("DRAVIK_TASK_HANDLE", "cell/user/job/3");
    (void)internal::NewChecker(missing);
    std::vector<std::string> lines = logging::internal::BufferedForTest();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Error E")) << lines[0];
    // Prefix, message and path are checked separately because the text between them is not fixed.
    EXPECT_NE(lines[0].find("] Failed creating DTM checker: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(missing + "/count"), std::string::npos) << lines[0];
  }
}

TEST_F(HostnameTest, RealCounterDrivesRefills) {
  const std::string mig = util::testutil::MakeTempDir();
  uint32_t n = 0;
  auto write = [&](uint32_t v) {
    // In place, as the node agent does: the mapping sees the new value.
    std::fstream f(mig + "/count", std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing fails when the file does not exist, so the first write
    // creates it here.
    if (!f) f.open(mig + "/count", std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(&v), sizeof v);
  };
  // The counter must exist before NewChecker runs; otherwise the constant checker would be chosen
  // and no refill would follow.
  write(n);
  auto checker = internal::NewChecker(mig);
  auto cache = internal::NewHostnameCache(checker);
  EXPECT_EQ(*cache->Get(), "desk1");
  system_name_ = "desk2";
  // From here only the unchanged count of 0 keeps desk1 in place; writing 1 lets the refill reach
  // desk2.
  hostnameinit::ResetCache();
  EXPECT_EQ(*cache->Get(), "desk1");
  write(1);
  EXPECT_EQ(*cache->Get(), "desk2");
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::hostname
