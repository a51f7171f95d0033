/*
 * Checks how a process decides whether it has a Brascot agent, which socket path it then uses,
 * which paths count as the agent's, and what monitor address it takes from the task's named ports.
 * The decision is process-wide state that sticks once made, so the fixture resets it around its
 * tests, and the case tables that call Enabled reset it again per case. A test therefore resets,
 * sets up environment, flag or hooks, and only then asks; what it sets after the first question no
 * longer counts.
 */
#include "tech/env/client/envaddr/envaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/scoped_env.h"

namespace qcm::tech::env::client::envaddr {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::qcm::util::testutil::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both the fixture and the death test call this, in whichever order they run, and the
// registrations must happen once per process.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::SetOSArgs({"envaddr_test"});
    base::log::RegisterLog();
    RegisterEnvaddr();
  });
}

// Each test starts undecided, after Init, with no agent variable set, the
// flag at its default and every log entry captured.
class EnvaddrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }
  // The flag keeps its value between tests, and one test sets it to false, so it is put back to
  // true here. Recording starts last, which keeps log lines from these steps out of Lines().
  void SetUp() override {
    internal::ResetForTest();
    base::korvane::SetStartupStateForTest(1);
    ASSERT_TRUE(base::flag::CommandLine().Set("brascot_enabled", "true").ok());
    rec_.emplace();
  }
  void TearDown() override {
    rec_.reset();
    internal::ResetForTest();
    base::korvane::SetStartupStateForTest(0);
  }

  // These are built before SetUp and destroyed after TearDown, so a ScopedEnv local to a test
  // nests inside them.
  ScopedEnv opt_out_{"BRASCOT_OPT_OUT", std::nullopt};
  ScopedEnv socket_{"BRASCOT_BOOTSTRAP_SOCKET_PATH", std::nullopt};
  std::optional<LogRecorder> rec_;
};

// The variable is judged as text: "false" is neither empty nor "0", so it opts out just as "1"
// does. The socket path is set in each case, which leaves the opt-out as the only reason for a
// disabled result.
TEST_F(EnvaddrTest, OptOutVariableOnlyCountsWhenNeitherEmptyNorZero) {
  struct Case {
    std::optional<std::string> opt_out;
    bool enabled;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, true, {}},
      {"0", true, {}},
      {"", true, {}},
      {"1", false, {"I Brascot disabled: BRASCOT_OPT_OUT=\"1\""}},
      {"false", false, {"I Brascot disabled: BRASCOT_OPT_OUT=\"false\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt_out.value_or("<unset>"));
    // Without the reset the first case's answer would stand for the rest, and without Clear the
    // lines of earlier cases would be counted again.
    internal::ResetForTest();
    rec_->Clear();
    ScopedEnv opt_out("BRASCOT_OPT_OUT", c.opt_out);
    ScopedEnv socket("BRASCOT_BOOTSTRAP_SOCKET_PATH", "/tmp/agent/sock");
    EXPECT_EQ(Enabled(), c.enabled);
    EXPECT_EQ(Get(), c.enabled ? "/tmp/agent/sock" : "");
    EXPECT_EQ(rec_->Lines(), c.lines);
  }
}

// Several questions are asked, yet exactly one line is expected, because the reason is logged when
// the decision is made and not per call.
TEST_F(EnvaddrTest, DisabledFlagWinsOverSocketPathAndLogsOnce) {
  ScopedEnv socket("BRASCOT_BOOTSTRAP_SOCKET_PATH", "/tmp/agent/sock");
  ASSERT_TRUE(base::flag::CommandLine().Set("brascot_enabled", "false").ok());
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Get(), "");
  EXPECT_FALSE(IsBrascotAddress("/tmp/agent/sock"));
  EXPECT_THAT(rec_->Lines(),
              ElementsAre("I Brascot disabled: --brascot_enabled=false"));
}

TEST_F(EnvaddrTest, NothingSetMeansNoAgentAndNoLogLine) {
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Get(), "");
  // Get() is empty here and so is the first path, so plain string equality would wrongly report a
  // match.
  for (const char* p : {"", "/", "/tmp/agent/sock", "."}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(IsBrascotAddress(p));
  }
  EXPECT_THAT(rec_->Lines(), IsEmpty());
}

TEST_F(EnvaddrTest, DecisionIsNeverRevisited) {
  EXPECT_FALSE(Enabled());
  // Set after the first answer, so it must have no effect.
  ScopedEnv socket("BRASCOT_BOOTSTRAP_SOCKET_PATH", "/tmp/agent/sock");
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Get(), "");
}

