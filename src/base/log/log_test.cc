/*
 * Checks the logging front end by making real calls and then comparing what reached the sinks.
 * In-process tests log through the LogTest fixture, whose recording sink collects entries that
 * entries() hands back as a copy. Behaviour that ends the process runs inside RunChild, and the
 * test inspects the child's exit status, signal and standard error. Flags, start-up state and
 * environment variables are process-wide, so a test that changes one the fixture does not reset
 * has to restore it itself. Line expectations use __LINE__ offsets, so inserting a line inside
 * such a pair breaks them.
 */
#include "base/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log/log_test_util.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/tempdir.h"

namespace qcm::base::log {
namespace {

using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;
using testing::LogTest;
using ::testing::StartsWith;
using util::testutil::RunChild;

class FrontEndTest : public LogTest {};

// A space goes between two operands only when neither is a string: 1, 2 gives "1 2", while 1, "x",
// 2 gives "1x2". A call with no operands still logs an entry, with empty text.
TEST_F(FrontEndTest, PlainFormsJoinAsPrint) {
  Info("a", "b");
  Info(1, 2);
  Info("a", 1);
  Warning(1, "x", 2);
  Info();
  std::vector<Entry> e = entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].text, "ab");
  EXPECT_EQ(e[1].text, "1 2");
  EXPECT_EQ(e[2].text, "a1");
  EXPECT_EQ(e[3].text, "1x2");
  EXPECT_EQ(e[3].severity, Severity::kWarning);
  EXPECT_EQ(e[4].text, "");
}

// Logs through a depth form on behalf of its caller.
int g_log_for_caller_line = 0;

// Has to keep a stack frame of its own, because depth is counted in frames and inlining would
// remove the one that depth 0 names.
__attribute__((noinline)) void LogForCaller(int depth) {
  g_log_for_caller_line = __LINE__ + 1;
  InfoDepthf(depth, "depth %d", depth);
  // Leaves work after the log call, so the compiler cannot turn it into a tail call and drop this
  // frame before the stack is walked.
  asm volatile("" ::: "memory");
}

// Logs on behalf of its caller through an explicit location.
void LogWithLocation(std::source_location loc = std::source_location::current()) {
  ErrorDepthf(loc, "explicit");
}

TEST_F(FrontEndTest, CallSitesOfEachForm) {
  const int here = __LINE__ + 1;
  Infof("x %d", 3);
  const int caller_line = __LINE__ + 1;
  LogForCaller(1);
  LogForCaller(0);
  const int loc_line = __LINE__ + 1;
  LogWithLocation();
  V(0).Infof("verbose");
  const int verbose_line = __LINE__ - 1;
  const int macro_line = __LINE__ + 1;
  LOG(WARNING) << "streamed " << 5;

  std::vector<Entry> e = entries();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].file, "base/log/log_test.cc");
  EXPECT_EQ(e[0].line, here);
  EXPECT_EQ(e[0].text, "x 3");
  // Depth 1 names the caller of the function that logged.
  EXPECT_EQ(e[1].file, "base/log/log_test.cc");
  EXPECT_EQ(e[1].line, caller_line);
  // Depth 0 names the function that logged.
  EXPECT_EQ(e[2].line, g_log_for_caller_line);
  EXPECT_EQ(e[3].line, loc_line);
  EXPECT_EQ(e[3].severity, Severity::kError);
  EXPECT_EQ(e[4].line, verbose_line);
  EXPECT_TRUE(e[4].verbose);
  EXPECT_FALSE(e[0].verbose);
  EXPECT_EQ(e[5].line, macro_line);
  EXPECT_EQ(e[5].text, "streamed 5");
}

