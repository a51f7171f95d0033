/*
 * Checks how a PathSpec is turned into a file path and how the owner recorded in the machine
 * identity file at that path is read and rendered. The fixture gives each test a fresh temporary
 * directory. A test writes an identity message there, or leaves the file out, and then asks a
 * PathSpec for its Owner. Results and errors are flattened to one string, so the expectations pin
 * the exact error wording, including the prefix added by each layer. Two tests also change
 * process-wide state, a flag and the working directory, and put it back before they end.
 */
#include "security/prodid/core/wexil/wexil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "base/flag/flag.h"
#include "util/testutil/subprocess.h"

namespace qcm::security::prodid::core::wexil {
namespace {

using ::security::credentials::PrincipalProto;

void PutFile(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the caller reads them. Opening it also truncates, which lets a loop rewrite the same file.
  std::ofstream(path, std::ios::binary) << data;
}

// The "ok: " and "error: " prefixes keep a success and a failure apart even when the rest of the
// text is equal.
std::string OwnerText(const StatusOr<std::string>& s) {
  return s.ok() ? "ok: " + *s : "error: " + s.status().Text();
}

class WexilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterWexil();
    dir_ = util::testutil::MakeTempDir();
  }
  void Write(const KorvaneMachineIdentityProto& p) {
    // The partial form serializes a message even when required fields are unset.
    PutFile(dir_ + "/machine_identity.pb", p.SerializePartialAsString());
  }
  PathSpec Custom() const { return PathSpec{CustomPath, dir_}; }

  std::string dir_;
};

TEST_F(WexilTest, ZeroPathSpecFollowsTheLiveFlag) {
  StatusOr<std::string> path = PathSpec{}.FilePath("machine_identity.pb");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "/etc/korvanemachineidentity/live/machine_identity.pb");
  // The directory given here must not show up in the path: it counts for CustomPath, not for
  // StagingPath.
  const PathSpec staging{StagingPath, "ignored"};
  EXPECT_EQ(*staging.FilePath("x"), "/etc/korvanemachineidentity/staging/x");

  KorvaneMachineIdentityProto p;
  p.mutable_owner()->set_scope(PrincipalProto::OLVQ_USER);
  p.mutable_owner()->mutable_olvq_user()->set_user_name("alice");
  Write(p);
  // The trailing slash must not produce a double or broken separator when the file name is
  // appended.
  ASSERT_TRUE(base::flag::CommandLine()
                  .Set("live_korvane_machine_identity_dir", dir_ + "/")
                  .ok());
  // EXPECT rather than ASSERT, so a mismatch still lets the flag be restored below.
  EXPECT_EQ(OwnerText(PathSpec{}.Owner()), "ok: olvquser/alice");
  ASSERT_TRUE(base::flag::CommandLine()
                  .Set("live_korvane_machine_identity_dir",
                       "/etc/korvanemachineidentity/live")
                  .ok());
}

TEST_F(WexilTest, CustomPaths) {
  const PathSpec empty{CustomPath, ""};
  const PathSpec slash{CustomPath, "/a/b/"};
  EXPECT_EQ(*empty.FilePath("machine_identity.pb"), "machine_identity.pb");
  EXPECT_EQ(*slash.FilePath("machine_identity.pb"), "/a/b/machine_identity.pb");

  // An empty custom path reads from the working directory.
  KorvaneMachineIdentityProto p;
  p.mutable_owner()->set_scope(PrincipalProto::OLVQ_USER);
  p.mutable_owner()->mutable_olvq_user()->set_user_name("cwd");
  Write(p);
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is kept and compared only after the working directory is back, so a mismatch cannot
  // strand later tests in dir_.
  StatusOr<std::string> owner = PathSpec{CustomPath, ""}.Owner();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(OwnerText(owner), "ok: olvquser/cwd");
}

TEST_F(WexilTest, BadPathTypeFailsBeforeAnyFileAccess) {
  // The directory is valid but holds no identity file, so an attempt to open it would give a
  // different error from this path conversion one.
  EXPECT_EQ(OwnerText(PathSpec{3, dir_}.Owner()),
            "error: failed to get proto for Wexil path: failed to convert "
            "PathSpec to proto file path: failed to convert PathSpec to "
            "directory path: bad PathSpec: set customPath or set pathType to "
            "one of {LivePath, StagingPath}");
}

TEST_F(WexilTest, OwnerFromFile) {
  struct Case {
    const char* name;
    std::string file;  // the identity file's bytes
    std::string want;
  };
  KorvaneMachineIdentityProto user;
  user.mutable_owner()->set_scope(PrincipalProto::OLVQ_USER);
  user.mutable_owner()->mutable_olvq_user()->set_user_name("bob");
  KorvaneMachineIdentityProto no_user;
  no_user.mutable_owner()->set_scope(PrincipalProto::OLVQ_USER);
  KorvaneMachineIdentityProto host;
  host.mutable_owner()->set_scope(PrincipalProto::HOST);
  KorvaneMachineIdentityProto no_scope;
  no_scope.mutable_owner();
  // Copied while it has a scope but no user record, then given an empty record, so the two cases
  // differ in just that.
  KorvaneMachineIdentityProto no_name = no_user;
  no_name.mutable_owner()->mutable_olvq_user();  // lacks required user_name
  const Case kCases[] = {
      {"empty file", "", "error: missing owner in machine identity proto"},
      {"user", user.SerializeAsString(), "ok: olvquser/bob"},
      {"no user record", no_user.SerializeAsString(), "ok: olvquser/"},
      {"host scope", host.SerializeAsString(),
       "error: invalid Wexil owner: 13"},
      {"no scope", no_scope.SerializeAsString(),
       "error: invalid Wexil owner: 0"},
      {"no user name", no_name.SerializePartialAsString(),
       "error: failed to get proto for Wexil path: proto: required field "
       "\"owner.olvq_user.user_name\" not set"},
      {"garbage", "\x12\x7f",
       "error: failed to get proto for Wexil path: proto: cannot parse "
       "invalid wire-format data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PutFile(dir_ + "/machine_identity.pb", c.file);
    EXPECT_EQ(OwnerText(Custom().Owner()), c.want);
  }
  // A null message reports the same error as the empty file above, which parses to a message
  // without an owner.
  EXPECT_EQ(OwnerText(Owner(nullptr)),
            "error: missing owner in machine identity proto");
}

TEST_F(WexilTest, MissingFileNamesItsPath) {
  StatusOr<std::string> owner = Custom().Owner();
  ASSERT_FALSE(owner.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // operating system's reason after the colon is left open.
  EXPECT_EQ(
      owner.status().Text().rfind("failed to get proto for Wexil path: open " +
                                      dir_ + "/machine_identity.pb: ",
                                  0),
      0u)
      << owner.status().Text();
}

}  // namespace
}  // namespace qcm::security::prodid::core::wexil
