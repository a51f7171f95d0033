/*
 * Exercises the connection map on a fake clock, so that changes, deaths and purges fall at exact
 * times, and checks the guards for unused maps, null and foreign entries. Further tests cover the
 * on/off switch, registration and the order of label sources. Those touch process-wide state, so
 * they set the environment in scopes, put the switch back on, or run in a child process.
 */
#include "net/util/netmon/netmon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/testutil/scoped_env.h"

namespace qcm::net::util::netmon {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::qcm::util::testutil::ScopedEnv;
using ::qcm::util::time::clock::FakeClock;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes a client connection whose local port serves as its identity in the checks.
EntryInfo Tcp(int local_port) {
  return {"tcp", local_port, 443, std::nullopt, Mode::kClient};
}

// Reduces a list to its ports, so one ElementsAre checks both which entries are present and their
// order.
std::vector<int> Ports(const EntryList& l) {
  std::vector<int> out;
  for (const auto& e : l) out.push_back(e->info().local_port);
  return out;
}

// A map on a fake clock.
class MapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // googletest can run the suite set-up again when tests are repeated in one process; the flag
    // keeps the log registration to one call.
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"netmon_test"});
      ::qcm::base::log::RegisterLog();
    });
  }
  // Declared before map_, which keeps its address and must be destroyed first. Starting an hour
  // after Time{} lets Time{} serve as a `since` earlier than every change, as Changes compares
  // strictly.
  FakeClock clock_{Time{} + std::chrono::hours(1)};
  Map map_{&clock_};
};

// Counting seconds from `before`: both entries are added at 1, after_add is 2, and the first entry
// is deleted at 3.
TEST_F(MapTest, ChangesListEntriesOnTheirCurrentListOnly) {
  const Time before = clock_.Now();
  clock_.Advance(seconds(1));
  auto a = map_.Add(Tcp(1));
  auto b = map_.Add(Tcp(2));
  clock_.Advance(seconds(1));
  const Time after_add = clock_.Now();

  auto [active, dead] = map_.Changes(before);
  EXPECT_THAT(Ports(active), ElementsAre(1, 2));
  EXPECT_THAT(dead, IsEmpty());
  // Both adds happened at second 1, which is not after second 2.
  EXPECT_THAT(Ports(map_.Changes(after_add).first), IsEmpty());

  clock_.Advance(seconds(1));
  map_.Delete(a);
  map_.Delete(a);  // a second delete changes nothing
  std::tie(active, dead) = map_.Changes(before);
  EXPECT_THAT(Ports(active), ElementsAre(2));
  EXPECT_THAT(Ports(dead), ElementsAre(1));
  // Deletion gave the entry a new change time, second 3, so it now counts as changed since
  // after_add.
  EXPECT_THAT(Ports(map_.Changes(after_add).second), ElementsAre(1));
  EXPECT_THAT(Ports(map_.Active()), ElementsAre(2));
}

// The deaths are at 0 s and 30 s and the purge runs at 130 s, which puts the cut at 10 s: the
// first entry is older and goes, the second stays.
TEST_F(MapTest, PurgeKeepsRecentDeadAndDropsOld) {
  auto old_entry = map_.Add(Tcp(1));
  auto recent = map_.Add(Tcp(2));
  map_.Delete(old_entry);
  clock_.Advance(seconds(30));
  map_.Delete(recent);
  clock_.Advance(seconds(100));
  // Deleted 130 s and 100 s ago.
  map_.Purge(clock_.Now() - kDeadRetention);
  EXPECT_THAT(Ports(map_.Changes(Time{}).second), ElementsAre(2));
  // A purged entry stays dead; deleting it again does nothing.
  map_.Delete(old_entry);
  // The test's own pointer kept the purged entry valid; the delete must not put it back on the
  // dead list.
  EXPECT_THAT(Ports(map_.Changes(Time{}).second), ElementsAre(2));
  EXPECT_THAT(map_.Active(), IsEmpty());
}

TEST_F(MapTest, PurgerRunsEveryMinuteOnTheClock) {
  // A local, so it stops before the fixture's map and clock go away. The entry dies at 0 s and the
  // ticks at 60, 120 and 180 s cut at -60, 0 and 60 s, so only the third cut lies after the death.
  Purger purger(map_, clock_);
  auto e = map_.Add(Tcp(1));
  map_.Delete(e);
  clock_.Advance(seconds(60));  // dead 60 s: kept
  clock_.Advance(seconds(60));  // dead 120 s: not before the cut, kept
  EXPECT_THAT(Ports(map_.Changes(Time{}).second), ElementsAre(1));
  clock_.Advance(seconds(60));  // dead 180 s: gone
  EXPECT_THAT(map_.Changes(Time{}).second, IsEmpty());
}

// Nothing has been added, so the list heads are still unlinked and each call must return before
// walking them.
TEST_F(MapTest, EmptyMapAnswersEmpty) {
  map_.Purge(clock_.Now());
  EXPECT_THAT(map_.Active(), IsEmpty());
  EXPECT_THAT(map_.Changes(Time{}).first, IsEmpty());
  EXPECT_THAT(map_.Changes(Time{}).second, IsEmpty());
}

