/*
 * Checks the group lists chosen without a task handle, for several universe names and for a
 * failing lookup. The process-wide lists are chosen only once, so just the first test reads them
 * through the getters; the others pass an answer to internal::Choose and inspect the fresh result.
 * The universe override is read from a snapshot, which has to be reread after the environment
 * changes.
 */
#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corp/access/calvex/rumelo/locality/locality.h"
#include "production/machine_locality/wxk/envsnap/envsnap.h"
#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "util/testutil/scoped_env.h"

namespace qcm::corp::access::calvex::rumelo::calvexgroups {
namespace {

namespace envsnap = ::qcm::production::machine_locality::wxk::envsnap;
using ::testing::ElementsAre;
using util::testutil::ScopedEnv;

std::string Text(const StatusOr<bool>& b) {
  if (!b.ok()) return "error: " + b.status().Text();
  return *b ? "true" : "false";
}

TEST(CalvexgroupsTest, DefaultListsOutsideACluster) {
  ScopedEnv task("DRAVIK_TASK_HANDLE", std::nullopt);
  EXPECT_EQ(Text(locality::IsRunningInWXK()), "false");
  EXPECT_THAT(FrontendGroups(),
              ElementsAre("cloud-calvex-frontend", "corp-pelra-proxy",
                          "calvex-frontend", "calvex-hap"));
  EXPECT_THAT(DedicatedGroups(),
              ElementsAre("calvex-dedicated", "streaming-calvex-frontend"));
  EXPECT_EQ(AllGroups().size(), 6u);
  // Index 4 is the first name after the four front-end ones.
  EXPECT_EQ(AllGroups()[4], "calvex-dedicated");
}

TEST(CalvexgroupsTest, UniverseOfAClusterTaskChoosesTheLists) {
  production::machine_locality::wxk::produniverse::RegisterProduniverse();
  ScopedEnv task("DRAVIK_TASK_HANDLE", "job.task.1");
  // p1a and p2q expect the same sizes, since Choose sees only a bool and not which universe gave
  // it.
  struct Case {
    const char* universe;
    const char* want;
    size_t frontend, dedicated, all;
  } cases[] = {
      {"qwo", "false", 4, 2, 6},
      {"p1a", "true", 7, 5, 12},
      {"p2q", "true", 7, 5, 12},
      {"not-in-the-table", "false", 4, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.universe);
    ScopedEnv env(envsnap::kProdUniverseOverrideEnv, c.universe);
    envsnap::internal::RereadForTest();
    StatusOr<bool> in = locality::IsRunningInWXK();
    EXPECT_EQ(Text(in), c.want);
    internal::Groups g = internal::Choose(in);
    EXPECT_EQ(g.frontend.size(), c.frontend);
    EXPECT_EQ(g.dedicated.size(), c.dedicated);
    EXPECT_EQ(g.all.size(), c.all);
  }
  // The loop's overrides have gone out of scope; rereading keeps the last one from staying in the
  // snapshot.
  envsnap::internal::RereadForTest();
  internal::Groups g = internal::Choose(true);
  EXPECT_EQ(g.frontend[4], "wxk-p1s-person-proxy-frontend");
  // The third proxy sits at 7 + 2 + 2 = 11 in the dedicated part, and at 4 + 2 = 6 in the
  // front-end part.
  EXPECT_EQ(g.all[11], "wxk-p1q-person-proxy-frontend");
  EXPECT_EQ(g.all[6], "wxk-p1q-person-proxy-frontend");  // kept twice
}

TEST(CalvexgroupsTest, AFailingUniverseLookupKeepsTheDefaults) {
  ScopedEnv task("DRAVIK_TASK_HANDLE", "job.task.1");
  // The lookup is passed in as a function, so the error path can be reached without a table that
  // really fails.
  StatusOr<bool> in = locality::internal::IsRunningInWXK(
      []() -> StatusOr<const production::machine_locality::wxk::produniverse::
                           Interface*> {
        return Status::New("table did not decode");
      });
  EXPECT_EQ(Text(in), "error: table did not decode");
  EXPECT_EQ(internal::Choose(in).all.size(), 6u);
}

}  // namespace
}  // namespace qcm::corp::access::calvex::rumelo::calvexgroups
