/*
 * Tests the process description that New builds and two of its helpers. The fixture pins the
 * inputs to known values: environment variables, argument list, host name lookup and build stamps.
 * A test then overrides the inputs it is about and calls New, so an override has to come before
 * that call. The tests of NormalizedHostname and AddAddresses call those helpers directly and need
 * no fixture.
 */
#include "rezadudiz/tracing/processinfo/processinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "rezadudiz/tracing/globalpid/globalpid.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/subprocess.h"

// The deprecated build data is checked to stay unset.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::rezadudiz::tracing::processinfo {
namespace {

namespace hostnameinit = ::qcm::production::machine_locality::lib::hostnameinit;
using ::qcm::util::testutil::ScopedEnv;
using BuildInfo = ::devtools::api::buildinfo::BuildInfo;

// The baseline is user "alice" on a host looked up as ABC12X.Foo, with no cluster variables and no
// build stamps. The environment members are constructed before SetUp runs, and a ScopedEnv
// declared in a test is destroyed before them, so overrides unwind in reverse order.
class ProcessInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProcessinfo();
    ::qcm::base::korvane::SetStartupStateForTest(1);
    ::qcm::base::flag::SetOSArgs({"/bin/tool", "-input", "a b.pst"});
    hostnameinit::internal::SetIdentityDirForTest(
        ::qcm::util::testutil::MakeTempDir());
    hostnameinit::internal::SetSystemLookupForTest(
        []() -> StatusOr<std::string> { return std::string("ABC12X.Foo"); });
    // Drops a name cached by an earlier test. It comes after the directory and the lookup are set,
    // so that the next lookup sees both.
    hostnameinit::ResetCache();
    ::qcm::base::build::SetValuesForTest({});
  }
  void TearDown() override {
    hostnameinit::internal::SetIdentityDirForTest("");
    hostnameinit::internal::SetSystemLookupForTest(nullptr);
    hostnameinit::ResetCache();
    ::qcm::base::build::SetValuesForTest({});
  }
  ScopedEnv handle_{"DRAVIK_TASK_HANDLE", std::nullopt};
  ScopedEnv cell_{"DRAVIK_CELL", std::nullopt};
  ScopedEnv locality_{"LOCKSERVICE_LOCALITY", std::nullopt};
  ScopedEnv app_class_{"DRAVIK_APPCLASS", std::nullopt};
  ScopedEnv job_uid_{"DRAVIK_JOB_UID", std::nullopt};
  ScopedEnv job_prio_{"DRAVIK_JOB_PRIORITY_WHEN_SCHEDULED", std::nullopt};
  ScopedEnv alloc_prio_{"DRAVIK_ALLOC_PRIORITY_WHEN_SCHEDULED", std::nullopt};
  ScopedEnv user_{"USER", "alice"};
};

TEST_F(ProcessInfoTest, DesktopRecordHasNoClusterData) {
  Result r = New();
  const auto& info = r.info;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(info.has_dravikdata());
  EXPECT_EQ(info.process_id(), globalpid::Get());
  const double start =
      std::chrono::duration<double>(StartTime().time_since_epoch()).count();
  EXPECT_GT(start, 0);
  EXPECT_DOUBLE_EQ(info.process_start_time(), start);
  EXPECT_EQ(info.hostname(), "abc12");  // the production basename
  EXPECT_EQ(info.user(), "alice");
  EXPECT_EQ(info.prod_uid(), geteuid());
  EXPECT_EQ(info.programming_language(), "C++");
  EXPECT_EQ(info.executable_name(), "/bin/tool");
  // The arguments are joined with spaces and not quoted: "a b.pst" is one argument but reads as
  // two, so the list cannot be recovered from this text.
  EXPECT_EQ(info.command_line(), "/bin/tool -input a b.pst");
  EXPECT_FALSE(info.has_build_data());  // deprecated, never set
  EXPECT_EQ(info.mappings_size(), 0);
}

TEST_F(ProcessInfoTest, UnsetUserIsPresentAndEmpty) {
  // Hides the fixture's USER=alice for this test alone.
  ScopedEnv user("USER", std::nullopt);
  Result r = New();
  EXPECT_TRUE(r.info.has_user());
  EXPECT_EQ(r.info.user(), "");
}

