/*
 * Pins down how the task's environment variables are read, down to the exact error texts. Tests of
 * ParseTaskHandle pass the handle directly, while the other queries are driven through ScopedEnv
 * objects that must stay in scope until the query has run, because the library reads the
 * environment at each call. Tables of cases carry most of the edge values, and SCOPED_TRACE names
 * the failing row. The last test checks the AppClass enum's names and numbers and uses no
 * environment.
 */
#include "dravik/dravikletlib/dravikletlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "dravik/common/app_class.pb.h"
#include "util/testutil/scoped_env.h"

namespace qcm::dravik::dravikletlib {
namespace {

using util::testutil::ScopedEnv;

// Covers the optional parts at both ends and the greedy job: "0.a.b.c.myjob.alice.7" needs its
// last two elements for user and uid, so the job takes "a.b.c.myjob". The last row holds the
// largest signed 64-bit uid.
TEST(ParseTaskHandleTest, SplitsValidHandles) {
  struct Case {
    const char* handle;
    int64_t index;
    const char* job;
    const char* user;
    int64_t uid;
  };
  const Case kCases[] = {
      {"3.myjob.alice.1234", 3, "myjob", "alice", 1234},
      {"logs.3.myjob.alice.1234", 3, "myjob", "alice", 1234},
      {"3.myjob.alice.1234.5e2f0a", 3, "myjob", "alice", 1234},
      {"0.a.b.c.myjob.alice.7", 0, "a.b.c.myjob", "alice", 7},
      // A digits-only suffix is the uid: the old uid becomes the user and
      // the old user joins the job.
      {"3.myjob.alice.1234.5678", 3, "myjob.alice", "1234", 5678},
      {"3.myjob.alice.9223372036854775807", 3, "myjob", "alice",
       9223372036854775807},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.handle);
    StatusOr<TaskHandleParts> p = ParseTaskHandle(c.handle);
    ASSERT_TRUE(p.ok()) << p.status().Text();
    EXPECT_EQ(p->index, c.index);
    EXPECT_EQ(p->job, c.job);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->uid, c.uid);
  }
}

TEST(ParseTaskHandleTest, RejectsBadHandles) {
  // The tail shared by the mismatch errors. The pattern is spelled out again instead of using
  // kTaskHandlePattern, so a change to the constant makes this test fail.
  const std::string no_match =
      R"(/^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$/)";
  struct Case {
    const char* handle;
    std::string error;
  };
  // The first three rows fail at the pattern: no text, too few elements, an index that is no
  // number. The last two match it and fail in the number parser, the uid by being one above the
  // 64-bit maximum. Their texts differ in the parser name, Atoi for the index and ParseInt for the
  // uid.
  const Case kCases[] = {
      {"", "dravikletlib: \"\" does not match " + no_match},
      {"3.myjob.alice",
       "dravikletlib: \"3.myjob.alice\" does not match " + no_match},
      {"x.myjob.alice.12",
       "dravikletlib: \"x.myjob.alice.12\" does not "
       "match " +
           no_match},
      {"3.myjob.alice.9223372036854775808",
       "dravikletlib: bad UID \"9223372036854775808\": strconv.ParseInt: "
       "parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999.myjob.alice.1",
       "dravikletlib: bad task ID \"99999999999999999999\": strconv.Atoi: "
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.handle);
    StatusOr<TaskHandleParts> p = ParseTaskHandle(c.handle);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().Text(), c.error);
  }
}

TEST(TaskIdentityTest, OutsideATaskEverythingIsEmpty) {
  ScopedEnv handle("DRAVIK_TASK_HANDLE", std::nullopt);
  // A cell is set on purpose: it must not be enough to produce a naming path without a handle.
  ScopedEnv cell("DRAVIK_CELL", "xy");
  EXPECT_FALSE(RunByDraviklet());
  EXPECT_EQ(DravikJob(), "");
  EXPECT_EQ(DravikUser(), "");
  EXPECT_EQ(JobZQV(), "");
  EXPECT_EQ(TaskZQV(), "");
}

// The handle splits into index 17, job "My.Job", user "Alice" and uid 42, with "logs." and ".ab"
// dropped. The job and user queries keep their case; only the paths are lower-cased.
TEST(TaskIdentityTest, NamingPathsAreLowerCased) {
  ScopedEnv handle("DRAVIK_TASK_HANDLE", "logs.17.My.Job.Alice.42.ab");
  ScopedEnv cell("DRAVIK_CELL", "XY");
  ScopedEnv lock("LOCKSERVICE_LOCALITY", "Qz");
  EXPECT_TRUE(RunByDraviklet());
  EXPECT_EQ(DravikJob(), "My.Job");
  EXPECT_EQ(DravikUser(), "Alice");
  EXPECT_EQ(JobZQV(), "/zqv/qz/dravik/xy/zqv/alice/my.job");
  EXPECT_EQ(TaskZQV(), "/zqv/qz/dravik/xy/zqv/alice/my.job/17");
}

// Missing cells are no error. Their slashes stay, so the user and job keep their positions in the
// path.
TEST(TaskIdentityTest, EmptyCellsLeaveEmptyElements) {
  ScopedEnv handle("DRAVIK_TASK_HANDLE", "1.j.u.2");
  ScopedEnv cell("DRAVIK_CELL", std::nullopt);
  ScopedEnv lock("LOCKSERVICE_LOCALITY", std::nullopt);
  EXPECT_EQ(TaskZQV(), "/zqv//dravik//zqv/u/j/1");
}

