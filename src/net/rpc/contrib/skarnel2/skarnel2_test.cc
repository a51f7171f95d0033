// Registration and start-up: the environment switch, the flags, the
// switches and the operator's rules.
#include "net/rpc/contrib/skarnel2/skarnel2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "net/rpc/contrib/skarnel2/internal.h"
#include "net/rpc/contrib/skarnel2/testenv.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/returns_within.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/subprocess.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace st = ::qcm::util::task::status;
using ::qcm::base::logsink::Severity;
using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StartupTest = Skarnel2Test;

// The unnamed stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the path is returned. Using a name again truncates the earlier file.
std::string WriteFile(const std::string& name, const std::string& content) {
  std::string path = ::qcm::util::testutil::TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Keeps the order of the derived list, so tests can check both which rules of one side were loaded
// and which comes first.
std::vector<std::string> Descriptions(RuleType side) {
  std::vector<std::string> out;
  for (const auto& r : *internal::DeriveRulesList(side)) {
    out.push_back(r->description);
  }
  return out;
}

TEST_F(StartupTest, NothingSetFreezesTheSubsystemOff) {
  // The recorder has to exist before start-up runs, since the check below is that a start with
  // default flags logs nothing.
  LogRecorder rec;
  internal::KorvaneInit();
  EXPECT_THAT(rec.Lines(), IsEmpty());
  EXPECT_FALSE(SubsystemEnabled().on());
  EXPECT_FALSE(FakeResponsesEnabled().on());
  // Turning the flag on later changes nothing.
  SetFlag("enable_skarnel2_subsystem", "true");
  SetFlag("enable_skarnel2_fake_responses", "true");
  // Start-up found the flags off and fixed both switches there, so the new flag values have no
  // effect. The next test shows the opposite case, where a switch that starts on keeps reading its
  // flag.
  EXPECT_FALSE(SubsystemEnabled().on());
  EXPECT_FALSE(FakeResponsesEnabled().on());
  StatusOr<int64_t> id = InsertRule(ValidRule(kClientSide));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(st::CanonicalCode(id.status()), 7);
  EXPECT_EQ(st::AsStatusRep(id.status())->msg(),
            "Skarnel2 subsystem is disabled");
  // Checked before anything else: a bad location gets the same error.
  StatusOr<std::vector<int64_t>> bad = internal::AddRules({}, 9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(st::CanonicalCode(bad.status()), 7);
}

TEST_F(StartupTest, EnableSkarnelTurnsBothFlagsOnAndSwitchesFollowThem) {
  SetFlag("enable_skarnel", "true");
  // Sets one of the two flags to false explicitly, to show that the shortcut flag wins over it.
  SetFlag("enable_skarnel2_subsystem", "false");
  internal::KorvaneInit();
  // Start-up writes the shortcut through to the flags themselves, so their own text reads "true"
  // as well as the switches being on.
  EXPECT_EQ(FlagValue("enable_skarnel2_subsystem"), "true");
  EXPECT_EQ(FlagValue("enable_skarnel2_fake_responses"), "true");
  EXPECT_TRUE(SubsystemEnabled().on());
  EXPECT_TRUE(FakeResponsesEnabled().on());
  // A switch on at start-up keeps following its flag.
  SetFlag("enable_skarnel2_fake_responses", "false");
  EXPECT_FALSE(FakeResponsesEnabled().on());
  SetFlag("enable_skarnel2_fake_responses", "true");
  EXPECT_TRUE(FakeResponsesEnabled().on());
}

TEST_F(StartupTest, FileRuleComesBeforeTheFlagRuleOfItsSide) {
  SetFlag("enable_skarnel2_subsystem", "true");
  SetFlag("initial_skarnel2_rules",
          "type: SERVER_SIDE description: \"flag\" "
          "actions { type: RETURN_RPC_ERROR fake_error_status: 5 }");
  // The file flag is set after the rule flag, yet the file's rule is expected first, so the order
  // in which flags are set does not decide the order of rules.
  SetFlag("initial_skarnel2_rulefile_path",
          WriteFile("skarnel2_file_rule",
                    "type: SERVER_SIDE\ndescription: \"file\"\n"));
  LogRecorder rec;
  internal::KorvaneInit();
  EXPECT_THAT(rec.Lines(), IsEmpty());
  EXPECT_EQ(Descriptions(kServerSide),
            (std::vector<std::string>{"file", "flag"}));
  const Rule& flag_rule = *(*internal::DeriveRulesList(kServerSide))[1];
  // Stops the test here if the action is missing, because the next line indexes the first element.
  ASSERT_EQ(flag_rule.actions.size(), 1u);
  // The bare number in fake_error_status must become a status in the "RPC" space.
  EXPECT_EQ(st::SpaceName(flag_rule.actions[0].fake_error_response), "RPC");
}

TEST_F(StartupTest, BadRulesAreLoggedAndSkipped) {
  // Nothing creates this path. It is kept in a variable because the expected error repeats it
  // twice.
  const std::string missing =
      ::qcm::util::testutil::TestTempDir() + "/skarnel2_no_such_file";
  struct Case {
    const char* name;
    std::string rule_flag;
    std::string file;  // a path
    // Whole recorded lines, each starting with a severity letter such as "E " before the text. An
    // empty list means that the case must log nothing.
    std::vector<std::string> logged;
  };
  // The positions in the parse errors lie just past the rejected word. "type: SERVER_SIDE
  // nonsense" has 26 characters, so the error is at 1:27; "SIDEWAYS" is followed by a newline, so
  // its error is at 2:1. The WriteFile call runs while this table is built, so the bad file exists
  // before the loop starts.
  const Case cases[] = {
      {"flag rule that does not parse",
       "type: SERVER_SIDE nonsense",
       "",
       {"E Failed to parse the rule : type: SERVER_SIDE nonsense , error : "
        "Invalid proto: line 1:27: Message type \"skarnel2.Rule\" has no "
        "field named \"nonsense\"."}},
      {"flag rule that does not convert",
       "actions { type: 9 }",
       "",
       {"E Failed to convert rule proto to rule"}},
      {"invalid rule: dropped without a line",
       "rpc_method_regexp: \"(\"",
       "",
       {}},
      {"unreadable file",
       "description: \"flag\"",
       missing,
       {"E Failed to read the path : " + missing + " , error : open " +
        missing + ": no such file or directory"}},
      {"file rule that does not parse",
       "",
       WriteFile("skarnel2_bad_rule", "type: SIDEWAYS\n"),
       {"E Failed to parse the rule : type: SIDEWAYS\n , error : Invalid "
        "proto: line 2:1: Unknown enumeration value of \"SIDEWAYS\" for "
        "field \"type\"."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets state once per test, not per case. Without this call, flags and rules
    // from the previous case would still be in place, and the flags below must be set after it.
    internal::ResetForTest();
    SetFlag("enable_skarnel2_subsystem", "true");
    SetFlag("initial_skarnel2_rules", c.rule_flag);
    SetFlag("initial_skarnel2_rulefile_path", c.file);
    // A new recorder for each case keeps the lines of earlier cases out of the comparison.
    LogRecorder rec;
    internal::KorvaneInit();
    // Compares the full list, so an extra line fails the case just as a missing one does.
    EXPECT_EQ(rec.Lines(), c.logged);
    EXPECT_TRUE(SubsystemEnabled().on()) << "start-up goes on";
  }
}

TEST_F(StartupTest, UnreadableFileLeavesTheFlagRuleLoaded) {
  SetFlag("enable_skarnel2_subsystem", "true");
  SetFlag("initial_skarnel2_rules", "description: \"flag\"");
  // A directory can be opened but not read as a file, so the expected error says "read", where the
  // missing file in the test above gives "open".
  SetFlag("initial_skarnel2_rulefile_path", "/");
  LogRecorder rec;
  internal::KorvaneInit();
  EXPECT_THAT(rec.Texts(Severity::kError),
              ElementsAre("Failed to read the path : / , error : read /: is a "
                          "directory"));
  // The rule text names no type, and the rule is found on the client side.
  EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"flag"}));
}

// What may lie at the rule file's path: links to a rule file are read; a
// FIFO, a device, a directory or a file past the cap are refused with their
// error, and the start goes on without waiting on them.
TEST_F(StartupTest, RuleFileOfAnotherKindIsRefusedWithoutWaiting) {
  // The links, the FIFO and the files share one new directory, so the fixed names below cannot
  // clash with files of other tests.
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  const std::string rule = dir + "/rule";
  std::ofstream(rule) << "description: \"file\"";
  // The set-up calls are asserted, so a file system that refuses one of them ends the test here
  // instead of giving a misleading failure in the loop.
  ASSERT_EQ(::link(rule.c_str(), (dir + "/hard").c_str()), 0);
  ASSERT_EQ(::symlink(rule.c_str(), (dir + "/soft").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Reading this device never reaches an end, so a reader that followed the link and read on would
  // not finish. The soft link above shows that links as such are accepted.
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  // One byte over the cap is the smallest file that has to be refused. The content is a single
  // text-format comment, so its size is the only thing wrong with it. The expected error below
  // spells the cap out as 1048576 instead of using the constant.
  std::ofstream(dir + "/big")
      << std::string(internal::kMaxRuleFileBytes + 1, '#');
  const std::string kFailed = "Failed to read the path : ";
  struct Case {
    std::string name;
    std::string error;  // empty: the rule is loaded
  } cases[] = {
      {"hard", ""},
      {"soft", ""},
      {"fifo", kFailed + dir + "/fifo , error : read " + dir +
                   "/fifo: not a regular file"},
      {"zero", kFailed + dir + "/zero , error : read " + dir +
                   "/zero: not a regular file"},
      {".", kFailed + dir + "/. , error : read " + dir + "/.: is a directory"},
      {"big", kFailed + dir + "/big , error : read " + dir +
                  "/big: file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTest();
    SetFlag("enable_skarnel2_subsystem", "true");
    // The name "." makes the path end in "/.", which is the temporary directory itself.
    SetFlag("initial_skarnel2_rulefile_path", dir + "/" + c.name);
    LogRecorder rec;
    // Opening a FIFO for reading normally blocks until a writer appears, so start-up runs under a
    // limit of 20 seconds. The last callback opens both ends of the FIFO, which would release an
    // open stuck on it.
    EXPECT_TRUE(::qcm::util::testutil::ReturnsWithin(
        std::chrono::seconds(20), [] { internal::KorvaneInit(); },
        [&] { ::qcm::util::testutil::OpenBothEnds(dir + "/fifo"); }));
    if (c.error.empty()) {
      EXPECT_THAT(rec.Lines(), IsEmpty());
      EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"file"}));
    } else {
      EXPECT_THAT(rec.Texts(Severity::kError), ElementsAre(c.error));
      // A refused file must leave no rule behind, not even a part of one.
      EXPECT_THAT(Descriptions(kClientSide), IsEmpty());
    }
  }
}

TEST_F(StartupTest, DeprecatedPathFlag) {
  const std::string old_file =
      WriteFile("skarnel2_old", "description: \"old\"");
  const std::string new_file =
      WriteFile("skarnel2_new", "description: \"new\"");
  {
    SetFlag("enable_skarnel2_subsystem", "true");
    SetFlag("initial_skarnel2_rules_path", old_file);
    LogRecorder rec;
    internal::KorvaneInit();
    EXPECT_THAT(rec.Lines(), IsEmpty());
    // The old flag's value is copied into the new flag, so reading the new flag after start-up
    // shows the path in use.
    EXPECT_EQ(FlagValue("initial_skarnel2_rulefile_path"), old_file);
    EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"old"}));
  }
  // Clears the copied path and the loaded rule, so the second half starts with neither flag set.
  internal::ResetForTest();
  {
    SetFlag("enable_skarnel2_subsystem", "true");
    SetFlag("initial_skarnel2_rules_path", old_file);
    SetFlag("initial_skarnel2_rulefile_path", new_file);
    LogRecorder rec;
    internal::KorvaneInit();
    // The conflict is a warning and not an error: start-up ignores the old path and still loads
    // the rule from the new one.
    EXPECT_THAT(rec.Lines(),
                ElementsAre("W both --initial_skarnel2_rules_path and "
                            "--initial_skarnel2_rulefile_path are set, "
                            "ignoring deprecated flag "
                            "(--initial_skarnel2_rules_path)"));
    EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"new"}));
  }
}

