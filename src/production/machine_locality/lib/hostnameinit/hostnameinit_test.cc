/*
 * Checks which source wins, what is cached and what is retried when the machine name is looked up.
 * The fixture points the identity directory at an empty temporary one and replaces the system
 * lookup with a counter, so the number of lookups shows whether a value came from the cache.
 * Because the cached names outlive a single test, they are cleared on both sides of each one.
 */
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/subprocess.h"

namespace qcm::production::machine_locality::lib::hostnameinit {
namespace {

using util::testutil::ScopedEnv;

// With a null fqdn the file exists and decodes but carries no name, which differs from having no
// file at all.
void WriteIdentity(const std::string& dir, const char* fqdn) {
  ::security_prodid::KorvaneMachineIdentityProto record;
  if (fqdn != nullptr) record.set_fqdn(fqdn);
  std::ofstream(dir + "/machine_identity.pb") << record.SerializeAsString();
}

// Each test gets an empty identity directory and a counting system lookup.
class HostnameinitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::testutil::MakeTempDir();
    internal::SetIdentityDirForTest(dir_);
    internal::SetSystemLookupForTest([this]() -> StatusOr<std::string> {
      ++lookups_;
      return std::string("desk1");
    });
    // Comes after both replacements, so the first lookup in the test body uses them.
    ResetCache();
  }
  void TearDown() override {
    internal::SetIdentityDirForTest("");
    // The lambda holds this and must not stay installed once the fixture is gone.
    internal::SetSystemLookupForTest(nullptr);
    ResetCache();
  }
  std::string dir_;
  int lookups_ = 0;
  ScopedEnv uts_{"DRAVIK_UTS_NS_ENABLED", std::nullopt};
};

TEST_F(HostnameinitTest, IdentityNameWinsAndTheSystemIsNotAsked) {
  WriteIdentity(dir_, "m1.prod.korvane.com");
  EXPECT_EQ(Hostname(), "m1.prod.korvane.com");
  EXPECT_EQ(*WexilHostname(), "m1.prod.korvane.com");
  // A non-empty identity name returns from Hostname before the system lookup is reached.
  EXPECT_EQ(lookups_, 0);
  // Found names are kept: a removed file is not read again.
  std::remove((dir_ + "/machine_identity.pb").c_str());
  EXPECT_EQ(*WexilHostname(), "m1.prod.korvane.com");
  ResetCache();
  // With the cache cleared the removed file is looked for again, and the read fails.
  EXPECT_FALSE(WexilHostname().ok());
}

TEST_F(HostnameinitTest, RecordWithoutNameFallsBackToSystem) {
  WriteIdentity(dir_, nullptr);
  StatusOr<std::string> w = WexilHostname();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "");
  EXPECT_EQ(Hostname(), "desk1");
  EXPECT_EQ(Hostname(), "desk1");
  // Each Hostname call rereads the nameless record, but only the first asks the system.
  EXPECT_EQ(lookups_, 1);  // the system name is cached
}

TEST_F(HostnameinitTest, AbsentFileIsReadAgainOnEachCall) {
  // This failure must leave nothing behind, or the file written next would go unnoticed.
  EXPECT_FALSE(WexilHostname().ok());
  WriteIdentity(dir_, "late.example");
  EXPECT_EQ(*WexilHostname(), "late.example");
}

TEST_F(HostnameinitTest, UndecodableFileIsAnError) {
  std::ofstream(dir_ + "/machine_identity.pb") << "\xff\xff\xff";
  EXPECT_FALSE(WexilHostname().ok());
  // Hostname drops the decoding error and falls back just as it does for an absent file.
  EXPECT_EQ(Hostname(), "desk1");
}

TEST_F(HostnameinitTest, UtsNamespaceSwitchMustBeExactlyTrue) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {{"true", ""}, {"TRUE", "desk1"}, {"1", "desk1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Without this, the desk1 kept by the "TRUE" case would answer the "1" case and the final
    // count would be 1.
    ResetCache();
    ScopedEnv env("DRAVIK_UTS_NS_ENABLED", c.value);
    EXPECT_EQ(SystemHostname(), c.want);
    // The repeat checks that desk1 comes from the cache and that the empty answer stays empty.
    EXPECT_EQ(SystemHostname(), c.want);
  }
  // The three cases add 0, 1 and 1 lookups.
  EXPECT_EQ(lookups_, 2);  // "true" never asks
}

TEST_F(HostnameinitTest, FailedSystemLookupIsNotCached) {
  internal::SetSystemLookupForTest([this]() -> StatusOr<std::string> {
    // Only the first call fails, so getting desk2 on the second shows that the lookup ran again.
    if (++lookups_ == 1) return Status::New("no name");
    return std::string("desk2");
  });
  EXPECT_EQ(SystemHostname(), "");
  EXPECT_EQ(SystemHostname(), "desk2");
}

TEST_F(HostnameinitTest, RealSystemLookupGivesTheKernelName) {
  // An empty function makes SystemHostname use gethostname, which the test then calls itself for
  // comparison.
  internal::SetSystemLookupForTest(nullptr);
  char buf[300] = {};
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(SystemHostname(), buf);
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::hostnameinit