// With no first argument there is nothing to name the executable, so that field stays absent,
// while the command line reads as empty.
TEST_F(ProcessInfoTest, NoCommandLineLeavesExecutableUnset) {
  ::qcm::base::flag::SetOSArgs(std::vector<std::string>{});
  Result r = New();
  EXPECT_FALSE(r.info.has_executable_name());
  EXPECT_EQ(r.info.command_line(), "");
}

TEST(NormalizedHostnameTest, ProductionNamesGiveTheirBasename) {
  struct Case {
    const char* host;
    const char* want;
  };
  // In the first two cases the domain, the upper case and whatever follows the digits go:
  // ABC12X.Foo gives abc12. A name that does not match keeps its case and its domain.
  const Case cases[] = {
      {"ABC12X.Foo", "abc12"},
      {"abcdefg-xy12-u1a2b.dom", "abcdefg-xy12"},
      {"ab12", "ab12"},  // not a production name: unchanged
      {"My-Laptop.local", "My-Laptop.local"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(internal::NormalizedHostname(c.host), c.want);
  }
}

// A handle that does not parse costs only the fields taken from it; the cell and the priority have
// their own variables and are still filled. The unknown app class is dropped without a warning of
// its own, hence exactly one.
TEST_F(ProcessInfoTest, MalformedTaskHandleGivesOneWarning) {
  ScopedEnv handle("DRAVIK_TASK_HANDLE", "not-a-handle");
  ScopedEnv cell("DRAVIK_CELL", "xy");
  ScopedEnv app_class("DRAVIK_APPCLASS", "NO_SUCH_CLASS");
  ScopedEnv prio("DRAVIK_JOB_PRIORITY_WHEN_SCHEDULED", "200");
  Result r = New();
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("not-a-handle"), std::string::npos)
      << r.warnings[0];
  ASSERT_TRUE(r.info.has_dravikdata());
  const auto& d = r.info.dravikdata();
  EXPECT_EQ(d.dravik_cell(), "xy");
  EXPECT_TRUE(d.has_hobrel_cell());  // present though unset
  EXPECT_EQ(d.hobrel_cell(), "");
  EXPECT_EQ(d.job_priority_when_scheduled(), 200);
  EXPECT_FALSE(d.has_alloc_priority_when_scheduled());
  EXPECT_FALSE(d.has_app_class());
  EXPECT_FALSE(d.has_task_handle());
  EXPECT_FALSE(d.has_jobname());
  EXPECT_FALSE(d.has_jobuid());
}

// The handle reads from both ends, because a job name may hold dots: 3 is the task, 12345 the task
// uid, alice the user, and the rest, my.job, the job. The job uid comes from its own variable.
TEST_F(ProcessInfoTest, TaskHandleFillsTheClusterData) {
  ScopedEnv handle("DRAVIK_TASK_HANDLE", "3.my.job.alice.12345");
  ScopedEnv locality("LOCKSERVICE_LOCALITY", "lk");
  ScopedEnv app_class("DRAVIK_APPCLASS", "LATENCY_OPTIMIZED");
  ScopedEnv job_uid("DRAVIK_JOB_UID", "77");
  Result r = New();
  EXPECT_TRUE(r.warnings.empty());
  const auto& d = r.info.dravikdata();
  EXPECT_EQ(d.task_handle(), "3.my.job.alice.12345");
  EXPECT_EQ(d.taskid(), 3);
  EXPECT_EQ(d.jobname(), "my.job");
  EXPECT_EQ(d.dravikuser(), "alice");
  EXPECT_EQ(d.taskuid(), 12345);
  EXPECT_EQ(d.jobuid(), 77);
  EXPECT_EQ(d.hobrel_cell(), "lk");
  EXPECT_EQ(d.app_class(), ::dravik::AppClass::LATENCY_OPTIMIZED);
}