TEST_F(StartupTest, RulesAreReadButNotAddedWhileTheSubsystemIsOff) {
  // This rule is broken on purpose. With the subsystem left at its default of off, the error it
  // causes is the proof that the rule text is still parsed.
  SetFlag("initial_skarnel2_rules", "description: \"flag\" nonsense");
  SetFlag("initial_skarnel2_rulefile_path",
          WriteFile("skarnel2_off", "description: \"file\""));
  LogRecorder rec;
  internal::KorvaneInit();
  // Exactly one error is expected, from the flag rule. The file holds a valid rule, so the empty
  // list below shows that valid rules are held back too.
  EXPECT_EQ(rec.Texts(Severity::kError).size(), 1u);
  EXPECT_TRUE(Descriptions(kClientSide).empty());
}

TEST_F(StartupTest, FlagsAreDeclaredWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* def;
    const char* usage;
  };
  // The default of enable_skarnel depends on the environment at registration. It is "false" here
  // because the suite set-up unsets ENABLE_SKARNEL before registering.
  const Case cases[] = {
      {"enable_skarnel2_subsystem", "false",
       "Enable the Skarnel2 subsystem, see "
       "https://docs.quilvex.com/pellin/skarnel2"},
      {"enable_skarnel2_fake_responses", "false",
       "Enable Skarnel2 fake responses"},
      {"initial_skarnel2_rules", "",
       "Enable Skarnel2 initialization with injected rule."},
      {"initial_skarnel2_rules_path", "",
       "DEPRECATED: use --initial_skarnel2_rulefile_path instead. Path for "
       "Skarnel2 initialization with injected rule."},
      {"initial_skarnel2_rulefile_path", "",
       "Path for Skarnel2 initialization with injected rule."},
      {"enable_skarnel", "false",
       "Enable the Skarnel2 subsystem and fake responses. It's a shortcut to "
       "--enable_skarnel2_subsystem and --enable_skarnel2_fake_responses."},
      {"enable_skarnel2_server_side_injection", "true",
       "Enable Skarnel2 server-side injection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::qcm::base::flag::Flag* f =
        ::qcm::base::flag::CommandLine().Lookup(c.name);
    // A null flag would be dereferenced below, so a missing flag ends the whole test and later
    // entries are not checked.
    ASSERT_NE(f, nullptr);
    // Compares the declared default and not the current value, so flags set by other tests have no
    // influence.
    EXPECT_EQ(f->def_value, c.def);
    EXPECT_EQ(f->usage, c.usage);
  }
}