TEST_F(FrontEndTest, VerboseOffFormatsNothing) {
  struct Counting {
    int* calls;
    std::string String() const {
      ++*calls;
      return "s";
    }
  };
  int calls = 0;
  V(1).Infof("%v", Counting{&calls});
  // Here String() is called in the streamed expression itself, so the macro has to skip evaluating
  // its operands, not just discard the result.
  VLOG(1) << Counting{&calls}.String();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(flag::Set("v", "1").ok());
  V(1).Infof("%v", Counting{&calls});
  // One call is expected, since the recording sink is the sole sink here and formats the entry
  // once; the fixture's text sink list starts empty.
  EXPECT_EQ(calls, 1);
}

// A pattern without a slash is compared with the base name minus its extension; one with a slash
// is compared with the whole path. The first matching pattern decides: for
// migrate/migrator/migrator.cc, mig*=1 comes before migrator=4, so level 1 is on and level 2 is
// off.
TEST_F(FrontEndTest, VModulePatterns) {
  struct Case {
    std::string setting;
    const char* file;
    Level level;
    bool want;
  } cases[] = {
      {"reader=2", "a/b/reader.cc", 2, true},
      {"reader=2", "reader.src", 2, true},
      {"reader=2", "a/b/reader.cc", 3, false},
      {"reader=2", "a/b/writer.cc", 1, false},  // elsewhere v (0) decides
      {"korvane3/migrate/migrator/migrator=3", "migrate/migrator/migrator.cc", 3, true},
      {"korvane3/migrate/migrator/migrator=3", "other/migrator/migrator.cc", 1, false},
      {"korvane3/migrate/*/migrator=3", "migrate/x/migrator.cc", 3, true},
      {"mig*=1,migrator=4", "migrate/migrator/migrator.cc", 1, true},
      {"mig*=1,migrator=4", "migrate/migrator/migrator.cc", 2, false},
      {"m?grator=2", "x/migrator.cc", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.file);
    ASSERT_TRUE(flag::Set("vmodule", c.setting).ok());
    // CallSite supplies an invented path, so files that do not exist can be matched. A level is on
    // when it is at most the pattern's number, as 2 is for reader=2 and 3 is not.
    EXPECT_EQ(static_cast<bool>(VDepth(CallSite(c.file, 1), c.level)), c.want);
  }
}

