/*
 * The first half parses argument lists in this process on a fresh ProbeSet, whose errors come back
 * as Status, and compares error text, flag values, leftover arguments and captured output. The
 * ProcessFlagsTest half starts the program at FLAGPROBE_PATH through Probe(), because errors and
 * help requests on the process set end the process. There the evidence is the exit status, both
 * output streams and the STATUS file in a directory passed by environment variable. Most
 * expectations compare complete text, so a change of wording, spacing or flag order in the
 * listings has to be repeated here.
 */
#include "base/flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "util/testutil/subprocess.h"

namespace qcm::base::flag {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A set like the process set, but returning its errors.
struct ProbeSet {
  // kContinueOnError makes Parse return its error instead of ending the test program. The names
  // are chosen for their overlap: "nobody" could also be read as a negated "body", while "nob" is
  // declared nowhere and can only mean the negation of "b".
  ProbeSet() : set("probe", ErrorHandling::kContinueOnError) {
    set.SetOutput(&out);
    set.Int64("x", 0, "an int64");
    set.Uint64("u", 0, "a uint64");
    set.Bool("b", false, "a bool");
    set.Bool("nobody", false, "begins with no");
    set.String("s", "", "a string");
    set.Float64("f", 0, "a float");
    set.StringList("l", {}, "a list");
    set.MultiString("m", {}, "repeated");
    // RegisterFlag declares undefok on the process set only, so this set needs its own for the
    // tolerance cases.
    set.StringList("undefok", {}, "tolerated");
  }
  // Declared before the set so that it is built first and destroyed last; SetOutput keeps a bare
  // pointer to it.
  std::ostringstream out;
  FlagSet set;
};

struct ParseCase {
  std::vector<std::string> args;
  // Only the flags named here are compared, so a case must list a flag to show that it was left
  // alone.
  std::map<std::string, std::string> want;  // flag -> String() after parsing
  std::vector<std::string> rest;
};

TEST(FlagSetParseTest, AcceptedCommandLines) {
  // A boolean takes a value only after "=", so in {"-b", "false"} the word "false" is left over
  // and b is true. Parsing stops at "--", which is dropped, or at "-", "" or a plain word, which
  // are kept; a later -x=1 then stays an argument and x remains 0. Integer prefixes choose the
  // base: 0x1F is 16 + 15 = 31, and 017 is 8 + 7 = 15. A repeated -l replaces the list, while a
  // repeated -m appends to it. Tolerance does not depend on order: -zzz may precede the -undefok
  // that names it.
  const ParseCase cases[] = {
      {{"-x=1"}, {{"x", "1"}}, {}},
      {{"--x=1"}, {{"x", "1"}}, {}},
      {{"-x", "1"}, {{"x", "1"}}, {}},
      {{"--x", "1", "tail"}, {{"x", "1"}}, {"tail"}},
      {{"-s", "-y"}, {{"s", "-y"}}, {}},
      {{"-s=a=b"}, {{"s", "a=b"}}, {}},
      {{"-b"}, {{"b", "true"}}, {}},
      {{"-b=true"}, {{"b", "true"}}, {}},
      {{"-b", "-nob"}, {{"b", "false"}}, {}},
      {{"-b", "-nob=true"}, {{"b", "false"}}, {}},
      {{"-b", "false"}, {{"b", "true"}}, {"false"}},
      {{"-b=0"}, {{"b", "false"}}, {}},
      {{"-nobody"}, {{"nobody", "true"}, {"b", "false"}}, {}},
      {{"--", "-x=1"}, {{"x", "0"}}, {"-x=1"}},
      {{"-", "-x=1"}, {{"x", "0"}}, {"-", "-x=1"}},
      {{"", "-x=1"}, {{"x", "0"}}, {"", "-x=1"}},
      {{"plain", "-x=1"}, {{"x", "0"}}, {"plain", "-x=1"}},
      {{"-x=0x1F"}, {{"x", "31"}}, {}},
      {{"-x=017"}, {{"x", "15"}}, {}},
      {{"-x=0o17"}, {{"x", "15"}}, {}},
      {{"-x=0b101"}, {{"x", "5"}}, {}},
      {{"-x=1_000"}, {{"x", "1000"}}, {}},
      {{"-x=-0X_1f"}, {{"x", "-31"}}, {}},
      {{"-x=-9223372036854775808"}, {{"x", "-9223372036854775808"}}, {}},
      {{"-u=18446744073709551615"}, {{"u", "18446744073709551615"}}, {}},
      {{"-f=1e6"}, {{"f", "1e+06"}}, {}},
      {{"-f=0.25"}, {{"f", "0.25"}}, {}},
      {{"-l="}, {{"l", ""}}, {}},
      {{"-l=a,,b"}, {{"l", "a,,b"}}, {}},
      {{"-l=a", "-l=c,d"}, {{"l", "c,d"}}, {}},
      {{"-m", "a", "-m=b c"}, {{"m", "[a b c]"}}, {}},
      {{"-zzz", "-undefok=zzz"}, {}, {}},
      {{"-nozzz=1", "-undefok=yyy,zzz"}, {}, {}},
      {{"-undefok=zzz", "-zzz", "5", "-x=1"}, {{"x", "0"}}, {"5", "-x=1"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each case, since values and the record of set flags would otherwise carry
    // over.
    ProbeSet p;
    Status err = p.set.Parse(c.args);
    ASSERT_TRUE(err.ok()) << err.Text() << "\n" << p.out.str();
    // An accepted line prints nothing, not even for an undefined flag that -undefok tolerates.
    EXPECT_EQ(p.out.str(), "");
    for (const auto& [name, want] : c.want) {
      EXPECT_EQ(p.set.Lookup(name)->value->String(), want) << name;
    }
    EXPECT_EQ(p.set.Args(), c.rest);
  }
}

TEST(FlagSetParseTest, RejectedCommandLinesReportTheErrorAndTheUsage) {
  // A syntax or value error is reported for the one flag at fault, but undefined flags are
  // gathered and reported together: "-a -x=1 -c=2" parses x and then names both -a and -c, without
  // their values. An undefok entry covers the negated form too, so undefok=a excuses -a and -noa
  // and leaves only -c. A single underscore may separate digits, a double one may not.
  // 9223372036854775808 is one above the largest int64.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-x"}, "flag needs an argument: -x"},
      {{"-x=1__0"},
       "invalid value \"1__0\" for flag -x: strconv.ParseInt: parsing "
       "\"1__0\": invalid syntax"},
      {{"-x", "abc"},
       "invalid value \"abc\" for flag -x: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"-x=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -x: strconv.ParseInt: "
       "parsing "
       "\"9223372036854775808\": value out of range"},
      {{"-u=-1"},
       "invalid value \"-1\" for flag -u: strconv.ParseUint: parsing \"-1\": "
       "invalid syntax"},
      {{"-f=1e999"},
       "invalid value \"1e999\" for flag -f: strconv.ParseFloat: parsing "
       "\"1e999\": value out "
       "of range"},
      {{"-b=maybe"},
       "invalid boolean value \"maybe\" for  -b: strconv.ParseBool: parsing "
       "\"maybe\": invalid "
       "syntax"},
      {{"-a", "-x=1", "-c=2"}, "flags provided but not defined: -a -c"},
      {{"-undefok=a", "-a", "-noa", "-c"},
       "flags provided but not defined: -c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProbeSet p;
    Status err = p.set.Parse(c.args);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.error);
    // The error line comes first, then the usage listing. None of these flags is important, yet
    // they are listed, because DefaultUsage without a print filter shows every visible flag. Only
    // the start is compared, up to "b", the first name in order.
    EXPECT_THAT(
        p.out.str(),
        StartsWith(c.error + "\nUsage of probe:\n  -b=false: a bool\n"));
  }
}

TEST(FlagSetParseTest, FailedValueKeepsWhatTheParserLeft) {
  ProbeSet p;
  // Parse takes a span, which needs a real container behind it; the temporary vector lives until
  // the call has returned.
  EXPECT_FALSE(
      p.set.Parse(std::vector<std::string>{"-x=99999999999999999999"}).ok());
  // The out-of-range text is rejected, yet the value has already moved to the nearest int64 limit.
  // Code that goes on after a failed parse must not expect the default of 0 here.
  EXPECT_EQ(p.set.Lookup("x")->value->String(), "9223372036854775807");
  // The failed flag is not counted as set, even though its value changed.
  EXPECT_EQ(p.set.NFlag(), 0u);
}

TEST(FlagSetTest, SetLookupAndVisitAll) {
  ProbeSet p;
  Status err = p.set.Set("nosuch", "1");
  EXPECT_EQ(err.Text(), "no such flag -nosuch");
  EXPECT_FALSE(p.set.Set("x", "z").ok());
  EXPECT_EQ(p.set.NFlag(), 0u);
  EXPECT_TRUE(p.set.Set("x", "12").ok());
  EXPECT_EQ(p.set.NFlag(), 1u);
  // def_value is text taken at declaration, so it still reads "0" after the value has become 12.
  EXPECT_EQ(p.set.Lookup("x")->def_value, "0");
  std::string names;
  p.set.VisitAll([&](const Flag& f) { names += f.name + " "; });
  EXPECT_EQ(names, "b f l m nobody s u undefok x ");
  // The path comes from the call site of the declaration, here the ProbeSet constructor in this
  // directory. As it is not "main", the flag is not important.
  EXPECT_EQ(p.set.Lookup("x")->import_path, "base/flag");
  EXPECT_FALSE(p.set.Lookup("x")->important);
}

TEST(FlagSetTest, HelpFullListsEveryVisibleFlagAndReturnsErrHelp) {
  ProbeSet p;
  // Hiding works on the live Flag that Lookup returns; "u" is then absent from the listing
  // expected below.
  p.set.Lookup("u")->hidden = true;
  Status err = p.set.Parse(std::vector<std::string>{"-helpfull"});
  // The set returns its errors, so the help request arrives as a Status to be recognised with Is;
  // on the process set the same request ends the process.
  EXPECT_TRUE(err.Is(ErrHelp()));
  EXPECT_EQ(p.out.str(),
            "Usage of probe:\n"
            "  -b=false: a bool\n"
            "  -f=0: a float\n"
            "  -l=: a list\n"
            "  -m=: repeated\n"
            "  -nobody=false: begins with no\n"
            "  -s=\"\": a string\n"
            "  -undefok=: tolerated\n"
            "  -x=0: an int64\n");
}

TEST(FlagSetTest, HelpXMLEscapesEveryText) {
  // The program element takes the set's own name here, since this is not the process set, and the
  // name needs escaping as well.
  FlagSet set("prog <1>", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  // The last two bytes fail for different reasons: 0x01 is valid UTF-8 but not an XML character,
  // and 0xFF is not UTF-8 at all. Each becomes its own U+FFFD, hence EF BF BD twice in the
  // expected text.
  set.String("s", "a&b", "say \"it's\"\t<now>\r\n\x01\xff");
  set.Float64("f", 1.5, "");
  // A kind of its own without a type description.
  class Plain : public Value {
    // The overrides are private, which is no obstacle, as the set calls them through Value, where
    // access is checked. TypeDescription is left to the base class, and the type element comes out
    // empty.
    std::any Get() const override { return {}; }
    Status Set(std::string_view) override { return Status(); }
    std::string String() const override { return "p"; }
  };
  set.Var(std::make_unique<Plain>(), "own", "own kind");
  ASSERT_TRUE(set.HelpXML().ok());
  // The flags appear in name order (f, own, s), not in the order declared. An empty text still
  // gives an opening and a closing tag.
  EXPECT_EQ(
      out.str(),
      "<AllFlags><program>prog &lt;1&gt;</program><usage></usage>"
      "<flag><file>base/flag</file><name>f</name><meaning></"
      "meaning><default>1.5</default>"
      "<current>1.5</current><type>string</type></flag>"
      "<flag><file>base/flag</file><name>own</name><meaning>own kind</meaning>"
      "<default>p</default><current>p</current><type></type></flag>"
      "<flag><file>base/flag</file><name>s</name>"
      "<meaning>say "
      "&#34;it&#39;s&#34;&#x9;&lt;now&gt;&#xD;&#xA;\xEF\xBF\xBD\xEF\xBF\xBD</"
      "meaning>"
      "<default>a&amp;b</default><current>a&amp;b</current><type>string</"
      "type></flag>"
      "</AllFlags>\n");
}

// ---- The process set, through a real program (these paths end it) ----

const std::string kProbe = FLAGPROBE_PATH;

util::testutil::RunResult Probe(std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}) {
  // The program path goes first, as in argv; the usage heading and the XML program element repeat
  // it.
  args.insert(args.begin(), kProbe);
  // emplace leaves an existing key alone, so a test that passes its own status directory keeps it.
  env.emplace("KORVANE_STATUS_DIR", "");
  return util::testutil::Run(args, env);
}

// The usage listing of the probe's important flags.
const std::string kImportantUsage =
    "Usage of " + kProbe + ":\n" +
    "  -b=false: a bool\n"
    "  -f=1e+06: a float\n"
    "  -i=7: an int\n"
    "  -l=a,b: a list\n"
    "  -m=: a repeated string\n"
    "  -nobody=false: a bool whose name begins with no\n"
    "  -s=\"say \\\"hi\\\"\": a string\n"
    "  -u=0: a uint64\n"
    "  -version=false: Print version information and exit\n"
    "  -x=0: an int64\n";

TEST(ProcessFlagsTest, ParsesTheCommandLineThenRunsHooksInOrder) {
  // "rest" ends the flags, so -i=1 is printed as an argument and i keeps its default of 7. The
  // retired flag is accepted plain and negated with a value, and is reported once. -gone=1 passes
  // only because undefok names it.
  auto r = Probe({"-x", "0x10", "-b", "-s=", "-m", "a", "-m", "b", "-oldflag",
                  "-nooldflag=7", "-undefok=gone", "-gone=1", "-f", "2.5",
                  "rest", "-i=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hook A\nhook B\nhook C\n"
            "x=16 i=7 u=0 b=true nobody=false s=\"\" f=2.5 l=\"a,b\" m=\"[a "
            "b]\" version=false\n"
            "args: \"rest\" \"-i=1\"\n"
            "retired: oldflag\n");
  EXPECT_THAT(r.err, HasSubstr("exit hook ran\n"));
}

// Retired flags given on the command line are WARNING entries of the leveled
// log: the standard-error threshold decides whether they show there, and they
// reach the log files.
TEST(ProcessFlagsTest, RetiredFlagWarningsAreLeveledLogEntries) {
  const std::string dir = util::testutil::MakeTempDir();
  // The entry must be a W line from retiredflag.cc; the flag name and a newline are added below,
  // so the name has to end the line.
  const std::string warning_re =
      "W[0-9]{4} [^\n]*retiredflag.cc:[0-9]+\\] WARNING: setting retired "
      "flag --";
  struct Case {
    std::vector<std::string> args;
    bool on_stderr;
  } cases[] = {
      {{"-oldflag", "-olderflag=x", "-stderrthreshold=1"}, true},
      {{"-oldflag", "-olderflag=x", "-alsologtostderr"}, true},
      {{"-oldflag", "-olderflag=x"}, false},  // default threshold: ERROR
      {{"-oldflag", "-olderflag=x", "-stderrthreshold=2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("-log_dir=" + dir);
    // Set explicitly because each case also looks for the entries in a log file under dir, whether
    // or not they show on standard error.
    args.push_back("-disable_log_to_disk=false");
    auto r = Probe(args, {{"FLAGPROBE_LOG", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"oldflag", "olderflag"}) {
      const std::string re = warning_re + name + "\n";
      // Comparing with on_stderr also proves absence: the warning must be missing when the
      // threshold is above WARNING.
      EXPECT_EQ(std::regex_search(r.err, std::regex(re)), c.on_stderr) << r.err;
      EXPECT_TRUE(std::regex_search(
          util::testutil::ReadFile(dir + "/flagprobe.WARNING"),
          std::regex(re)));
    }
  }
}

TEST(ProcessFlagsTest, ErrorsEndWithStatusTwoAndLeaveTheStatusFile) {
  // The last case shows that -only_check_args does not soften an error: a bad value still ends
  // with status 2.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nosuch", "-x=1", "-zz"},
       "flags provided but not defined: -nosuch -zz"},
      {{"-x=1z"},
       "invalid value \"1z\" for flag -x: strconv.ParseInt: parsing \"1z\": "
       "invalid "
       "syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-oldflag", "-s"}, "flag needs an argument: -s"},
      {{"-only_check_args", "-b=2"},
       "invalid boolean value \"2\" for  -b: strconv.ParseBool: parsing \"2\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A directory per run, so the STATUS file read below can only come from this case.
    std::string dir = util::testutil::MakeTempDir();
    auto r = Probe(c.args, {{"KORVANE_STATUS_DIR", dir}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        c.error + "\n" + kImportantUsage +
            "error during flag parsing, exiting cleanly with status 2...\n"
            "exit hook ran\n");
    // The file holds the bare error text, without the usage listing or a newline.
    EXPECT_EQ(util::testutil::ReadFile(dir + "/STATUS"), c.error);
  }
}

TEST(ProcessFlagsTest, OnlyCheckArgsEndsBeforeTheHooks) {
  // Standard output stays empty, so neither the start-up hooks nor the value dump ran; the exit
  // hook still does.
  auto r = Probe({"-only_check_args", "-x=3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exit hook ran\n");
}

TEST(ProcessFlagsTest, HelpListings) {
  // A marker that no status text equals; it stands for "no STATUS file" and is turned into
  // ReadFile's "<missing>" below.
  const std::string no_status = "\x01none";
  // With a pattern, names are tried first, then import paths, then help texts, and the first kind
  // with a match decides the whole listing. "elsewhere" occurs in no name or path and is found in
  // a help text. "oldflag" finds nothing because hidden flags do not count.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // standard error
    std::string out;  // standard output; "*" means "starts with <AllFlags>"
    std::string status_file;
  } cases[] = {
      {{"-help"}, kImportantUsage, "", no_status},
      {{"-helpshort", "-x=1"}, kImportantUsage, "", no_status},
      {{"-x=1", "-help", "^[xi]$"},
       "Usage of " + kProbe + ":\n  -i=7: an int\n  -x=0: an int64\n",
       "",
       no_status},
      // No name matches "xq/": the import path chooses, over the help text.
      {{"-help=xq/"},
       "Usage of " + kProbe +
           ":\n  -other_flag=\"o\": declared <elsewhere> & \"quoted\"\n\n  "
           "-xq_level=3: probe "
           "level\n",
       "",
       no_status},
      {{"-help=elsewhere"},
       "Usage of " + kProbe +
           ":\n  -other_flag=\"o\": declared <elsewhere> & \"quoted\"\n\n",
       "",
       no_status},
      {{"-help=oldflag"},
       "flag: no flags match help pattern \"oldflag\"\n",
       "",
       no_status},
      {{"-help", "a(b"},
       "flag: error in regular expression for -help: error parsing regexp: "
       "missing closing ): "
       "`a(b`\n",
       "",
       no_status},
      {{"-helpfull"}, "", "", "flag: help requested"},
      {{"-helpxml"}, "", "*", "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string dir = util::testutil::MakeTempDir();
    auto r = Probe(c.args, {{"KORVANE_STATUS_DIR", dir}});
    // Help ends with status 2 even when the listing succeeds.
    EXPECT_EQ(r.status, 2);
    if (c.args[0] == "-helpfull") {
      EXPECT_THAT(r.err,
                  StartsWith("Usage of " + kProbe + ":\n  -b=false: a bool\n"));
      EXPECT_THAT(r.err, HasSubstr("  -other_flag=\"o\""));
      EXPECT_THAT(r.err, HasSubstr("  -undefok=: comma-separated list"));
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("oldflag")));
    } else {
      EXPECT_EQ(r.err, c.err + "exit hook ran\n");
    }
    if (c.out == "*") {
      EXPECT_THAT(
          r.out,
          StartsWith("<AllFlags><program>" + kProbe +
                     "</program><usage></usage><flag><file>main</file><name>b"
                     "</name><meaning>a bool</meaning><default>false</default>"
                     "<current>false</current><type>bool</type></flag>"));
      EXPECT_THAT(
          r.out,
          HasSubstr("<name>f</name><meaning>a float</meaning><default>1e+06"
                    "</default><current>1e+06</current><type>string</type>"));
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("oldflag")));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    std::string status = util::testutil::ReadFile(dir + "/STATUS");
    // FlagSet::Help exits by itself and leaves no STATUS file, whereas -helpfull and -helpxml
    // leave the text of ErrHelp there.
    EXPECT_EQ(status, c.status_file == no_status ? "<missing>" : c.status_file);
  }
}

TEST(ProcessFlagsTest, RedefinitionOnlyForTheAllowedNames) {
  // The redeclared flag takes the command line's value, as the dump shows version=true.
  auto ok = Probe({"-version"}, {{"FLAGPROBE_REDEFINE", "version"}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr(" version=true\n"));

  // The name alone is not enough: "version" is refused when the second declaration comes from
  // xq/probe instead of the entry package.
  struct Case {
    std::string redefine, text;
  } cases[] = {
      {"x", kProbe + " flag redefined: x first defined at: \"main\" redefined "
                     "at: \"main\""},
      {"version-other", kProbe + " flag redefined: version first defined at: "
                                 "\"main\" redefined at: \"xq/probe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redefine);
    auto r = Probe({}, {{"FLAGPROBE_REDEFINE", c.redefine}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The text appears twice, first as a message and then in the panic line, and the exit hook
    // still runs.
    EXPECT_EQ(r.err, c.text + "\npanic: " + c.text + "\nexit hook ran\n");
  }
}

TEST(ProcessFlagsTest, StartupFlusherFlushesThreeSecondsAfterInit) {
  // A run that finishes at once ends before the flusher fires; the second run waits, and the flush
  // shows up after the start-up hooks and before the value dump.
  auto quick = Probe({});
  EXPECT_EQ(quick.status, 0);
  EXPECT_THAT(quick.out, ::testing::Not(HasSubstr("flush hook ran")));
  auto r = Probe({}, {{"FLAGPROBE_WAIT_FLUSH", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out,
              StartsWith("hook A\nhook B\nhook C\nflush hook ran\nx=0 "));
}

TEST(ProcessFlagsTest, SecondInitStopsTheProcess) {
  auto r = Probe({"-x=1"}, {{"FLAGPROBE_INIT_TWICE", "1"}});
  EXPECT_EQ(r.status, 2);
  // The hooks ran once, for the first Init; the second stops the process before any value is
  // dumped.
  EXPECT_EQ(r.out, "hook A\nhook B\nhook C\n");
  // The plain logger's date and time, then the text; then the panic line.
  EXPECT_THAT(r.err,
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                  "korvane.Init/InitArchive: called multiple times\n"
                  "panic: korvane.Init/InitArchive: called multiple times\n"
                  "exit hook ran\n"));
}

}  // namespace
}  // namespace qcm::base::flag
