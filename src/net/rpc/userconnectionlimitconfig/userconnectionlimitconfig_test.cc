/*
 * Covers the path from flag text to the limit a user gets: parsing and printing, refused items,
 * the merge of overrides with its warnings, and the flag declared for the whole process. Most
 * tests build their own LimitMapValue and LimitConfig, so they share no state; the last one uses
 * the process-wide flag and config and leaves them changed.
 */
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::rpc::userconnectionlimitconfig {
namespace {

TEST(LimitMapValue, ParsesAndPrintsSorted) {
  // Printing goes through the sorted map and plain numbers, so the input order and the plus sign
  // of "+7" are lost.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"alice:3,-:10", "-:10,alice:3"},  // "-" sorts before letters
      {"bob:-1,alice:+7", "alice:7,bob:-1"},
      {"a b:2147483647", "a b:2147483647"},  // blanks are not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    LimitMapValue v;
    ASSERT_TRUE(v.Set(c.in).ok());
    EXPECT_EQ(v.String(), c.want);
  }
}

TEST(LimitMapValue, BadItemsAreRefusedByName) {
  // Parsing stops at the first bad item: ",," is refused for the empty text before its first
  // comma.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"alice:3,alice:4", "duplicate user \"alice\""},
      {"alice", "invalid format for \"alice\", expected \"user:limit\""},
      {"a:b:c", "invalid format for \"a:b:c\", expected \"user:limit\""},
      {",,", "invalid format for \"\", expected \"user:limit\""},
      {"a:1,", "invalid format for \"\", expected \"user:limit\""},
      {":5", "empty user for \":5\", expected \"user:limit\""},
      {"a:x",
       "invalid limit \"x\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"a:2147483648",
       "invalid limit \"2147483648\": strconv.ParseInt: parsing "
       "\"2147483648\": value out of range"},
      {"a: 1",
       "invalid limit \" 1\": strconv.ParseInt: parsing \" 1\": invalid "
       "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    LimitMapValue v;
    // Begins with a known value, so a refused text that had stored some of its items would show in
    // the last check.
    ASSERT_TRUE(v.Set("keep:1").ok());
    Status s = v.Set(c.in);
    EXPECT_EQ(s.ok() ? "" : s.Text(), c.error);
    EXPECT_EQ(v.String(), "keep:1");  // a failed Set keeps the old value
  }
}

// The recorder is a member, so it exists before the test body runs and catches the warnings logged
// there.
class LimitConfigTest : public ::testing::Test {
 protected:
  std::vector<std::string> Warnings() const {
    return log_.Texts(::qcm::base::logsink::Severity::kWarning);
  }
  ::qcm::testing::logrecorder::LogRecorder log_;
};

TEST_F(LimitConfigTest, DefaultFromDashAndOverridesOnlyLower) {
  LimitMapValue flag;
  ASSERT_TRUE(flag.Set("alice:3,-:10,carol:-1").ok());
  LimitConfig config(&flag);
  // The flag's text is set, but only InitConfig reads it; until then the table is empty and the
  // default is -1.
  EXPECT_EQ(config.Limit("alice"), -1);  // nothing published yet
  config.SetOverrides({{"alice", 5},     // above 3: ignored
                       {"bob", 2},       // below the default 10: taken
                       {"carol", 50},    // flag says no limit: taken
                       {"dave", 10},     // equal to the default: ignored
                       {"-", 1},         // never
                       {"erin", -4}});   // never
  config.InitConfig();
  EXPECT_EQ(config.DefaultLimit(), 10);
  // dave and erin have no entry because their overrides were skipped; a lookup for either falls
  // back to 10.
  EXPECT_EQ(FormatLimitMap(*config.UserLimits()),
            "-:10,alice:3,bob:2,carol:50");
  EXPECT_EQ(config.Limit("alice"), 3);
  EXPECT_EQ(config.Limit("zed"), 10);
  // Overrides are walked in map order, so the warnings come for "-", alice, dave and erin; bob and
  // carol are accepted without one.
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                "Override for \"-\" is not allowed.",
                "Ignored override limit(alice:5): the override limits can "
                "only lower the limit.",
                "Ignored override limit(dave:10): the override limits can "
                "only lower the limit.",
                "Override for limit(-4) < 0 is not allowed.",
            }));
}

TEST_F(LimitConfigTest, NoDefaultTakesAnyOverride) {
  LimitMapValue flag;
  LimitConfig config(&flag);
  // With no flag entries the ceiling is -1, so 7 is taken, while bob, named nowhere, stays without
  // a limit.
  config.SetOverrides({{"alice", 7}});
  config.InitConfig();
  EXPECT_EQ(config.DefaultLimit(), -1);
  EXPECT_EQ(config.Limit("alice"), 7);
  EXPECT_EQ(config.Limit("bob"), -1);
  EXPECT_TRUE(Warnings().empty());
}

TEST(Flag, DeclaredOnTheProcessSet) {
  RegisterUserconnectionlimitconfig();
  // The second call must do nothing, since the flag and its start-up function are to be registered
  // once.
  RegisterUserconnectionlimitconfig();
  ::qcm::base::flag::Flag* f =
      ::qcm::base::flag::Lookup("rpc_connection_limit_per_user");
  ASSERT_NE(f, nullptr);
  // Holds only while nothing earlier in the process has set this flag.
  EXPECT_EQ(f->value->String(), "");
  ASSERT_TRUE(
      ::qcm::base::flag::Set("rpc_connection_limit_per_user", "-:4").ok());
  EXPECT_FALSE(
      ::qcm::base::flag::Set("rpc_connection_limit_per_user", "x").ok());
  // "x" has no colon and was refused, so the earlier text remains.
  EXPECT_EQ(f->value->String(), "-:4");
  // Run by hand to publish the new text; "anyone" has no entry and gets the "-" limit of 4.
  Limits().InitConfig();
  EXPECT_EQ(Limits().Limit("anyone"), 4);
}

}  // namespace
}  // namespace qcm::net::rpc::userconnectionlimitconfig