// A pattern with a "/" matches "korvane3/" and the source path as the build
// records it (package path, no "src/", no build directory), without its
// extension: checked on this file's own call sites.
TEST_F(FrontEndTest, VModuleFullNameOfARealSourceFile) {
  struct Case {
    std::string setting;
    bool want;
  } cases[] = {
      {"korvane3/base/log/log_test=1", true},
      {"korvane3/base/log/*=1", true},
      {"korvane3/base/log/files_test=1", false},
      {"korvane3/src/base/log/log_test=1", false},
      {"base/log/log_test=1", false},
      {"korvane3/base/log/log_test.cc=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(flag::Set("vmodule", c.setting).ok());
    EXPECT_EQ(static_cast<bool>(V(1)), c.want);
  }
}

TEST_F(FrontEndTest, VModuleBadSettingKeepsOldPatterns) {
  ASSERT_TRUE(flag::Set("vmodule", "a=1,,b=2").ok());
  EXPECT_EQ(flag::Lookup("vmodule")->value->String(), "a=1,b=2");
  for (std::string bad : {"a=x", "=1", "a=", "a=1=2", "a"}) {
    SCOPED_TRACE(bad);
    Status s = flag::Set("vmodule", bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Text(), "syntax error: expect comma-separated list of filename=N");
    EXPECT_EQ(flag::Lookup("vmodule")->value->String(), "a=1,b=2");
  }
  // Shows that the old patterns still act and do not merely print: b=2 enables level 2 for x/b.cc.
  EXPECT_TRUE(VDepth(CallSite("x/b.cc", 1), 2));
}

TEST_F(FrontEndTest, ChangedVAppliesAfterResultsWereCached) {
  ASSERT_TRUE(flag::Set("vmodule", "zzz=5").ok());
  static const char kFile[] = "pkg/cached.cc";
  EXPECT_FALSE(VDepth(CallSite(kFile, 1), 1));  // caches level 0 for this site
  // Setting v has to invalidate cached levels, because zzz=5 does not match this site and its
  // level comes from v.
  ASSERT_TRUE(flag::Set("v", "1").ok());
  EXPECT_TRUE(VDepth(CallSite(kFile, 1), 1));
  EXPECT_TRUE(V(1));
}

// A wrapper that logs with its caller's location, as a message catalog does.
QCM_LOG_NOINLINE void LogForCaller(
    bool fatal_like,
    std::source_location loc = std::source_location::current()) {
  if (fatal_like) {
    WarningDepthf(loc, "traced for caller");
  } else {
    InfoDepthf(loc, "for caller");
  }
  QCM_LOG_NO_TAIL_CALL();
}

// Records the stack a structured sink asked for.
class StackSink : public logsink::Structured, public logsink::StackWanter {
 public:
  bool WantStack(const logsink::Meta&) override { return true; }
  logsink::PrintResult Printf(const logsink::Meta& meta, std::string_view,
                              std::span<const fmt::Arg>) override {
    stack = meta.stack ? meta.stack->String() : "";
    return {};
  }
  std::string stack;
};

// The stack of an entry whose location a wrapper handed in starts at that
// location, for an appended stack and for a sink that asks for one.
TEST_F(FrontEndTest, StackOfAHandedInLocationStartsThere) {
  StackSink wanter;
  logsink::RegisterStructuredSink(&wanter);
  // The two passes take different routes to the sink's stack: with a backtrace appended,
  // logsink::Printf reuses the program counters of arg_stack; without one it searches for the
  // given location with CallerWithArgsAt. Both must start at the same frame.
  for (bool appended : {false, true}) {
    SCOPED_TRACE(appended);
    const int line = __LINE__ + 4;
    const std::string at = "log_test.cc:" + std::to_string(line);
    ASSERT_TRUE(flag::Set("log_backtrace_at", appended ? at : "").ok());
    sink_.entries.clear();
    // A bool argument picks the overload that takes a location; an int would pick the depth form
    // above.
    LogForCaller(appended);
    ASSERT_TRUE(flag::Set("log_backtrace_at", "").ok());
    std::istringstream frames(wanter.stack);
    std::string function, position;
    std::getline(frames, function);
    std::getline(frames, position);
    EXPECT_THAT(function, HasSubstr("StackOfAHandedInLocationStartsThere"));
    // The trailing space ends the number, so a longer line number with the same leading digits
    // cannot match.
    EXPECT_THAT(position,
                HasSubstr("log_test.cc:" + std::to_string(line) + " "));
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].has_arg_stack, appended);
    if (appended) {
      size_t header = e[0].text.find("\n\nthread ");
      ASSERT_NE(header, std::string::npos);
      std::istringstream text(e[0].text.substr(header + 2));
      std::string header_line;
      std::getline(text, header_line);
      std::getline(text, function);
      std::getline(text, position);
      EXPECT_THAT(function, HasSubstr("StackOfAHandedInLocationStartsThere"));
      EXPECT_THAT(position, HasSubstr("log_test.cc:" + std::to_string(line)));
    }
  }
}

TEST_F(FrontEndTest, BacktraceAtAppendsStack) {
  // Names the line of the "traced" call, so the "plain" call just before it must stay without a
  // stack.
  const int line = __LINE__ + 3;
  ASSERT_TRUE(flag::Set("log_backtrace_at", "log_test.cc:" + std::to_string(line)).ok());
  Infof("plain");
  Infof("traced");
  std::vector<Entry> e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, "plain");
  EXPECT_FALSE(e[0].has_arg_stack);
  EXPECT_THAT(e[1].text, StartsWith("traced\n\nthread "));
  EXPECT_THAT(e[1].text, HasSubstr("BacktraceAtAppendsStack"));
  EXPECT_TRUE(e[1].has_arg_stack);
  EXPECT_EQ(e[1].text.back(), '\n');

  struct Bad {
    std::string setting, error;
  } bad[] = {
      {"reader:12", "syntax error: expect file.cc:234"},
      {"reader.src:-1", "negative value for line"},
      {"reader.src:x", "syntax error: expect file.cc:234"},
      {"reader.src:1:2", "syntax error: expect file.cc:234"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.setting);
    Status s = flag::Set("log_backtrace_at", b.setting);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Text(), b.error);
  }
  EXPECT_EQ(flag::Lookup("log_backtrace_at")->value->String(), "log_test.cc:" + std::to_string(line));
}

