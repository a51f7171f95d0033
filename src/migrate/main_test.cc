// The tool's command line, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "util/testutil/subprocess.h"

namespace qcm::migrate {
namespace {

using ::testing::HasSubstr;
using util::testutil::Run;
using util::testutil::RunResult;

// The usage text repeats the program path as it was started, so expectations are built from this
// same string. It must stay above kUsage, which reads it during static initialization; within one
// source file that runs in order of declaration.
const std::string kTool = TOOL_PATH;

// Runs the tool with `args` after the program name and returns its exit status, signal and both
// output streams. `env` entries from the caller win over the defaults below, because emplace
// leaves an existing key alone. Tests pass the value "\x01unset" for a variable that the run must
// not have.
RunResult Tool(std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), kTool);
  // Pins the default of -logfile whatever environment the test itself runs in. The doubled and the
  // trailing slash are deliberate input: the listing must show the cleaned "/var/tmp/qcm/log...",
  // as kUsage expects.
  env.emplace("TMPDIR", "/var/tmp//qcm/");
  // Tests that look at the STATUS file pass a directory of their own here, which this line does
  // not replace.
  env.emplace("KORVANE_STATUS_DIR", "");
  return Run(args, env);
}

// The plain usage listing holds only the flags of the main package, in order of name. That is why
// -output, which belongs to migrate/uploader, is absent here but appears in the -helpxml listing
// and under a help pattern. String defaults are quoted, while numbers, booleans and the repeatable
// -input are not. Tests compare this text as a whole, so a change to a main flag's name, default
// or meaning has to be made here too.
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

// With no arguments main() appends "-help" itself, so this run takes the same way as an explicit
// request for help: the listing goes to standard error, nothing to standard output, and the status
// is 2.
TEST(CommandLineTest, EmptyCommandLinePrintsTheUsage) {
  RunResult r = Tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST(CommandLineTest, LogFileDefaultsToTmpWithoutTMPDIR) {
  // The entry for TMPDIR keeps Tool from adding its own default, so the tool falls back to /tmp.
  // The pattern after "-help=" narrows the listing to flags that match it.
  RunResult r = Tool({"-help=logfile"}, {{"TMPDIR", "\x01unset"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(
      r.err,
      HasSubstr("  -logfile=\"/tmp/log.quilvex-cse-migrate.[TIMESTAMP].txt\""));
}

TEST(CommandLineTest, VersionPrintsTheBannerOnly) {
  RunResult r = Tool({"-version"});
  EXPECT_EQ(r.status, 0);
  // MatchesRegex has to match the whole output, so any line before or after the banner fails the
  // test. The version number is fixed, while the word in parentheses and the download address are
  // left open.
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex(
                  "quilvex-cse-migrate\n"
                  "Version: quilvex_cse_migrate-24\\.11\\.0\\.2 \\([a-z]+\\)\n"
                  "Download URI:\n  https://[^\n]+\n\n"));
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, ServiceRegistrationsAreLoggedAfterFlagParsingAtV3) {
  // -logtostderr brings the log into r.err, where the test can read it, and -version ends the run
  // without any migration work.
  RunResult r = Tool({"-logtostderr", "-v=3", "-version"});
  EXPECT_EQ(r.status, 0);
  // Captures the quoted registration name, the proto file name and the full service name. In this
  // regex syntax "." does not match a line break, so one match cannot run from one log line into
  // the next.
  static const std::regex kLine(
      R"(RegisterServiceDesc\(("[^"]*"), &\{Filename:(\S+) .* FullName:(\S+) )");
  std::vector<std::string> seen;
  // The iterator refers to both r.err and kLine, so neither may change while the loop runs; r is
  // assigned again only after it.
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), kLine), end;
       it != end; ++it) {
    seen.push_back((*it)[1].str() + " " + (*it)[2].str() + " " +
                   (*it)[3].str());
  }
  // ElementsAre checks order and number as well as content. Each of the two proto files gives two
  // registrations, first under the bare service name and then under the name with its package,
  // which makes four lines.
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

  // The same run without -v=3: the registrations still must not show up at the default verbosity.
  r = Tool({"-logtostderr", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("RegisterServiceDesc")));
}

// The two cases match in different ways. "cred" is part of the flag name api-credential.
// "uploader" is in no listed flag name but in the package migrate/uploader, so that package's flag
// -output is listed.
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
    // The pattern is passed as an argument of its own here, while other tests write
    // "-help=pattern"; both forms are accepted.
    RunResult r = Tool({"-help", c.pattern});
    EXPECT_EQ(r.status, 2);
    // Compares the whole of standard error, so a second flag that happens to match a pattern, for
    // example a new one with "cred" in its name, breaks the case.
    EXPECT_EQ(r.err, "Usage of " + kTool + ":\n" + c.listed);
  }
}

// Follows one flag error to both places where it is reported: standard error for the user and the
// file STATUS in the status directory.
TEST(CommandLineTest, FlagErrorLeavesItsTextInTheStatusFile) {
  std::string dir = util::testutil::MakeTempDir();
  RunResult r =
      Tool({"-quota", "many", "-input", "x"}, {{"KORVANE_STATUS_DIR", dir}});
  // The wording is that of Go's strconv package, down to the function name. Other flag and
  // environment errors in these tests use the same form.
  const std::string error =
      "invalid value \"many\" for flag -quota: strconv.ParseInt: parsing "
      "\"many\": invalid syntax";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The order is fixed: the error, then the full usage listing, then the closing line with the
  // status. The comparison is exact, so nothing may be logged in between.
  EXPECT_EQ(
      r.err,
      error + "\n" + kUsage +
          "error during flag parsing, exiting cleanly with status 2...\n");
  // The file holds the bare error, without the line break and the usage listing that follow it on
  // standard error.
  EXPECT_EQ(util::testutil::ReadFile(dir + "/STATUS"), error);
}

// The default of -rpc_security_policy_ignored_services as listed.
const std::string kIgnoredServices =
    "BackendRPC,ByteStreamService,TallixService,ErrorReportService,"
    "FrontEndStreamService,HealthCheckService,HTTPOverRPC,HTTPService,"
    "ServerStatus,Tessalo,TessaloQuery,WebChannelService";

// The default of -calvex_roles outside a cluster task.
const std::string kCalvexRoles =
    "cloud-calvex-frontend,corp-pelra-proxy,calvex-frontend,calvex-hap,"
    "calvex-dedicated,streaming-calvex-frontend";