TEST(TaskHostPortsTest, Table) {
  struct Case {
    std::optional<std::string> env;
    std::map<std::string, int> want;
  };
  // The first two "80" rows swap the order of the same hosts to show that length decides, not
  // position. In "a:1:2" the port text is "1:2", which is no number and so gives 0.
  const Case kCases[] = {
      {std::nullopt, {}},
      {"a:80,bb:80", {{"bb", 80}}},
      {"bb:80,a:80", {{"bb", 80}}},
      {"cc:80,dd:80", {{"dd", 80}}},  // equally long: the later wins
      {"a:http,b:9", {{"a", 0}, {"b", 9}}},
      {"a80,b:9", {{"b", 9}}},
      {"a:1:2", {{"a", 0}}},  // split at the first ":" only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("DRAVIK_TASK_HOSTPORTS", c.env);
    EXPECT_EQ(TaskHostPorts(), c.want);
  }
}

// The comparison is exact: neither another case, a number nor a leading space is accepted as true.
TEST(UtsNsEnabledTest, OnlyExactTrue) {
  const std::pair<std::optional<std::string>, bool> kCases[] = {
      {"true", true},   {"True", false},       {"1", false},
      {" true", false}, {std::nullopt, false},
  };
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("DRAVIK_UTS_NS_ENABLED", value);
    EXPECT_EQ(UtsNsEnabled(), want);
  }
}

// Runs both priority queries over the same rows, since they must agree. The lowest 32-bit value is
// accepted, and 2147483648, one above the highest, is refused instead of wrapping.
TEST(NumericQueriesTest, PrioritiesFit32Bits) {
  struct Case {
    std::optional<std::string> env;
    int32_t want;
    const char* error;  // null when none
  };
  const Case kCases[] = {
      {std::nullopt, 0, "string was empty"},
      {"", 0, "string was empty"},
      {"200", 200, nullptr},
      {"-2147483648", -2147483648, nullptr},
      {"2147483648", 0,
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"12x", 0, "strconv.ParseInt: parsing \"12x\": invalid syntax"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv job("DRAVIK_JOB_PRIORITY_WHEN_SCHEDULED", c.env);
    ScopedEnv alloc("DRAVIK_ALLOC_PRIORITY_WHEN_SCHEDULED", c.env);
    // The list calls both queries here, while job and alloc still hold the row's value.
    for (StatusOr<int32_t> got :
         {JobPriorityWhenScheduled(), AllocPriorityWhenScheduled()}) {
      if (c.error == nullptr) {
        ASSERT_TRUE(got.ok()) << got.status().Text();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.status().Text(), c.error);
      }
    }
  }
}

// Unlike the priorities, an unset uid goes straight to the parser, so the error is its syntax
// error and not "string was empty".
TEST(NumericQueriesTest, JobUIDHasNoEmptyCase) {
  {
    ScopedEnv env("DRAVIK_JOB_UID", std::nullopt);
    EXPECT_EQ(JobUID().status().Text(),
              "strconv.ParseInt: parsing \"\": invalid syntax");
  }
  {
    // 4294967296 is 2 to the power 32, so it would not survive a 32-bit parse.
    ScopedEnv env("DRAVIK_JOB_UID", "4294967296");
    StatusOr<int64_t> uid = JobUID();
    ASSERT_TRUE(uid.ok());
    EXPECT_EQ(*uid, 4294967296);
  }
}

TEST(AppClassSchemaTest, NamesAndValues) {
  using Type = ::dravik::AppClass;
  // The last two names are aliases that share the numbers 0 and 1 with the first two.
  const std::pair<const char*, int> kNames[] = {
      {"LATENCY_TOLERANT_SECONDARY", 0},
      {"LATENCY_TOLERANT_PRIMARY", 1},
      {"LATENCY_SENSITIVE_SECONDARY", 2},
      {"LATENCY_SENSITIVE_CRITICAL", 3},
      {"LATENCY_OPTIMIZED", 4},
      {"BEST_EFFORT", 0},
      {"PRODUCTION_BATCH", 1},
  };
  for (const auto& [name, value] : kNames) {
    SCOPED_TRACE(name);
    // Starting at 4 exposes a parse that reports success without storing a value, for each name
    // but LATENCY_OPTIMIZED itself.
    Type::Type t = Type::LATENCY_OPTIMIZED;
    ASSERT_TRUE(Type::Type_Parse(name, &t));
    EXPECT_EQ(static_cast<int>(t), value);
  }
  // Values name their primary names, never the deprecated aliases.
  EXPECT_EQ(Type::Type_Name(Type::LATENCY_TOLERANT_SECONDARY),
            "LATENCY_TOLERANT_SECONDARY");
  EXPECT_EQ(Type::Type_Name(Type::LATENCY_TOLERANT_PRIMARY),
            "LATENCY_TOLERANT_PRIMARY");
  EXPECT_EQ(Type::Type_Name(Type::LATENCY_OPTIMIZED), "LATENCY_OPTIMIZED");
}

}  // namespace
}  // namespace qcm::dravik::dravikletlib