TEST_F(FrontEndTest, StderrThresholdFlag) {
  for (std::string ok : {"warning", "WARNING", "1"}) {
    SCOPED_TRACE(ok);
    // Moves the threshold away from warning first, so each spelling has to change it rather than
    // find it already set.
    ASSERT_TRUE(flag::Set("stderrthreshold", "error").ok());
    ASSERT_TRUE(flag::Set("stderrthreshold", ok).ok());
    EXPECT_EQ(StderrThreshold(), Severity::kWarning);
    EXPECT_EQ(flag::Lookup("stderrthreshold")->value->String(), "1");
  }
  for (std::string bad : {"4", "-1"}) {
    Status s = flag::Set("stderrthreshold", bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Text(), "Severity " + bad + " out of range (min 0, max 3).");
  }
  EXPECT_FALSE(flag::Set("stderrthreshold", "loud").ok());
  EXPECT_EQ(flag::Lookup("stderrthreshold")->def_value, "2");
  // TearDown does not reset this flag, so the default is put back here for later tests.
  ASSERT_TRUE(flag::Set("stderrthreshold", "2").ok());
}

TEST_F(FrontEndTest, StandardLoggerBridge) {
  std::unique_ptr<StandardLogger> logger = NewStandardLogger("error");
  logger->Write("reader.src:12: hello");
  logger->Write("hello");
  logger->Write("f:x: y");
  std::vector<Entry> e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].file, "reader.src");
  EXPECT_EQ(e[0].line, 12);
  EXPECT_EQ(e[0].text, "hello");
  EXPECT_EQ(e[0].severity, Severity::kError);
  EXPECT_EQ(e[1].file, "???");
  EXPECT_EQ(e[1].line, 1);
  EXPECT_EQ(e[1].text, "bad log format: hello");
  EXPECT_EQ(e[2].file, "f");
  EXPECT_EQ(e[2].line, 1);
  EXPECT_EQ(e[2].text, "bad line number: f:x: y");
  // Run in a child because a bad name ends the process. The message shows WARN because
  // ParseSeverity upper-cases its input first, and shortened names do not match.
  util::testutil::RunResult r = RunChild([] { NewStandardLogger("Warn"); });
  EXPECT_THAT(r.err, HasSubstr("log.NewStandardLogger(\"Warn\"): logsink: invalid severity \"WARN\""));
  EXPECT_NE(r.status, 0);
}

TEST_F(FrontEndTest, BeforeInitEverythingGoesToStderrWithPrefix) {
  std::string path = util::testutil::TestTempDir() + "/stderr_XXXXXX";
  // mkstemp rewrites the XXXXXX in place, so path then holds the real name for the read and unlink
  // below.
  int fd = mkstemp(path.data());
  std::string dir = util::testutil::MakeTempDir();
  internal::SetStderrFdForTest(fd);
  internal::ResetFilesForTest();
  ASSERT_TRUE(flag::Set("log_dir", dir).ok());
  ASSERT_TRUE(flag::Set("disable_log_to_disk", "false").ok());
  // SetUp emptied the text sink list, so the real sinks are added by hand. Disk logging is
  // switched on above to show that the start-up state alone holds the file sink back.
  logsink::RegisterTextSink(stderr_sink());
  logsink::RegisterTextSink(file_sink());
  korvane::SetStartupStateForTest(0);
  const int line = __LINE__ + 1;
  Infof("early %d", 1);
  korvane::SetStartupStateForTest(1);
  ASSERT_TRUE(flag::Set("disable_log_to_disk", "true").ok());
  ASSERT_TRUE(flag::Set("log_dir", "").ok());
  internal::SetStderrFdForTest(2);
  std::string text = testing::ReadFile(path);
  close(fd);
  unlink(path.c_str());
  EXPECT_THAT(text, StartsWith("ERROR: logging before korvane.Init: I"));
  EXPECT_THAT(text, ::testing::EndsWith(" log_test.cc:" + std::to_string(line) + "] early 1\n"));
  // The file sink took nothing before start-up: no file was created.
  EXPECT_TRUE(internal::FileNamesForTest(Severity::kInfo).empty());
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "log directory not empty";
  // The structured sinks still see the entry (the catalog sink drops it by
  // its own start-up check).
  EXPECT_EQ(entries().size(), 1u);
}