TEST(CommandLineTest, HelpXMLListsEveryFlagOnStandardOutput) {
  std::string dir = util::testutil::MakeTempDir();
  // -input=a is set so that one flag's current value differs from its default: in the expected
  // text its default is empty and its current value is [a]. Unlike -help, this listing goes to
  // standard output and leaves standard error empty, though the status is 2 as well.
  RunResult r = Tool({"-input=a", "-helpxml"}, {{"KORVANE_STATUS_DIR", dir}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  // A request for help also ends through the flag error path and leaves a text in the status file,
  // even though nothing is printed for it.
  EXPECT_EQ(util::testutil::ReadFile(dir + "/STATUS"), "flag: help requested");
  // The logging, machine identity, request log and transport-agent flags are
  // listed too; this test pins the tool's. The RPC package's flags are
  // pinned by RPCPackageFlagsAreListedWithTheirDefaults.
  static const std::regex kLogFlag(
      "<flag><file>((base/(log|toollog)|security/prodid/core/wexil|stats/"
      "request/dolmarz|stats/io/metrilo|net/unauthenticatedhttp|"
      "tech/env/client/envaddr|production/dependency/prodlayer|"
      "privacy/context/(privacycontextdefaults|wrapper))</file>|net/rpc</file>"
      "<name>(?!rpc_security_level_default_integrity<)).*?</"
      "flag>");
  // Elements matched by kLogFlag are cut out and the rest must be equal to the last character. The
  // lookahead in kLogFlag spares rpc_security_level_default_integrity, so it is the one net/rpc
  // flag expected below. The lazy ".*?" stops at the first closing tag. It can cross a whole
  // element because line breaks inside meanings are written as &#xA;. The list is sorted by flag
  // name and not by package, so a new flag belongs at its alphabetical place. Quotes and tabs in
  // meanings are escaped too.
  EXPECT_EQ(
      std::regex_replace(r.out, kLogFlag, ""),
      "<AllFlags><program>" + kTool + "</program><usage></usage>" +
          "<flag><file>main</file><name>api-credential</name><meaning>A JSON "
          "file "
          "containing a private key credential for a service account that is "
          "delegated "
          "domain-wide access</meaning><default></default><current></current>"
          "<type>string</type></flag>"
          "<flag><file>file/logging/binarylog</file>"
          "<name>binarylog_to_brascot</name><meaning>Should we create a logger "
          "to send binary logs to remote logging service in brascot.  The "
          "default is false unless the environment variable "
          "DEFAULT_BINARYINFO_TO_BRASCOT is set to true.  Tests run by the "
          "test harness leave it off.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>file/logging/binarylog</file><name>blog_dir</name>"
          "<meaning>If specified, binary log files are written into this "
          "directory instead of the default logging directory.  BINARY_TRACE "
          "files are not affected by this flag.</meaning><default></default>"
          "<current></current><type>string</type></flag>"
          "<flag><file>net/rpc/calvexutil</file><name>calvex_roles</name>"
          "<meaning>Comma separated list of roles to accept as Calvex. "
          "Disable by setting to an empty string.</meaning><default>" +
          kCalvexRoles + "</default><current>" + kCalvexRoles +
          "</current><type>comma delimited string</type></flag>"
          "<flag><file>rezadudiz/tracing/trace</file>"
          "<name>disable_forced_tracing</name><meaning>emergency flag to make "
          "Span.AlwaysSample() a no-op</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>main</file><name>dryrun</name><meaning>Skip all Quilvex "
          "API calls "
          "that would mutate the user account</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>rezadudiz/tracing/tracesink</file>"
          "<name>enable_brascot_trace_logging</name><meaning>If true, trace "
          "logs are sent to the brascot for transport to a remote logging "
          "service</meaning><default>true</default><current>true</current>"
          "<type>bool</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file><name>enable_skarnel"
          "</name><meaning>Enable the Skarnel2 subsystem and fake responses. "
          "It&#39;s a shortcut to --enable_skarnel2_subsystem and "
          "--enable_skarnel2_fake_responses.</meaning><default>false"
          "</default><current>false</current><type>bool</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file>"
          "<name>enable_skarnel2_fake_responses</name><meaning>Enable Skarnel2 "
          "fake responses</meaning><default>false</default><current>false"
          "</current><type>bool</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2/server</file>"
          "<name>enable_skarnel2_server_side_injection</name><meaning>Enable "
          "Skarnel2 server-side injection</meaning><default>true</default>"
          "<current>true</current><type>bool</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file>"
          "<name>enable_skarnel2_subsystem</name><meaning>Enable the Skarnel2 "
          "subsystem, see https://docs.quilvex.com/pellin/skarnel2</meaning>"
          "<default>false</default><current>false</current><type>bool</type>"
          "</flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file>"
          "<name>initial_skarnel2_rulefile_path</name><meaning>Path for "
          "Skarnel2 initialization with injected rule.</meaning><default>"
          "</default><current></current><type>string</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file>"
          "<name>initial_skarnel2_rules</name><meaning>Enable Skarnel2 "
          "initialization with injected rule.</meaning><default></default>"
          "<current></current><type>string</type></flag>"
          "<flag><file>net/rpc/contrib/skarnel2</file>"
          "<name>initial_skarnel2_rules_path</name><meaning>DEPRECATED: use "
          "--initial_skarnel2_rulefile_path instead. Path for Skarnel2 "
          "initialization with injected rule.</meaning><default></default>"
          "<current></current><type>string</type></flag>"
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
          "<flag><file>security/mirdane/rp/mirdane_minimal</file>"
          "<name>mirdane_partner_domains</name><meaning>Enables support for "
          "other domains than *.quilvex.com.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>migrate/uploader</file><name>output</"
          "name><meaning>[Debugging] "
          "directory where uploaded messages should be output as "
          "text</meaning><default>"
          "</default><current></current><type>string</type></flag>"
          "<flag><file>rezadudiz/tracing/trace</file>"
          "<name>quenda_enable_bucketed_sampling</name><meaning>When set the "
          "spans are bucket sampled, in which spans of every method/family are "
          "sampled at either a default rate or custom rate specified via "
          "QuendaSamplingConfig.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>rezadudiz/tracing/trace</file>"
          "<name>quenda_experimental_speculative_tracing_probability</name>"
          "<meaning>probability of an RPC being speculatively traced."
          "</meaning><default>0</default><current>0</current>"
          "<type>string</type></flag>"
          "<flag><file>rezadudiz/tracing/trace</file>"
          "<name>quenda_sampling_config</name><meaning>The quenda sampling "
          "config textproto of type rezadudiz.tracing.QuendaSamplingConfig for "
          "specifying custom sampling rates.</meaning><default></default>"
          "<current></current><type>string</type></flag>"
          "<flag><file>rezadudiz/tracing/trace</file>"
          "<name>quenda_trace_period</name><meaning>inverse probability of an "
          "RPC being traced. zero means no tracing</meaning>"
          "<default>131072</default><current>131072</current>"
          "<type>uint64</type></flag>"
          "<flag><file>main</file><name>quota</name><meaning>Maximum quota "
          "units per "
          "second per user consumed by the "
          "utility</meaning><default>250</default>"
          "<current>250</current><type>int</type></flag>"
          "<flag><file>net/rpc/userconnectionlimitconfig</file>"
          "<name>rpc_connection_limit_per_user</name><meaning>GO AWAY "
          "connection limit per user configuration. This should be formatted "
          "as a comma-separated list of colon-separated pairs of username and "
          "counts. &#34;-&#34; matches anything and applies to all users not "
          "otherwise specified. A limit that is less than zero should be "
          "interpreted as no limit.</meaning><default></default><current>"
          "</current><type></type></flag>"
          "<flag><file>net/rpc/rpctrace</file>"
          "<name>rpc_max_proto_print_length</name><meaning>Only log the RPC "
          "arguments if the serialized protobuf is smaller than this number "
          "of bytes.</meaning><default>1024</default><current>1024</current>"
          "<type>int</type></flag>"
          "<flag><file>net/rpc</file><name>rpc_security_level_default_"
          "integrity</name><meaning>If true, sets the default security level "
          "for rpcs to INTEGRITY instead of NONE. Please consult the RPC team "
          "and the security team before overriding this flag. This flag is "
          "TEMPORARY and will be removed and INTEGRITY will be the default in "
          "the future.</meaning><default>true</default><current>true</current>"
          "<type>bool</type></flag>"
          "<flag><file>security/context/ignoredservices</file>"
          "<name>rpc_security_policy_ignored_services</name><meaning>Services "
          "ignored when applying RpcSecurityPolicy. Requests are processed "
          "without a ValidatedSecurity, as if RpcSecurityPolicy were not "
          "enabled.</meaning><default>" +
          kIgnoredServices + "</default><current>" + kIgnoredServices +
          "</current><type>comma delimited string</type></flag>"
          "<flag><file>security/context/parsing/policyflags</file>"
          "<name>rpc_use_rpc_security_policy</name><meaning>Enables "
          "Pellin-level RpcSP configuration and ensures all exported service "
          "have RpcSP coverage, &#xA;&#x9;&#x9;otherwise fails server "
          "initialization.&#xA;&#x9;&#x9;Such coverage can be provided by "
          "using RpcSP 2.0&#39;s Central Repo configuration (live or "
          "darklaunch),&#xA;&#x9;&#x9;or RpcSP 1.0&#39;s flag configuration "
          "go/rpcsp-flag-config (live only).&#xA;&#x9;&#x9;Should be false for "
          "IamValidator integration tests.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>stats/tallix/tallixquenda</file>"
          "<name>tallix_add_annotations_to_quenda</name><meaning>If true, "
          "Tallix resource usage and tag updates will be written as Quenda "
          "annotations.</meaning><default>true</default><current>true</current>"
          "<type>bool</type></flag>"
          "<flag><file>stats/tallix/tallix</file><name>tallix_default_tags</"
          "name>"
          "<meaning>A set of tags added to all tallix.Handles.  Has the form "
          "K1:V1|K2:V2|..., where Ki is a tag key and Vi is its "
          "value.</meaning>"
          "<default></default><current></current><type></type></flag>"
          "<flag><file>stats/tallix/tallix</file>"
          "<name>tallix_default_tags_insert_if_not_present</name><meaning>If "
          "true, each default tag is only inserted if there is no matching tag "
          "key in the incoming tags.</meaning><default>false</default>"
          "<current>false</current><type>bool</type></flag>"
          "<flag><file>stats/tallix/tallix</file>"
          "<name>tallix_default_tags_replace</name><meaning>If true, default "
          "tags replace incoming tags with matching tag key rather than "
          "appending values.&#xA;&#x9;&#x9; Note: setting this to true "
          "overrides "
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
          "<flag><file>rezadudiz/tracing/tracesink</file>"
          "<name>trace_log_config_file</name><meaning>the file holding a "
          "serialized TraceConfig</meaning>"
          "<default>/export/hda3/trace_data/trace_config.proto</default>"
          "<current>/export/hda3/trace_data/trace_config.proto</current>"
          "<type>string</type></flag>"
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

// The same command line runs twice and only DRAVIK_TASK_HANDLE differs. The failure is reported
// but does not end the run: the status is 0 both times.
TEST(CommandLineTest, DTMCheckerFailureIsAnEarlyLineOnlyInsideAClusterTask) {
  // Marks a line written before logging is set up. It is searched apart from the failure text,
  // since what stands between the "E" and the "]" is not fixed by the test.
  const std::string line =
      "(pre korvane init logging) Error E";
  // Stops after the file name, so the system's reason for the failed open is left open. The test
  // needs a machine on which that file cannot be opened.
  const std::string failure =
      "] Failed creating DTM checker: open "
      "/var/korvane/session/draviklet/migration/count";
  RunResult in_task =
      Tool({"-logtostderr", "-version"}, {{"DRAVIK_TASK_HANDLE", "cell/user/job/0"}});
  EXPECT_EQ(in_task.status, 0);
  EXPECT_THAT(in_task.err, HasSubstr(line));
  EXPECT_THAT(in_task.err, HasSubstr(failure));
  // The handle is given explicitly, so that a test run which is itself inside a cluster task does
  // not pass its own handle on to the tool.
  RunResult desktop = Tool({"-logtostderr", "-version"}, {{"DRAVIK_TASK_HANDLE", ""}});
  EXPECT_EQ(desktop.status, 0);
  EXPECT_THAT(desktop.err, ::testing::Not(HasSubstr("DTM checker")));
}

TEST(CommandLineTest, HelpfullListsTheLocalityDataDirectory) {
  RunResult r = Tool({"-helpfull"});
  // Both streams are joined, so this check does not depend on where the listing is printed. The
  // value is quoted because the flag is a string.
  EXPECT_THAT(r.out + r.err,
              HasSubstr("  -machine_locality_data_dir=\"/etc/korvane/locality\": Location of "
                        "data files\n"));
}

TEST(CommandLineTest, HelpfullListsThePayloadPrintLimit) {
  RunResult r = Tool({"-helpfull"});
  // The leading blanks and the closing line break are part of the text, so the whole entry is
  // checked from the indentation to its end. A number is listed without quotes.
  EXPECT_THAT(r.out + r.err,
              HasSubstr("  -rpc_max_proto_print_length=1024: Only log the RPC "
                        "arguments if the serialized protobuf is smaller than "
                        "this number of bytes.\n"));
}

// Declared and never read: the listing shows them, the command line sets
// them, and a bad boolean is a flag error like any other.
TEST(CommandLineTest, SecurityPolicyFlagsAreListedAndParsed) {
  RunResult r = Tool({"-helpfull"});
  EXPECT_EQ(r.status, 2);
  // The same meanings appear in the -helpxml test with their line breaks and tabs escaped; here
  // they are printed as they are. The two copies have to be changed together.
  const std::string lines[] = {
      "  -mirdane_partner_domains=false: Enables support for other "
      "domains than *.quilvex.com.\n",
      "  -rpc_security_policy_ignored_services=" + kIgnoredServices +
          ": Services ignored when applying RpcSecurityPolicy. Requests "
          "are processed without a ValidatedSecurity, as if "
          "RpcSecurityPolicy were not enabled.\n",
      "  -rpc_use_rpc_security_policy=false: Enables Pellin-level RpcSP "
      "configuration and ensures all exported service have RpcSP coverage, \n"
      "\t\totherwise fails server initialization.\n"
      "\t\tSuch coverage can be provided by using RpcSP 2.0's Central Repo "
      "configuration (live or darklaunch),\n"
      "\t\tor RpcSP 1.0's flag configuration go/rpcsp-flag-config (live "
      "only).\n"
      "\t\tShould be false for IamValidator integration tests.\n",
  };
  for (const std::string& line : lines) {
    EXPECT_THAT(r.err, HasSubstr(line));
  }

  // -version is on the command line as well, yet standard output must stay empty: the flag error
  // ends the run before the banner is printed.
  r = Tool({"-rpc_use_rpc_security_policy=maybe", "-version"});
  EXPECT_EQ(r.status, 2);
  // The two blanks after "for" belong to the message. They are not a slip in the test and must not
  // be tidied away.
  EXPECT_THAT(r.err, HasSubstr("invalid boolean value \"maybe\" for  "
                               "-rpc_use_rpc_security_policy"));
  EXPECT_EQ(r.out, "");

  // Set values change nothing but what the listing shows as current.
  r = Tool({"-rpc_use_rpc_security_policy", "-mirdane_partner_domains=true",
            "-rpc_security_policy_ignored_services=a,,b", "-helpxml"});
  EXPECT_EQ(r.status, 2);
  // The list is shown as it was given, with its empty middle piece. This differs from
  // -rpc_log_full_messages, which rejects such a piece.
  EXPECT_THAT(r.out, HasSubstr("<current>a,,b</current>"));
  // The end of the flag's meaning is part of the searched text, which ties the default and current
  // values to this flag. "<default>false</default><current>true</current>" alone could match
  // another one.
  EXPECT_THAT(r.out, HasSubstr("domains than *.quilvex.com.</meaning>"
                               "<default>false</default><current>true"
                               "</current>"));
  EXPECT_THAT(r.out, HasSubstr("integration tests.</meaning><default>false"
                               "</default><current>true</current>"));
}

// The trace sink's start-up hook: the file writer on a desktop, a bad
// diskless setting ends the start, a diskless cluster task traces nothing.
TEST(CommandLineTest, TraceSinkStartsTheFileWriterOrNone) {
  // Both variables are removed so that the environment of the test run cannot choose the branch:
  // neither diskless nor inside a cluster task, which leads to the file writer.
  RunResult r = Tool({"-v=1", "-logtostderr", "-version"},
                     {{"KORVANE_DISKLESS_MODE", "\x01unset"},
                      {"DRAVIK_TASK_HANDLE", "\x01unset"}});
  EXPECT_EQ(r.status, 0);
  // The "] " at the start is the end of the log line's prefix. With it the message must begin
  // right there, while time, thread and source position stay open. Other expectations in these
  // tests do the same.
  EXPECT_THAT(r.err, HasSubstr("] Starting zadazodu quenda tracing\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("No zadazodu or brascot")));

  // "yes" is not among the spellings strconv.ParseBool takes, such as "1", "t" or "true". The run
  // ends with status 1, unlike a bad flag, which gives 2.
  r = Tool({"-logtostderr", "-version"}, {{"KORVANE_DISKLESS_MODE", "yes"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("] trace: error parsing KORVANE_DISKLESS_MODE="
                               "\"yes\": strconv.ParseBool: parsing \"yes\": "
                               "invalid syntax\n"));

  // Both conditions hold here, diskless and inside a cluster task. Tracing is then switched off
  // with a log line, and the run itself still succeeds.
  r = Tool({"-logtostderr", "-version"},
           {{"KORVANE_DISKLESS_MODE", "true"},
            {"DRAVIK_TASK_HANDLE", "0.job.user.1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("] No zadazodu or brascot; disabling tracing\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Starting zadazodu")));
}

// A bad diskless setting ends the start at once with one FATAL line,
// whether the trace sink reads it first or, with the transport agent
// located, the binary log's start-up: the flushes of the ending must not
// wait for the thread that ends the process. `timeout` kills a run that
// hangs, which then fails on its status.
TEST(CommandLineTest, BadDisklessModeEndsAtOnceWithOneFatalLine) {
  // Ends with the line break, so the message has to close its line. The same string serves to find
  // the line and to show that it comes only once.
  const std::string kFatal =
      "] trace: error parsing KORVANE_DISKLESS_MODE=\"bogus\": "
      "strconv.ParseBool: parsing \"bogus\": invalid syntax\n";
  // The first value leaves the transport agent unlocated; the second names a socket that does not
  // exist, which is enough to count as located. The two reach the bad setting through different
  // start-up code and must end alike.
  for (const char* agent : {"\x01unset", "/nonexistent/brascot.sock"}) {
    SCOPED_TRACE(agent);
    // Calls Run directly because `timeout` has to be the program that is started, with the tool as
    // its argument. Tool's environment defaults are therefore repeated here and have to follow any
    // change made there. KILL cannot be caught, so it also ends a process that is stuck in its own
    // exit path.
    RunResult r = util::testutil::Run({"/usr/bin/timeout", "-s", "KILL", "120",
                                       kTool, "-logtostderr", "-version"},
                                      {{"KORVANE_DISKLESS_MODE", "bogus"},
                                       {"BRASCOT_BOOTSTRAP_SOCKET_PATH", agent},
                                       {"TMPDIR", "/var/tmp//qcm/"},
                                       {"KORVANE_STATUS_DIR", ""}});
    EXPECT_EQ(r.status, 1);
    const size_t first = r.err.find(kFatal);
    // Has to stop the test on failure: npos + 1 wraps to 0, so the search below would start from
    // the beginning, find nothing and pass.
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kFatal, first + 1), std::string::npos) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("took longer")));
    // The banner must not appear either: the bad setting ends the run before -version is answered.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineTest, TransportAgentOptOutsAreLoggedAtStart) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // empty: no agent line at all
  };
  // The first two cases turn the agent off, by environment and by flag, and the log line names
  // which of them did it. The last one sets neither and expects silence. Where the variable is not
  // under test it is removed, so that the caller's environment cannot add a line.
  const Case cases[] = {
      {{"-logtostderr", "-version"},
       {{"BRASCOT_OPT_OUT", "1"}},
       "] Brascot disabled: BRASCOT_OPT_OUT=\"1\"\n"},
      {{"-logtostderr", "-brascot_enabled=false", "-version"},
       {{"BRASCOT_OPT_OUT", "\x01unset"}},
       "] Brascot disabled: --brascot_enabled=false\n"},
      {{"-logtostderr", "-version"}, {{"BRASCOT_OPT_OUT", "\x01unset"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = Tool(c.args, c.env);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    // getline drops the line break, so it is put back to let the expected text, which ends in one,
    // match at the end of the line.
    for (std::string l; std::getline(in, l);) {
      if (l.find("Brascot") != std::string::npos) lines.push_back(l + "\n");
    }
    if (c.line.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      // Exactly one line is wanted. This check must stop the test when it fails, because lines[0]
      // is read right after it.
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_THAT(lines[0], ::testing::EndsWith(c.line));
      EXPECT_EQ(lines[0][0], 'I');  // an INFO line
    }
  }
}

TEST(CommandLineTest, ProductionLayerOverrideIsLoggedAndCheckedAtStart) {
  // The override replaces a layer of the same name. Nothing is given as the source of the current
  // one, which leaves the two blanks after "set by"; they are part of the expected text.
  const std::string override_line =
      "] overriding current layer (APPLICATION) set by  with new layer "
      "(APPLICATION) set by FLAG\n";
  const std::string success_line =
      "] layer successfully set to APPLICATION with source FLAG\n";
  // Two lines are expected for one override: one that announces the change and one that confirms
  // the layer together with its source, FLAG.
  RunResult set = Tool({"-production_dependency_layer_override=APPLICATION",
                        "-logtostderr", "-version"});
  EXPECT_EQ(set.status, 0);
  EXPECT_THAT(set.err, HasSubstr(override_line));
  EXPECT_THAT(set.err, HasSubstr(success_line));

  RunResult unset = Tool({"-logtostderr", "-version"});
  EXPECT_EQ(unset.status, 0);
  // Searches for the bare word, so without the override no line on standard error may mention a
  // layer at all.
  EXPECT_THAT(unset.err, ::testing::Not(HasSubstr("layer")));

  // Layer names are matched with their letter case: "application" is unknown although
  // "APPLICATION" is accepted above. It counts as a bad flag and gives status 2. The message is
  // expected without -logtostderr.
  RunResult bad =
      Tool({"-production_dependency_layer_override=application", "-version"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err,
              HasSubstr("unknown layer: application, set to UNKNOWN_LAYER"));
}

// The fault-injection switch in the environment and the operator's rules,
// read at start-up; only a bad ENABLE_SKARNEL ends the process.
TEST(CommandLineTest, FaultInjectionStartUp) {
  const std::string dir = util::testutil::MakeTempDir();
  // The old file holds a rule type and the new one text that cannot be parsed. The error for
  // "nonsense" below can thus only come from the new file. Each is written in a block of its own,
  // so the stream is closed before the tool reads the file.
  const std::string old_file = dir + "/old.rule";
  const std::string new_file = dir + "/new.rule";
  { std::ofstream(old_file) << "type: SERVER_SIDE"; }
  { std::ofstream(new_file) << "nonsense"; }
  const std::string kSet = "environment Variable being set: ENABLE_SKARNEL=";
  {
    RunResult r =
        Tool({"-version", "-logtostderr"}, {{"ENABLE_SKARNEL", "\x01unset"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ENABLE_SKARNEL")));
    // Leaves off the first letter to catch both "Skarnel" and "skarnel". The upper-case variable
    // name is covered by the line before.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("karnel")));
  }
  // Both spellings are valid booleans, and the log line shows the value in lower case: "T" becomes
  // "t" and "TRUE" becomes "true".
  for (const char* value : {"T", "TRUE"}) {
    SCOPED_TRACE(value);
    RunResult r = Tool({"-help=enable_skarnel"}, {{"ENABLE_SKARNEL", value}});
    EXPECT_EQ(r.status, 2);
    // value[1] tells the two spellings apart. For "T" it is the terminating zero, which selects
    // "t"; for "TRUE" it is 'R', which selects "true".
    EXPECT_THAT(r.err, HasSubstr(kSet + (value[1] ? "true" : "t")));
    // The environment variable reaches the flag itself, since the listing shows -enable_skarnel as
    // true although the command line does not set it.
    EXPECT_THAT(r.err,
                HasSubstr("  -enable_skarnel=true: Enable the Skarnel2"));
  }
  for (const char* value : {"", "yes"}) {
    SCOPED_TRACE(value);
    RunResult r = Tool({"-version"}, {{"ENABLE_SKARNEL", value}});
    // A value that cannot be parsed here ends in an abort. The signal is checked and not the exit
    // status, in contrast to the other environment settings in these tests, which end with status
    // 1.
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_THAT(r.err, HasSubstr("init(): error strconv.ParseBool: parsing \"" +
                                 std::string(value) +
                                 "\": invalid syntax while getting the value "
                                 "of the environment variable "
                                 "`ENABLE_SKARNEL`."));
  }
  {
    // Three faulty inputs at once: an inline rule with an unknown type, both path flags together,
    // and a rule file that cannot be parsed. Each is logged and passed over, and the run still
    // ends with status 0.
    RunResult r = Tool({"-version", "-logtostderr", "-enable_skarnel",
                        "-initial_skarnel2_rules=type: SIDEWAYS",
                        "-initial_skarnel2_rules_path=" + old_file,
                        "-initial_skarnel2_rulefile_path=" + new_file});
    EXPECT_EQ(r.status, 0);
    // The message repeats the rule before the reason. The expected text stops after the line
    // number, which leaves the parser's own wording open.
    EXPECT_THAT(r.err, HasSubstr("] Failed to parse the rule : type: SIDEWAYS "
                                 ", error : Invalid proto: line 1:"));
    EXPECT_THAT(r.err, HasSubstr("] both --initial_skarnel2_rules_path and "
                                 "--initial_skarnel2_rulefile_path are set, "
                                 "ignoring deprecated flag "
                                 "(--initial_skarnel2_rules_path)"));
    // Shows that the file of the newer flag was read after the older flag had been set aside.
    // Ignoring both would give the warning above but not this line.
    EXPECT_THAT(r.err, HasSubstr("] Failed to parse the rule : nonsense , "));
  }
  {
    // -enable_skarnel is not given here, yet the rule file is still opened and the failure
    // reported. An unreadable file is no more fatal than an unparsable one.
    RunResult r = Tool({"-version", "-logtostderr",
                        "-initial_skarnel2_rulefile_path=" + dir + "/missing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("] Failed to read the path : " + dir +
                                 "/missing , error : open " + dir +
                                 "/missing: no such file or directory"));
  }
}

// Every flag of the RPC package with its listed default and usage text.
TEST(CommandLineTest, RPCPackageFlagsAreListedWithTheirDefaults) {
  // Common start of the meanings of the four -http_over_rpc_proxy_ flags. Each entry adds the name
  // of its own list and then one of the two warnings below.
  const std::string kHTTPKind =
      "HTTP-over-RPC proxy. Allowlist indicating which combinations of proxy "
      "role / proxied roles are allowed for HTTP over RPC. Format: "
      "semicolon-separated list of colon-separated pairs of a proxy role and "
      "a comma-separated list of proxied roles. On both sides of the colon, "
      "the wildcard '*' is also accepted. Example: "
      "'trusted-proxy:*;semi-trusted-proxy:a,b,c'. Roles of company-wide "
      "HTTP over Pellin proxies (e.g. Calvex) are always allowed, no matter "
      "the flag value, though they can be blocked via the "
      "--http_over_rpc_proxy_blacklist flag if necessary.";
  // Warning for the pair -allowlist and -whitelist. kB is its counterpart for -denylist and
  // -blacklist. Both are used for the HTTP-over-RPC flags and for the plain -rpc_proxy_ flags.
  const std::string kW =
      "Please be extra careful in using the old -whitelist flag and new "
      "-allowlist flag together, or in migrating from the old one to the new "
      "one. The mixed usage of these flags has led to production outages.";
  const std::string kB =
      "Please be extra careful in using the old -blacklist flag and new "
      "-denylist flag together, or in migrating from the old one to the new "
      "one. The mixed usage of these flags has led to production outages.";
  // One entry for each flag of the package net/rpc, without the indentation and the line break,
  // which the loop below adds. The number of entries is compared with the -helpxml listing at the
  // end, so a flag added to or removed from the package must be changed here as well.
  const std::vector<std::string> lines = {
      "-TEST_ONLY_log_private_payloads=false: sets rpc.LogPrivatePayloads. "
      "Log payloads for private RPCs (those marked PRIVACY_AND_INTEGRITY or "
      "higher). This must NOT be enabled in production.",
      "-consistent_hashing_channel_pick_attempts=10: The family of "
      "ConsistentHashing load balancing policies map each scheduling hash "
      "value to a fixed list of channels of the size given by this flag. An "
      "RPC is sent to a new distinctive channel added to this list "
      "corresponding to the RPC's scheduling hash.",
      "-http_over_rpc_proxy_allowlist=: " + kHTTPKind + " allowlist. " + kW,
      "-http_over_rpc_proxy_blacklist=: " + kHTTPKind + " blacklist. " + kB,
      "-http_over_rpc_proxy_denylist=: " + kHTTPKind + " denylist. " + kB,
      "-http_over_rpc_proxy_whitelist=: " + kHTTPKind + " whitelist. " + kW,
      "-rpc_binarylog=true: sets rpc.EnableBinaryLogging.  If running under "
      "draviklets, binary logging is disabled by default (via the "
      "DEFAULT_BINARYINFO_GENERATION environment variable).  If not running "
      "under draviklets, binary logging is on by default.",
      "-rpc_binarylog_log_payload_types=true: sets rpc.LogPayloadTypes. If "
      "enabled, RPC_LogEntry.payload_type in BINARY_INFO is populated if the "
      "payload proto's type is known.",
      "-rpc_brotli_compression_enabled=false: When true, brotli compression "
      "format support is advertised in channel handshake.",
      "-rpc_client_enable_pelra1=false: Enable version 1 of PELRA "
      "authentication for the RPC clients of this process.",
      "-rpc_client_logging_size=256: sets rpc.RpcClientDefaultLoggingSize. "
      "This value is overridden if --rpc_log_full_messages is set to include "
      "client payloads. This value is also overridden by any limits defined "
      "in the RPC's method or stream. The default is 256 unless the "
      "environment variable DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE is "
      "set.",
      "-rpc_enable_client_stream_lbfeedback=true: Include streamQPS when "
      "calculating the WRR weight. Please contact the RPC team before "
      "enabling it.",
      "-rpc_enable_grace_mode=true: When true, bidi-streaming will be able to "
      "use grace mode.",
      "-rpc_enable_privacy_boost_policy=true: Enable a policy that boosts "
      "security level to privacy (encryption) for specific types of "
      "connections.",
      "-rpc_enable_uds_passthrough=true: True to enable UDS passthrough.",
      "-rpc_experimental_zstd_compression_level=3: Level (compression "
      "strength) to use when compressing payloads with zstd. This flag is not "
      "a supported interface and may go away or stop working at any time.",
      "-rpc_experimental_zstd_compression_window=18: Log_2 length of the zstd "
      "compression window. This flag is not a supported interface and may go "
      "away or stop working at any time.",
      "-rpc_gordabel_client_enable_server_streaming=false: If true, the "
      "client can send empty/valid/mixed result_type legacy streaming RPC by "
      "modern API.",
      "-rpc_in_order_sender=true: True to enforce the sender to follow the in "
      "order delivery",
      "-rpc_log_full_messages=: sets rpc.BinaryLogFullMessages",
      "-rpc_no_username_on_insecure_rpcs=true: Don't set the username for "
      "insecure RPCs. This flag is for emergency workarounds only. Please fix "
      "your project and revert the flag override ASAP.",
      "-rpc_opt_in_client_connection_failure_status=true: When true, clients "
      "advertise support of Connection Failure Status v1.",
      "-rpc_opt_in_server_connection_failure_status=true: When true, Server "
      "supports Connection Failure Status v1.",
      "-rpc_peer_use_requested_security_level=true: If true then the server "
      "will use the requested security level from the client when "
      "determining whether to accept a connection or not.",
      "-rpc_proxy_allowlist=: RPC proxy allowlist. " + kW,
      "-rpc_proxy_blacklist=: RPC proxy blacklist. " + kB,
      "-rpc_proxy_denylist=: RPC proxy denylist. " + kB,
      "-rpc_proxy_whitelist=: RPC proxy whitelist. " + kW,
      "-rpc_security_level_default_integrity=true: If true, sets the default "
      "security level for rpcs to INTEGRITY instead of NONE. Please consult "
      "the RPC team and the security team before overriding this flag. This "
      "flag is TEMPORARY and will be removed and INTEGRITY will be the "
      "default in the future.",
      "-rpc_server_allows_safe_client_flow_control_token_config=true: Whether "
      "the server trusts the client's bidi streaming flow control "
      "configuration in relatively safe ways.",
      "-rpc_server_logging_size=256: sets rpc.RpcServerDefaultLoggingSize. "
      "This value is overridden if --rpc_log_full_messages is set to include "
      "server payloads. This value is also overridden by any limits defined "
      "in the RPC's method or stream.",
      "-rpc_stream_disable_override_first_msg_token=true: When true, "
      "bidi-streaming rpc will not override the token to 0 when sequence "
      "number is 0.",
      "-rpc_stream_retry=true: When true, bidi-streaming rpc will be retried "
      "when 1. the stream is not fail-fast, 2. the first message is not pure "
      "control message, 3. no more than one user request is sent out(before "
      "the Pellin pops out the next sending event), 4. no response is "
      "received, 5. the previous failure is not a persistent error, and 6. "
      "the connection has not been closed.",
      "-rpc_stream_wrap_abort_rpc_status=false: When true, bidi-streaming "
      "will wrap abort error status with rpc status.",
      "-rpc_stroudel_compression_enabled=false: When true, stroudel "
      "compression format support is advertised in channel handshake.",
      "-rpc_subsetting_algorithm=\"grindle\": Subsetting algorithm for "
      "selecting RPC backends. Valid options: 'grindle', 'deterministic'.",
      "-rpc_total_server_connection_limit=-1: The maximum number of total "
      "connections allowed at the server.",
      "-rpc_trampoline_ip_range=192.0.2.0/24,198.51.100.0/24,203.0.113.0/24,"
      "2001:db8::/32: Comma-separated IP ranges trusted to proxy incoming "
      "connections. The default names only the address blocks reserved for "
      "documentation, so no real network is trusted until the operator lists "
      "its own proxies.",
      "-rpc_use_compression_format_from_description=true: Use the "
      "compression format for request and response from the method "
      "description in the proto file.",
      "-rpc_zstd_compression_enabled=false: When true, zstd compression "
      "format support is advertised in channel handshake.",
  };
  // These two variables supply the defaults of -rpc_binarylog and -rpc_client_logging_size. They
  // are removed so that the listing shows the built-in values true and 256.
  RunResult r = Tool({"-helpfull"},
                     {{"DEFAULT_BINARYINFO_GENERATION", "\x01unset"},
                      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "\x01unset"}});
  EXPECT_EQ(r.status, 2);
  for (const std::string& line : lines) {
    // The indentation in front and the line break behind make this a match of the complete entry.
    // Without them, text added at the end of a meaning would go unnoticed.
    EXPECT_THAT(r.err, HasSubstr("\n  " + line + "\n"));
  }
  // Exactly these flags come from the package.
  r = Tool({"-helpxml"});
  size_t n = 0;
  // Counts the elements by searching on from one character past the last hit. The closing tag in
  // the pattern keeps out subpackages such as net/rpc/rpctrace, whose flags are checked elsewhere.
  for (size_t at = 0;
       (at = r.out.find("<file>net/rpc</file>", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  // Together with the loop above this makes the list exact: the loop finds a flag that is missing
  // from the tool, the count one that is missing from the list.
  EXPECT_EQ(n, lines.size());
}

// The environment defaults of the binary-log flags, parsed before start-up:
// a bad value ends the process with status 1 and a FATAL line naming it.
TEST(CommandLineTest, BinaryLogEnvironmentDefaults) {
  // For status 2 the run got as far as the listing and `listed` is the start of the flag's entry.
  // For status 1 it ended before that and `listed` is the error. The entries stop after the value,
  // so the flags' meanings are not repeated here.
  struct Case {
    std::string var, value;
    int status;
    std::string listed;  // the flag's line, or the FATAL line's text
  } cases[] = {
      {"DEFAULT_BINARYINFO_GENERATION", "\x01unset", 2,
       "  -rpc_binarylog=true: "},
      {"DEFAULT_BINARYINFO_GENERATION", "False", 2, "  -rpc_binarylog=false: "},
      {"DEFAULT_BINARYINFO_GENERATION", "no", 1,
       "] error parsing env variable \"DEFAULT_BINARYINFO_GENERATION\"=\"no\" "
       "as bool: strconv.ParseBool: parsing \"no\": invalid syntax\n"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "", 2,
       "  -rpc_client_logging_size=256: "},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "+512", 2,
       "  -rpc_client_logging_size=512: "},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "x", 1,
       "] error parsing env variable "
       "\"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE\"=\"x\" as integer: "
       "strconv.ParseInt: parsing \"x\": invalid syntax\n"},
  };
  // Both parsers take more than the plain spelling: "False" is read as false, and "+512" as 512,
  // shown without its sign. "no" and "x" are rejected, with the variable, its value and the wanted
  // type in the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    RunResult r = Tool({"-helpfull"}, {{c.var, c.value}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.listed));
    if (c.status == 1) {
      // The defaults are needed before flags can be listed, so a bad one must end the run before
      // any usage text is printed, although -helpfull was given.
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage of")));
    }
  }
}

// The binary log in a run that makes no call: every flush passes through
// the queue and the first one makes the disk log, which opens no file.
TEST(CommandLineTest, BinaryLogFlushesWriteNoFile) {
  // Logged when the disk log is made. It is used both as a wanted and as an absent text, and below
  // to check that the disk log is made only once.
  const std::string kStart = "] Starting disk-based binary logging\n";
  // The empty pair of quotes stands where a file name would be: the flush went through without a
  // file having been opened.
  const std::string kFlushed = "] rpc: flushed binary log to \"\"\n";
  // All texts in `want` have to appear and none of those in `absent` may. Leaving a text out of
  // both makes no claim about it, as with the last case, which says nothing about flushes.
  struct Case {
    std::string var, value;
    int status;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"DEFAULT_BINARYINFO_GENERATION", "\x01unset", 0, {kStart, kFlushed},
       {"Disabled binary logging."}},
      {"DEFAULT_BINARYINFO_GENERATION", "false", 0, {}, {kStart, kFlushed}},
      {"DEFAULT_BINARYINFO_TO_BRASCOT", "true", 0,
       {"] Can't create brascot-backed binary log writer: brascot binary "
        "logs hooks are not installed\n",
        "] Disabled binary logging.\n", kFlushed},
       {kStart}},
      {"DEFAULT_BINARYINFO_TO_BRASCOT", "maybe", 1,
       {"] trace: error parsing DEFAULT_BINARYINFO_TO_BRASCOT=\"maybe\": "},
       {kFlushed}},
      {"KORVANE_DISKLESS_MODE", "maybe", 1,
       {"] trace: error parsing KORVANE_DISKLESS_MODE=\"maybe\": "},
       {}},
  };
  // The cases cover the ways the log can go. By default the disk log is made and flushed. With
  // generation off there is neither line. When the agent-backed writer is asked for but its hooks
  // are not installed, logging is disabled instead of falling back to disk, though the flush line
  // still appears. A value that is not a boolean ends the run with status 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    // A new directory for each case, so that a file left by one cannot be blamed on the next.
    // -blog_dir sends the binary log there.
    const std::string dir = util::testutil::MakeTempDir();
    RunResult r = Tool({"-version", "-logtostderr", "-v=1", "-blog_dir=" + dir},
                       {{c.var, c.value}});
    EXPECT_EQ(r.status, c.status);
    for (const std::string& w : c.want) EXPECT_THAT(r.err, HasSubstr(w));
    for (const std::string& a : c.absent) {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr(a)));
    }
    // Not every case makes the disk log, so its line may be missing. When it is there it must be
    // the only one, however many flushes follow. The check for npos also keeps first + 1 from
    // wrapping to 0.
    const size_t first = r.err.find(kStart);
    if (first != std::string::npos) {
      EXPECT_EQ(r.err.find(kStart, first + 1), std::string::npos);
    }
    // -A lists hidden files too but leaves out "." and "..", so empty output means that nothing at
    // all was created, even in the cases that flushed.
    EXPECT_EQ(util::testutil::Run({"/bin/ls", "-A", dir}).out, "");
  }
}

// Bad list values on the command line are flag errors naming the piece.
TEST(CommandLineTest, RPCListFlagErrors) {
  // The first case has an empty piece between two commas, which is named as the unknown value "".
  // The second has two colons where one mapping allows a single one, and the whole mapping is
  // named.
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"-rpc_log_full_messages=client,,server",
       "invalid value \"client,,server\" for flag -rpc_log_full_messages: "
       "unknown rpc_log_full_messages value: \"\"\n"},
      {"-rpc_proxy_allowlist=a:b:c",
       "invalid value \"a:b:c\" for flag -rpc_proxy_allowlist: bad mapping "
       "a:b:c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    RunResult r = Tool({c.arg, "-version"});
    EXPECT_EQ(r.status, 2);
    // Only the start is compared, because more text follows a flag error on standard error, as
    // FlagErrorLeavesItsTextInTheStatusFile shows.
    EXPECT_THAT(r.err, ::testing::StartsWith(c.error));
  }
  // Valid values for the same two flags, read back through the listing to see how they were
  // understood. The proxy list uses both separators: ";" between mappings and "," between the
  // roles of one mapping.
  RunResult r = Tool({"-rpc_log_full_messages=client,server_response",
                      "-rpc_proxy_allowlist=a:b,c*;*:*", "-helpxml"});
  EXPECT_EQ(r.status, 2);
  // "client" stands for four kinds of message: request and response, each plain and streamed. The
  // result is printed in a fixed order and not as given: server_response, named last on the
  // command line, comes third, before the stream kinds.
  EXPECT_THAT(r.out, HasSubstr("<current>client_request,client_response,"
                               "server_response,client_stream_request,"
                               "client_stream_response</current>"));
  // The proxy list, in contrast, comes back exactly as it was written, wildcards included.
  EXPECT_THAT(r.out, HasSubstr("<current>a:b,c*;*:*</current>"));
}

TEST(CommandLineTest, SubsettingAlgorithmIsCheckedAtStart) {
  RunResult r = Tool({"-rpc_subsetting_algorithm=x", "-version"});
  // Any failure status will do; the message below is what identifies the cause. Standard output
  // must be empty, so the check comes before -version prints its banner.
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unknown --rpc_subsetting_algorithm \"x\""));
  EXPECT_EQ(r.out, "");
  // The two names that the flag's meaning lists as valid, "grindle" being the default. Both have
  // to pass the check at start-up and let the run end normally.
  for (std::string algo : {"deterministic", "grindle"}) {
    SCOPED_TRACE(algo);
    r = Tool({"-rpc_subsetting_algorithm=" + algo, "-version"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace qcm::migrate
