/*
 * Checks the flag at two levels: the process-wide registration with its group default, and the
 * declaration alone on a private flag set, where values can be changed without touching the
 * process flag.
 */
#include "net/rpc/calvexutil/calvexutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"
#include "util/testutil/scoped_env.h"

namespace qcm::net::rpc::calvexutil {
namespace {

namespace flag = ::qcm::base::flag;
namespace calvexgroups = ::qcm::corp::access::calvex::rumelo::calvexgroups;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CalvexutilTest, ProcessFlagDefaultsToTheProxyGroups) {
  ::qcm::util::testutil::ScopedEnv task("DRAVIK_TASK_HANDLE", std::nullopt);
  // This has to run before anything in the process registers the flag, since registration cannot
  // be undone and the list would no longer be empty.
  EXPECT_THAT(CalvexRoles(), IsEmpty());
  RegisterCalvexutil();
  RegisterCalvexutil();  // idempotent: a second declaration would stop
  EXPECT_EQ(CalvexRoles(), calvexgroups::AllGroups());
  EXPECT_EQ(CalvexRoles().size(), 6u);
  const flag::Flag* f = flag::CommandLine().Lookup("calvex_roles");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->usage, kCalvexRolesUsage);
  // The default's text is the six groups joined by commas, in the order listed.
  EXPECT_EQ(f->def_value,
            "cloud-calvex-frontend,corp-pelra-proxy,calvex-frontend,"
            "calvex-hap,calvex-dedicated,streaming-calvex-frontend");
}

TEST(CalvexutilTest, ValuesAndListing) {
  flag::FlagSet set("test", flag::ErrorHandling::kContinueOnError);
  flag::StringListValue* v = internal::DeclareCalvexRoles(set, {"x", "y"});
  std::ostringstream out;
  set.SetOutput(&out);
  set.PrintDefaultsFiltered([](const flag::Flag&) { return true; });
  EXPECT_EQ(out.str(),
            "  -calvex_roles=x,y: Comma separated list of roles to accept as "
            "Calvex. Disable by setting to an empty string.\n");
  ASSERT_TRUE(set.Set("calvex_roles", "a,b").ok());
  // Setting the flag replaces the default instead of appending: x and y are gone.
  EXPECT_THAT(v->value(), ElementsAre("a", "b"));
  // The empty string leaves one empty role, which names no proxy.
  ASSERT_TRUE(set.Set("calvex_roles", "").ok());
  EXPECT_THAT(v->value(), ElementsAre(""));
}

}  // namespace
}  // namespace qcm::net::rpc::calvexutil