class FailingSink : public logsink::Text {
 public:
  logsink::PrintResult Emit(const logsink::Meta&, std::string_view) override {
    return {0, Status::New("disk on fire")};
  }
  bool Enabled(const logsink::Meta&) override { return true; }
};

TEST_F(FrontEndTest, FailingSinkExitsWithNoticeAndStatus2) {
  util::testutil::RunResult r = RunChild([] {
    static FailingSink failing;
    logsink::RegisterTextSink(&failing);
    // Registered after the failing sink, yet its line must still appear: an error does not stop
    // TextPrintf from calling the remaining sinks.
    logsink::RegisterTextSink(stderr_sink());
    ASSERT_TRUE(flag::Set("stderrthreshold", "0").ok());
    Infof("doomed");
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("] doomed\n"));
  EXPECT_THAT(r.err, HasSubstr("] log: exiting because of error: disk on fire\n"));
}

TEST_F(FrontEndTest, FatalAbortsWithStackAndExitfExitsWith1) {
  util::testutil::RunResult fatal = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    Fatalf("cannot go on: %d", 7);
  });
  // Fatalf aborts, so the child is reported by signal and its message carries a stack; Exitf below
  // ends with a plain status 1 and no stack.
  EXPECT_EQ(fatal.signal, SIGABRT);
  EXPECT_THAT(fatal.err, HasSubstr("] cannot go on: 7\n\nthread "));
  EXPECT_THAT(fatal.err, HasSubstr("FatalAbortsWithStackAndExitfExitsWith1"));

  util::testutil::RunResult exitf = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    Exitf("bad setting %q", "x");
  });
  EXPECT_EQ(exitf.status, 1);
  EXPECT_THAT(exitf.err, HasSubstr("] bad setting \"x\"\n"));
  EXPECT_THAT(exitf.err, ::testing::Not(HasSubstr("thread ")));

  util::testutil::RunResult check = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    int n = 2;
    CHECK(n == 3) << "n was " << n;
  });
  EXPECT_EQ(check.signal, SIGABRT);
  EXPECT_THAT(check.err, HasSubstr("] Check failed: n == 3 n was 2\n"));
}

// The value counts mebibytes and its prefix picks the base: 0x10 is 16 and 017 is octal 15, each
// shifted left by 20 bits. A product too large for 64 bits becomes UINT64_MAX.
TEST(EnvDefaultsTest, MaxLogSize) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {
      {"", 200ull << 20},
      {"0x10", 16ull << 20},
      {"017", 15ull << 20},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},  // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KORVANE_MAX_LOG_MB", c.value, 1);
    EXPECT_EQ(internal::MaxLogSizeFromEnv(), c.want);
  }
  setenv("KORVANE_MAX_LOG_MB", "ten", 1);
  // The child inherits the variable, so it must be unset after the run and not before; a value
  // that does not parse ends the process.
  util::testutil::RunResult r = RunChild([] { internal::MaxLogSizeFromEnv(); });
  unsetenv("KORVANE_MAX_LOG_MB");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("log: error parsing KORVANE_MAX_LOG_MB=\"ten\": "));
}

}  // namespace
}  // namespace qcm::base::log
