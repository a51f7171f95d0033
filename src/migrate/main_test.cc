// The tool's command line, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "util/testutil/subprocess.h"

namespace qcm::migrate {
namespace {

using ::testing::HasSubstr;
using util::testutil::Run;
using util::testutil::RunResult;

const std::string kTool = TOOL_PATH;

RunResult Tool(std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), kTool);
  env.emplace("TMPDIR", "/var/tmp//qcm/");
  env.emplace("KORVANE_STATUS_DIR", "");
  return Run(args, env);
}

const std::string kUsage =
    "Usage of " + kTool + ":\n" +
    "  -api-credential=\"\": A JSON file containing a private key credential "
    "for a service "
    "account that is delegated domain-wide access\n"
    "  -dryrun=false: Skip all Quilvex API calls that would mutate the user "
    "account\n"
    "  -input=: Input directory or file path (repeatable flag)\n"
    "  -logfile=\"/var/tmp/qcm/log.quilvex-cse-migrate.[TIMESTAMP].txt\": "
    "Output file for logs\n"
    "\tThe substring [TIMESTAMP] will be replaced by the current time\n"
    "  -quota=250: Maximum quota units per second per user consumed by the "
    "utility\n"
    "  -version=false: Print version information and exit\n";

TEST(CommandLineTest, EmptyCommandLinePrintsTheUsage) {
  RunResult r = Tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST(CommandLineTest, LogFileDefaultsToTmpWithoutTMPDIR) {
  RunResult r = Tool({"-help=logfile"}, {{"TMPDIR", "\x01unset"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(
      r.err,
      HasSubstr("  -logfile=\"/tmp/log.quilvex-cse-migrate.[TIMESTAMP].txt\""));
}

TEST(CommandLineTest, VersionPrintsTheBannerOnly) {
  RunResult r = Tool({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex(
                  "quilvex-cse-migrate\n"
                  "Version: quilvex_cse_migrate-24\\.11\\.0\\.2 \\([a-z]+\\)\n"
                  "Download URI:\n  https://[^\n]+\n\n"));
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, ServiceRegistrationsAreLoggedAfterFlagParsingAtV3) {
  RunResult r = Tool({"-logtostderr", "-v=3", "-version"});
  EXPECT_EQ(r.status, 0);
  static const std::regex kLine(
      R"(RegisterServiceDesc\(("[^"]*"), &\{Filename:(\S+) .* FullName:(\S+) )");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), kLine), end;
       it != end; ++it) {
    seen.push_back((*it)[1].str() + " " + (*it)[2].str() + " " +
                   (*it)[3].str());
  }
  EXPECT_THAT(
      seen,
      ::testing::ElementsAre(
          "\"Q2VService\" security/yolvar/q2v/proto/q2v.proto "
          "q2v.proto.Q2VService",
          "\"q2v.proto.Q2VService\" security/yolvar/q2v/proto/q2v.proto "
          "q2v.proto.Q2VService",
          "\"Q2VService\" security/yolvar/q2v/proto/v2/q2v.proto "
          "q2v.proto.v2.Q2VService",
          "\"q2v.proto.v2.Q2VService\" security/yolvar/q2v/proto/v2/q2v.proto "
          "q2v.proto.v2.Q2VService"))
      << r.err;

  r = Tool({"-logtostderr", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("RegisterServiceDesc")));
}

TEST(CommandLineTest, HelpPatternsSelectByNameThenPackage) {
  struct Case {
    std::string pattern, listed;
  } cases[] = {
      {"cred",
       "  -api-credential=\"\": A JSON file containing a private key "
       "credential for a "
       "service account that is delegated domain-wide access\n"},
      {"uploader",
       "  -output=\"\": [Debugging] directory where uploaded messages should "
       "be "
       "output as text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    RunResult r = Tool({"-help", c.pattern});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Usage of " + kTool + ":\n" + c.listed);
  }
}

TEST(CommandLineTest, FlagErrorLeavesItsTextInTheStatusFile) {
  std::string dir = util::testutil::MakeTempDir();
  RunResult r =
      Tool({"-quota", "many", "-input", "x"}, {{"KORVANE_STATUS_DIR", dir}});
  const std::string error =
      "invalid value \"many\" for flag -quota: strconv.ParseInt: parsing "
      "\"many\": invalid syntax";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      error + "\n" + kUsage +
          "error during flag parsing, exiting cleanly with status 2...\n");
  EXPECT_EQ(util::testutil::ReadFile(dir + "/STATUS"), error);
}

TEST(CommandLineTest, HelpXMLListsEveryFlagOnStandardOutput) {
  std::string dir = util::testutil::MakeTempDir();
  RunResult r = Tool({"-input=a", "-helpxml"}, {{"KORVANE_STATUS_DIR", dir}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(util::testutil::ReadFile(dir + "/STATUS"), "flag: help requested");
  // The logging, machine identity and request log packages' flags are
  // listed too; this test pins the tool's.
  static const std::regex kLogFlag(
      "<flag><file>(base/(log|toollog)|security/prodid/core/wexil|stats/request/dolmarz|privacy/context/privacycontextdefaults)</file>.*?</"
      "flag>");
  EXPECT_EQ(
      std::regex_replace(r.out, kLogFlag, ""),
      "<AllFlags><program>" + kTool + "</program><usage></usage>" +
          "<flag><file>main</file><name>api-credential</name><meaning>A JSON "
          "file "
          "containing a private key credential for a service account that is "
          "delegated "
          "domain-wide access</meaning><default></default><current></current>"
          "<type>string</type></flag>"
          "<flag><file>main</file><name>dryrun</name><meaning>Skip all Quilvex "
          "API calls "
          "that would mutate the user account</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>main</file><name>input</name><meaning>Input directory "
          "or file path "
          "(repeatable flag)</meaning><default></default><current>[a]</current>"
          "<type>repeated string</type></flag>"
          "<flag><file>main</file><name>logfile</name><meaning>Output file for "
          "logs&#xA;"
          "&#x9;The substring [TIMESTAMP] will be replaced by the current "
          "time</meaning>"
          "<default>/var/tmp/qcm/log.quilvex-cse-migrate.[TIMESTAMP].txt</"
          "default>"
          "<current>/var/tmp/qcm/log.quilvex-cse-migrate.[TIMESTAMP].txt</"
          "current>"
          "<type>string</type></flag>"
          "<flag><file>production/machine_locality/lib/clientconfig</file>"
          "<name>machine_locality_data_dir</name><meaning>Location of data "
          "files</meaning><default>/etc/korvane/locality</default>"
          "<current>/etc/korvane/locality</current><type>string</type></flag>"
          "<flag><file>migrate/uploader</file><name>output</"
          "name><meaning>[Debugging] "
          "directory where uploaded messages should be output as "
          "text</meaning><default>"
          "</default><current></current><type>string</type></flag>"
          "<flag><file>main</file><name>quota</name><meaning>Maximum quota "
          "units per "
          "second per user consumed by the "
          "utility</meaning><default>250</default>"
          "<current>250</current><type>int</type></flag>"
          "<flag><file>net/rpc</file><name>rpc_security_level_default_"
          "integrity</name><meaning>If true, sets the default security level "
          "for rpcs to INTEGRITY instead of NONE. Please consult the RPC team "
          "and the security team before overriding this flag. This flag is "
          "TEMPORARY and will be removed and INTEGRITY will be the default in "
          "the future.</meaning><default>true</default><current>true</current>"
          "<type>bool</type></flag>"
          "<flag><file>stats/tallix/tallixquenda</file>"
          "<name>tallix_add_annotations_to_quenda</name><meaning>If true, "
          "Tallix resource usage and tag updates will be written as Quenda "
          "annotations.</meaning><default>true</default><current>true</current>"
          "<type>bool</type></flag>"
          "<flag><file>stats/tallix/tallix</file><name>tallix_default_tags</name>"
          "<meaning>A set of tags added to all tallix.Handles.  Has the form "
          "K1:V1|K2:V2|..., where Ki is a tag key and Vi is its value.</meaning>"
          "<default></default><current></current><type></type></flag>"
          "<flag><file>stats/tallix/tallix</file>"
          "<name>tallix_default_tags_insert_if_not_present</name><meaning>If "
          "true, each default tag is only inserted if there is no matching tag "
          "key in the incoming tags.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>stats/tallix/tallix</file>"
          "<name>tallix_default_tags_replace</name><meaning>If true, default "
          "tags replace incoming tags with matching tag key rather than "
          "appending values.&#xA;&#x9;&#x9; Note: setting this to true overrides "
          "tallix_default_tags_insert_if_not_present.</meaning>"
          "<default>true</default><current>true</current><type>bool</type>"
          "</flag>"
          "<flag><file>stats/tallix/tallix</file>"
          "<name>tallix_layer_local_tags</name><meaning>List of tag keys to "
          "propagate in this binary besides global propagation tags. Tags "
          "which appear in this list are accepted by this binary from incoming "
          "RPC and propagate downsteam, but only if they also have "
          "is_local_layer metadata set. See "
          "https://docs.quilvex.com/tallix/layer-local-tags. This flag only "
          "takes effect at initialization.</meaning><default></default>"
          "<current></current><type>comma delimited string</type></flag>"
          "<flag><file>stats/tallix/tallixquenda</file>"
          "<name>tallix_quenda_proto_inverse_probability</name><meaning>The "
          "frequency of logging Tallix operations to Quenda is reduced by this "
          "factor. Please consult tallix-team@quilvex.com and "
          "quenda-team@quilvex.com before changing it.</meaning>"
          "<default>10</default><current>10</current><type>int64</type></flag>"
          "<flag><file>base/flag</file><name>undefok</"
          "name><meaning>comma-separated list "
          "of flag names that it is OK to specify on the command line even if "
          "the program "
          "does not define a flag with that name.  IMPORTANT: flags in this "
          "list that have "
          "arguments MUST use the flag=value "
          "format</meaning><default></default><current>"
          "</current><type>comma delimited string</type></flag>"
          "<flag><file>util/task/status</"
          "file><name>util_status_save_stack_trace</name>"
          "<meaning>Save and display the full stack trace of the point of "
          "non-ok util "
          "statuses</meaning><default>false</default><current>false</current>"
          "<type>bool</type></flag>"
          "<flag><file>main</file><name>version</name><meaning>Print version "
          "information "
          "and exit</meaning><default>false</default><current>false</current>"
          "<type>bool</type></flag></AllFlags>\n");
}

TEST(CommandLineTest, DTMCheckerFailureIsAnEarlyLineOnlyInsideAClusterTask) {
  const std::string line =
      "(pre korvane init logging) Error E";
  const std::string failure =
      "] Failed creating DTM checker: open "
      "/var/korvane/session/draviklet/migration/count";
  RunResult in_task =
      Tool({"-logtostderr", "-version"}, {{"DRAVIK_TASK_HANDLE", "cell/user/job/0"}});
  EXPECT_EQ(in_task.status, 0);
  EXPECT_THAT(in_task.err, HasSubstr(line));
  EXPECT_THAT(in_task.err, HasSubstr(failure));
  RunResult desktop = Tool({"-logtostderr", "-version"}, {{"DRAVIK_TASK_HANDLE", ""}});
  EXPECT_EQ(desktop.status, 0);
  EXPECT_THAT(desktop.err, ::testing::Not(HasSubstr("DTM checker")));
}

TEST(CommandLineTest, HelpfullListsTheLocalityDataDirectory) {
  RunResult r = Tool({"-helpfull"});
  EXPECT_THAT(r.out + r.err,
              HasSubstr("  -machine_locality_data_dir=\"/etc/korvane/locality\": Location of "
                        "data files\n"));
}

}  // namespace
}  // namespace qcm::migrate