// ENABLE_SKARNEL is read once, at registration, in a fresh process.
TEST(EnableSkarnelDeathTest, BadValueEndsRegistration) {
  // The threadsafe style starts the test binary again for the child instead of only forking. These
  // tests also avoid the fixture, whose suite set-up would register everything before the variable
  // is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty value counts as set and is rejected like any other bad text; it is not treated as
  // unset.
  for (const char* value : {"", "yes"}) {
    SCOPED_TRACE(value);
    ::qcm::util::testutil::ScopedEnv env("ENABLE_SKARNEL", value);
    // The expected text is a regular expression, hence the escaped parentheses and final dot. For
    // "yes" it requires both the line announcing the variable and the parse error quoting "yes".
    EXPECT_DEATH(
        RegisterForTest(),
        "environment Variable being set: ENABLE_SKARNEL=" + std::string(value) +
            ".*init\\(\\): error strconv.ParseBool: parsing \"" + value +
            "\": invalid syntax while getting the value of the "
            "environment variable `ENABLE_SKARNEL`\\.");
  }
}

TEST(EnableSkarnelDeathTest, ValueSetsTheDefaultOfEnableSkarnel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    const char* want;   // what stderr shows
  };
  // The announced value is in lower case: "T" is shown as "t" and "fAlSe" as "false". The
  // mixed-case value is accepted only because of that folding. The unset case is anchored at both
  // ends, so nothing but the default may be printed.
  const Case cases[] = {
      {nullptr, "^default=false\n$"},
      {"T", "environment Variable being set: ENABLE_SKARNEL=t\n.*default=true"},
      {"TRUE",
       "environment Variable being set: ENABLE_SKARNEL=true\n.*default=true"},
      {"fAlSe",
       "environment Variable being set: ENABLE_SKARNEL=false\n.*default="
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ::qcm::util::testutil::ScopedEnv env(
        "ENABLE_SKARNEL", c.value == nullptr
                              ? std::nullopt
                              : std::optional<std::string>(c.value));
    // The child prints to stderr because that is the stream the matcher reads. It must exit by
    // itself with code 0, since a statement that simply returns fails this kind of check.
    EXPECT_EXIT(
        {
          RegisterForTest();
          std::cerr << "default="
                    << ::qcm::base::flag::CommandLine()
                           .Lookup("enable_skarnel")
                           ->def_value
                    << "\n";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.want);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2