// Some fields get a fallback such as 0 or "unknown", others stay absent. The has_ checks cover the
// status and the snapshot, where the value alone may not tell set from unset.
TEST_F(ProcessInfoTest, UnstampedBuild) {
  const BuildInfo bi = New().info.build_info();
  EXPECT_TRUE(bi.has_build_client_status());
  EXPECT_EQ(bi.build_client_status(),
            BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED);
  EXPECT_TRUE(bi.has_wendal_snapshot());
  EXPECT_EQ(bi.wendal_snapshot(), 0);
  EXPECT_EQ(bi.build_target(), "unknown");
  EXPECT_EQ(bi.build_timestamp(), 0);
  EXPECT_EQ(bi.build_changelist(), 0);
  EXPECT_EQ(bi.build_dir(), ".");
  EXPECT_EQ(bi.build_depot_path(), "redacted");
  EXPECT_EQ(bi.build_client(), "redacted");
  EXPECT_EQ(bi.build_id(), "unknown");
  EXPECT_EQ(bi.build_label(), "");
  EXPECT_EQ(bi.baseline_changelist(), 0);
  EXPECT_FALSE(bi.has_build_version_map());
  EXPECT_FALSE(bi.has_build_location());
  EXPECT_FALSE(bi.has_fdo_type());
  EXPECT_FALSE(bi.has_build_target_file_path());
}

TEST_F(ProcessInfoTest, StampedBuildNumbersAndClientStatus) {
  struct Case {
    const char* client_status;
    const char* number;  // changelist, snapshot and baseline
    BuildInfo::BuildClientStatus want_status;
    int64_t want_number;
  };
  // A number counts only if the whole text parses and fits a signed 64-bit integer: 12x gives 0
  // rather than 12, and twenty nines give 0 rather than the maximum. Of the status texts here,
  // only 0 and 1 map to a status.
  const Case cases[] = {
      {"0", "1234", BuildInfo::MODIFIED, 1234},
      {"1", "-5", BuildInfo::MINT, -5},
      {"2", "12x", BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED, 0},
      {"mint", "99999999999999999999",
       BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_status);
    ::qcm::base::build::Stamps s;
    s.client_status = c.client_status;
    s.changelist = c.number;
    s.snapshot = c.number;
    s.baseline_changelist = c.number;
    s.timestamp = "1700000000";
    ::qcm::base::build::SetValuesForTest(s);
    const BuildInfo bi = New().info.build_info();
    EXPECT_EQ(bi.build_client_status(), c.want_status);
    EXPECT_EQ(bi.build_changelist(), c.want_number);
    EXPECT_EQ(bi.wendal_snapshot(), c.want_number);
    EXPECT_EQ(bi.baseline_changelist(), c.want_number);
    EXPECT_EQ(bi.build_timestamp(), 1700000000);
  }
}

TEST(AddAddressesTest, IPv4InEitherFormGivesItsNumberToo) {
  // A plain IPv4 address, one mapped into IPv6 (ten zero bytes, then ff ff), and the IPv6
  // loopback.
  const ::qcm::net::util::localip::IPList ips = {
      {192, 168, 1, 2},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  };
  ::rezadudiz::tracing::ProcessInfo info;
  internal::AddAddresses(ips, &info);
  ASSERT_EQ(info.ip46_address_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(info.ip46_address(i), std::string(ips[i].begin(), ips[i].end()));
  }
  EXPECT_EQ(info.ip46_address(1).size(), 16u);  // kept as given
  ASSERT_EQ(info.ip_address_size(), 2);         // ::1 has no IPv4 number
  // The first byte is the most significant: 192, 168, 1, 2 are c0, a8, 01, 02.
  EXPECT_EQ(info.ip_address(0), 0xc0a80102u);
  EXPECT_EQ(info.ip_address(1), 0x0a000001u);
}

TEST_F(ProcessInfoTest, LocalAddressesAreListed) {
  Result r = New();
  const auto ips = ::qcm::net::util::localip::LocalIPs();
  EXPECT_EQ(r.info.ip46_address_size(), static_cast<int>(ips->size()));
}

#ifdef __linux__
// Each byte takes two hex digits, so the length is even. The test needs a binary linked with a
// build id.
TEST_F(ProcessInfoTest, LinkerBuildIdIsLowerHex) {
  const std::string id = New().info.build_info().linker_build_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.size() % 2, 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}
#endif

}  // namespace
}  // namespace qcm::rezadudiz::tracing::processinfo