// A path matches if it is the agent path itself or sits directly in that path or in the path plus
// ".d". "/tmp/agent/sock/x/y" fails because its directory is "/tmp/agent/sock/x", one level too
// deep.
TEST_F(EnvaddrTest, IsBrascotAddressMatchesPathDirectoryAndDotD) {
  struct Case {
    const char* agent;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/tmp/agent/sock", "/tmp/agent/sock", true},
      {"/tmp/agent/sock", "/tmp/agent/sock/x", true},
      {"/tmp/agent/sock", "/tmp/agent/sock.d/x", true},
      {"/tmp/agent/sock", "/tmp/agent/sock/", true},
      {"/tmp/agent/sock", "/tmp/agent/other", false},
      {"/tmp/agent/sock", "/tmp/agent/sock/x/y", false},
      {"/tmp/agent/sock", "/tmp/agent/sockd/x", false},
      {"/tmp/agent/sock", "", false},
      // An uncleaned agent path: only the cleaned forms match.
      {"/tmp/agent//sock/", "/tmp/agent//sock/", true},
      {"/tmp/agent//sock/", "/tmp/agent/sock", false},
      {"/tmp/agent//sock/", "/tmp/agent/sock/x", true},
      {"/tmp/agent//sock/", "/tmp/agent/sock.d/x", true},
      {"/tmp/agent//sock/", "/tmp/agent/./sock/../sock/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " ? " + c.path);
    internal::ResetForTest();
    ScopedEnv socket("BRASCOT_BOOTSTRAP_SOCKET_PATH", c.agent);
    EXPECT_TRUE(Enabled());
    EXPECT_EQ(IsBrascotAddress(c.path), c.want);
  }
}

TEST_F(EnvaddrTest, SocketPathHookComesBeforeTheVariable) {
  ScopedEnv socket("BRASCOT_BOOTSTRAP_SOCKET_PATH", "/tmp/from/env");
  SetSocketPathHook([] { return std::string("/tmp/from/hook"); });
  EXPECT_EQ(Get(), "/tmp/from/hook");

  // The first Get has settled the path, so the second hook would go unasked without this reset.
  internal::ResetForTest();
  SetSocketPathHook([] { return std::string(); });  // empty: the variable
  EXPECT_EQ(Get(), "/tmp/from/env");
}

TEST_F(EnvaddrTest, LaunchedAgentDeliversPathLater) {
  auto delivery = std::make_shared<Channel<std::string>>();
  int launches = 0;
  SetLaunchHook([&] {
    ++launches;
    return delivery;
  });
  // Enabled answers at once, before the agent has delivered anything.
  EXPECT_TRUE(Enabled());
  // The thread holds its own reference to the channel, and the jthread joins when the test ends.
  // Get has to wait for the delivery if it runs before Send.
  std::jthread agent([delivery] { delivery->Send("/tmp/launched/sock"); });
  EXPECT_EQ(Get(), "/tmp/launched/sock");
  EXPECT_TRUE(IsBrascotAddress("/tmp/launched/sock/conn"));
  EXPECT_EQ(launches, 1);
}

TEST_F(EnvaddrTest, LaunchedAgentThatClosesWithoutPathDoesNotHangGet) {
  auto delivery = std::make_shared<Channel<std::string>>();
  SetLaunchHook([&] { return delivery; });
  EXPECT_TRUE(Enabled());
  // Closing without a Send must wake Get with an empty path, even though Enabled has already
  // answered true.
  delivery->Close();
  EXPECT_EQ(Get(), "");
  EXPECT_FALSE(IsBrascotAddress("/tmp/x"));
}

TEST_F(EnvaddrTest, MonitorURLFromNamedTaskPort) {
  struct Case {
    std::optional<std::string> ports;
    std::string want;
  };
  const Case cases[] = {
      {"brascotmon-1:9000,web:80", "brascotmon-1:9000"},
      {"web:80,brascotmon:9001", "brascotmon:9001"},
      {"web:80,mon-brascotmon:9001", ""},
      {std::nullopt, ""},
  };
  // No reset is needed between cases: the differing answers show that the variable is read on each
  // call. The name must begin the entry, so "mon-brascotmon" does not match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports.value_or("<unset>"));
    ScopedEnv ports("DRAVIK_TASK_HOSTPORTS", c.ports);
    EXPECT_EQ(BrascotMonitorURL(), c.want);
  }
}

// With the process's own sinks, so the FATAL line reaches standard error.
TEST(EnvaddrDeathTest, AskingBeforeInitIsFatal) {
  // In this style the child process runs the binary again for this test alone, so the fixture's
  // suite setup does not run there and the test must register for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegisterOnce();
  internal::ResetForTest();
  base::korvane::SetStartupStateForTest(0);
  EXPECT_DEATH(Enabled(), "Cannot locate the brascot before korvane.Init");
}

}  // namespace
}  // namespace qcm::tech::env::client::envaddr