// The refused entry must stay active in its own map. Deleting null logs nothing, so exactly one
// line is expected.
TEST_F(MapTest, DeleteFromAnotherMapIsLoggedAndIgnored) {
  Map other(&clock_);
  auto e = other.Add(Tcp(7));
  std::vector<std::string> lines;
  {
    LogRecorder rec;
    map_.Delete(e);
    map_.Delete(nullptr);
    lines = rec.Lines();
  }
  EXPECT_THAT(lines,
              ElementsAre("E netmon: delete of entry from a different map"));
  EXPECT_THAT(Ports(other.Active()), ElementsAre(7));
}

TEST_F(MapTest, RemoteLabelWhileMapIsRead) {
  auto e = map_.Add(Tcp(1));
  EXPECT_EQ(RemoteLabel(e.get()), "");
  // The jthread joins when the test body ends, before the fixture's map is destroyed. The label
  // has its own mutex, so setting it does not wait for the reader, and the results do not depend
  // on how the two threads interleave.
  std::jthread reader([this] {
    for (int i = 0; i < 1000; ++i) map_.Active();
  });
  SetRemoteLabel(e.get(), "/zqv/peer");
  EXPECT_EQ(RemoteLabel(e.get()), "/zqv/peer");
  EXPECT_EQ(RemoteLabel(nullptr), "");
  SetRemoteLabel(nullptr, "x");  // nothing to set
}

TEST(ModeTest, Names) {
  EXPECT_EQ(String(Mode::kUnknown), "unknown");
  EXPECT_EQ(String(Mode::kClient), "client");
  EXPECT_EQ(String(Mode::kServer), "server");
  EXPECT_EQ(String(static_cast<Mode>(7)), "Mode(7)");
}

TEST(SwitchTest, OnlyZeroSwitchesTheMonitorOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"0", false},
                                         {"1", true},
                                         {"false", true},
                                         {"", true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("KORVANE_ENABLE_VINDELZ", c.value);
    EXPECT_EQ(internal::EnabledFromEnvironment(), c.on);
  }
  // The switch outlives this test, so it is turned on again below; left off, later adds to the
  // process map would return null.
  internal::SetEnabledForTest(false);
  EXPECT_EQ(ProcessMap().Add(Tcp(1)), nullptr);
  ProcessMap().Delete(nullptr);
  internal::SetEnabledForTest(true);
  auto e = ProcessMap().Add(Tcp(2));
  EXPECT_NE(e, nullptr);
  ProcessMap().Delete(e);
}

// Registration in a child process, where the environment is read afresh.
TEST(SwitchTest, RegistrationStartsPurgeTaskUnlessSwitchedOff) {
  // The threadsafe style starts the test binary anew for the child, so RegisterNetmon's once flag
  // is unused there whatever ran earlier in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    const bool want_on = std::string(value) != "0";
    // The child exits with 0 only if the purge task and Add both agree with the switch: with "0"
    // no task and a null entry, with "1" a task and a real entry.
    EXPECT_EXIT(
        {
          setenv("KORVANE_ENABLE_VINDELZ", value, 1);
          RegisterNetmon();
          const bool added = ProcessMap().Add(Tcp(1)) != nullptr;
          std::exit(internal::PurgeTaskStarted() == want_on && added == want_on
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// All sources are set up first, then nested scopes blank or add one at a time, so each step shows
// which source comes next.
TEST(LocalLabelTest, SourcesInOrderLowerCased) {
  ScopedEnv label("NETMON_LOCAL_LABEL", "Svc/Label");
  ScopedEnv task("DRAVIK_TASK_HANDLE", std::nullopt);
  ScopedEnv zqv("NURLOW_ZQV_NAME", "/Zqv/From/Nurlow");
  EXPECT_EQ(internal::ComputeLocalLabel(), "svc/label");
  {
    ScopedEnv no_label("NETMON_LOCAL_LABEL", "");
    EXPECT_EQ(internal::ComputeLocalLabel(), "/zqv/from/nurlow");
    {
      // NURLOW_ZQV_NAME is still set here, so this shows that the task path outranks it. The first
      // three parts of the handle come back reversed and in lower case: 3.Job.User becomes
      // /user/job/3.
      ScopedEnv in_task("DRAVIK_TASK_HANDLE", "3.Job.User.1234");
      const std::string zqv = ::qcm::dravik::dravikletlib::TaskZQV();
      ASSERT_FALSE(zqv.empty());
      EXPECT_EQ(internal::ComputeLocalLabel(), zqv);
      EXPECT_TRUE(zqv.ends_with("/user/job/3")) << zqv;
    }
    ScopedEnv no_zqv("NURLOW_ZQV_NAME", std::nullopt);
    const std::string got = internal::ComputeLocalLabel();
    // Host and program may be empty, since their helpers return "" on failure; the user part may
    // not, because it falls back to the uid.
    EXPECT_TRUE(std::regex_match(
        got, std::regex("/zqv/[^/]*/process/[^/]+/[^/]*/[0-9]+")))
        << got;
    EXPECT_TRUE(got.ends_with("/" + std::to_string(::getpid())));
    EXPECT_EQ(got, [&] {
      std::string lower = got;
      for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
  }
  // The label is computed once.
  const std::string first = LocalLabel();
  ScopedEnv changed("NETMON_LOCAL_LABEL", "other");
  // ComputeLocalLabel would now give "other"; LocalLabel keeps its first answer.
  EXPECT_EQ(LocalLabel(), first);
}

}  // namespace
}  // namespace qcm::net::util::netmon
