// The default privacy attributes at start-up, through the real program: a
// bad flag value ends start-up with status 1, bad environment values are
// logged and skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil/subprocess.h"

namespace qcm::migrate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::Run;
using util::testutil::RunResult;

// Starts the program once with the case's flags and environment and gives back its status and
// output. The "-version" flag gives the run something short to do, so a start-up that passes ends
// with status 0, and the threshold flag sends ERROR lines to stderr, where the tests look for
// them.
RunResult Tool(std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
  // The program path has to be the first element, so the fixed part goes in front of the case's
  // flags, which keep their own order behind it.
  args.insert(args.begin(), {TOOL_PATH, "-version", "-stderrthreshold=ERROR"});
  // emplace leaves a key that is already there alone, so a case that sets one of these two
  // variables itself keeps its own value.
  env.emplace("TMPDIR", "/var/tmp//qcm/");
  env.emplace("KORVANE_STATUS_DIR", "");
  return Run(args, env);
}

// Both start-up tests use this text: a bad flag must produce it, and an accepted configuration
// must not.
constexpr char kFatal[] = "Could not initialize PrivacyContext defaults: ";

// Each flag value fails for a different reason: "garbage" cannot be parsed at all, while the
// break-glass text is read far enough for its number -1 to be compared with the lower limit 0.
TEST(PrivacyDefaultsTest, BadFlagEndsStartUp) {
  struct Case {
    const char* name;
    std::string flag;
    std::string want;
  };
  const Case cases[] = {
      {"no form parses", "garbage",
       "Invalid value from flag: garbage Error: failed to parse "
       "DataProtectionAttributes"},
      {"break-glass reason out of range",
       "policies_breakglass { policy: DMA52 reasons { kelvado_id: -1 } }",
       "value -1 < lower limit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tool({"-ddt_default_configuration=" + c.flag});
    EXPECT_EQ(r.status, 1);
    // The fixed prefix and the reason are looked for separately, so the test does not depend on
    // what the log puts around them.
    EXPECT_THAT(r.err, HasSubstr(kFatal));
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
}

// Covers values that must not stop the program: a bad flag with the feature switched off, the
// accepted spellings of the flag, and bad environment variables. A case with an empty `logged`
// list expects a quiet start.
TEST(PrivacyDefaultsTest, AcceptedValuesStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> logged;  // ERROR lines expected on stderr
  };
  // "CAQ=" is default_product_id 4 in base64.
  const Case cases[] = {
      {"disabled skips a bad flag",
       {"-ddt_enable_default_configuration=false",
        "-ddt_default_configuration=garbage"},
       {},
       {}},
      {"text form",
       {"-ddt_default_configuration=default_product_id: 4"},
       {},
       {}},
      {"base64", {"-ddt_default_configuration=CAQ="}, {}, {}},
      {"b and base64",
       {"-ddt_default_configuration=bCAQ="},
       {},
       {"--ddt_default_configuration flag incorrectly generated with a 'b' "
        "prefix."}},
      {"bad environment values",
       {},
       {{"DATA_PROTECTION_ATTRIBUTES", "junk!"},
        {"DRAVIK_TECH_LABELS", "junk"}},
       {"Invalid value from environment variable: DATA_PROTECTION_ATTRIBUTES. "
        "Value: junk!, Error: failed to parse DataProtectionAttributes",
        "Invalid value from environment variable: DRAVIK_TECH_LABELS. Value: "
        "junk\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tool(c.args, c.env);
    // On a wrong status the program's stderr is printed, since it holds the reason for the exit.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(kFatal)));
    // The environment case sets two bad variables in one run and expects a line for each, so the
    // first failure must not keep the second variable from being read.
    for (const std::string& line : c.logged)
      EXPECT_THAT(r.err, HasSubstr(line));
    // The quiet check applies only where no line is expected, because an expected ERROR line would
    // trip it.
    if (c.logged.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("E1")));
    }
  }
}

// Calls the subprocess helper directly, since Tool would add "-version" to the command line. Each
// text holds a flag's name, its default and its description, so a change to any of these fails the
// test.
TEST(PrivacyDefaultsTest, HelpfullListsTheFlags) {
  RunResult r = util::testutil::Run({TOOL_PATH, "-helpfull"},
                                    {{"KORVANE_STATUS_DIR", ""}});
  // Printing the help ends with status 2, unlike the version run, which ends with 0.
  EXPECT_EQ(r.status, 2);
  for (const char* line :
       {"  -ddt_default_configuration=\"\": Configuration protocol buffer "
        "value of type dravik.DataProtectionAttributes providing default "
        "PrivacyContext values. See go/ddt-default-configuration for "
        "details.\n",
        "  -ddt_enable_default_configuration=true: Enable configuration of "
        "default PrivacyContext attribute values when not in incoming RPC "
        "context.\n",
        "  -ddt_set_product_id_setter_hash=true: If true, a hash of the job "
        "that set Product ID will be set into the PrivacyContext.\n"}) {
    // Substring matches leave the order of the flags free and allow others in the list.
    EXPECT_THAT(r.err, HasSubstr(line));
  }
}

// The propagation flags of the privacy-context holder; two of the texts
// have no final period.
TEST(PrivacyDefaultsTest, HelpfullListsThePropagationFlags) {
  RunResult r = util::testutil::Run({TOOL_PATH, "-helpfull"},
                                    {{"KORVANE_STATUS_DIR", ""}});
  EXPECT_EQ(r.status, 2);
  const std::string link = "go/privacy-context-propagation";
  // The elements are std::string because several are joined with `link` at run time; the temporary
  // vector lives until the loop ends.
  for (const std::string& line : std::vector<std::string>{
           "  -compare_privacy_context_with_tallix_tags=false: If true, will "
           "compare the product id set in tallix tags with the value set in "
           "the PrivacyContext, and output results to tessalo.\n",
           "  -ddt_enable_multihop_propagation_of_evaluation_result=true: If "
           "true, PolicyEvaluationResults will be merged from the RPC "
           "response into PrivacyContext, and this enabling multihop "
           "propagation of PolicyEvaluationResult\n",
           "  -ddt_grpc_backward_propagation=true: If true, PrivacyContext (" +
               link +
               ") backward propagation will be enabled for gRPC unary.\n",
           "  -ddt_grpc_propagation=true: If true, PrivacyContext (" + link +
               ") forward propagation will be enabled for gRPC unary.\n",
           "  -ddt_grpc_stream_propagation=true: If true, PrivacyContext (" +
               link +
               ") forward propagation will be enabled for streaming RPC.\n",
           "  -ddt_lib_backward_propagation=true: If true, PrivacyContext "
           "backward propagation will be enabled on the response path for "
           "Pellin unary and streaming RPC.\n",
           "  -ddt_product_id_from_env=true: DEPRECATED: Set product id in "
           "PrivacyContext of outgoing RPC requests from env variable "
           "DATA_PROTECTION_ATTRIBUTES. Use --ddt_enable_default_configuration "
           "instead.\n",
           "  -ddt_rpc_propagation=true: If true, PrivacyContext (" + link +
               ") forward propagation will be enabled for Pellin unary and "
               "legacy streaming RPC.\n",
           "  -ddt_rpc_stream_backward_propagation=true: If true, "
           "PrivacyContext (" +
               link +
               ") backward propagation will be enabled for pellin "
               "bidi-streaming RPC.\n",
           "  -ddt_rpc_stream_propagation=true: If true, PrivacyContext (" +
               link +
               ") forward propagation will be enabled for pellin "
               "bidi-streaming RPC.\n",
           "  -ddt_trace=true: If true, PrivacyContext changes will be added "
           "to traces (dolmarz, quenda)\n"}) {
    // Each text ends with its newline, which pins the end of the description: a period added to
    // one that has none would fail here.
    EXPECT_THAT(r.err, HasSubstr(line));
  }
}

}  // namespace
}  // namespace qcm::migrate
