#include "base/log/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/coverdata/coverdata.h"
#include "base/exit/exit.h"
#include "base/log/log_test_util.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/task_limit.h"
#include "util/testutil/tempdir.h"

namespace qcm::base::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::LogTest;
using ::testing::MatchesRegex;
using testing::ReadFile;
using ::testing::StartsWith;
using util::testutil::RunChild;

namespace fs = std::filesystem;

class FilesTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    dir_ = util::testutil::MakeTempDir();
    ASSERT_TRUE(flag::Set("log_dir", dir_).ok());
    ASSERT_TRUE(flag::Set("disable_log_to_disk", "false").ok());
    internal::ResetFilesForTest();
    logsink::RegisterTextSink(file_sink());
  }
  void TearDown() override {
    internal::ResetFilesForTest();
    internal::SetMaxSizeForTest(200ull << 20);
    ASSERT_TRUE(flag::Set("disable_log_to_disk", "true").ok());
    ASSERT_TRUE(flag::Set("log_dir", "").ok());
    fs::remove_all(dir_);
    LogTest::TearDown();
  }
  std::string dir_;
};

std::string Prefix() {
  const internal::ProcessInfo& p = internal::Proc();
  return "log_test." + p.host + "." + p.user + ".log.";
}

TEST_F(FilesTest, FirstErrorCreatesThreeFilesWithHeaderAndLinks) {
  Errorf("first %s", "error");
  std::vector<std::string> info = internal::FileNamesForTest(Severity::kInfo);
  std::vector<std::string> warning = internal::FileNamesForTest(Severity::kWarning);
  std::vector<std::string> error = internal::FileNamesForTest(Severity::kError);
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(warning.size(), 1u);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(internal::FileNamesForTest(Severity::kFatal).empty());
  std::string stamp_re = "[0-9]{8}-[0-9]{6}\\." + std::to_string(getpid());
  EXPECT_THAT(info[0], MatchesRegex(dir_ + "/" + Prefix() + "INFO\\." + stamp_re));
  // All three files carry the same time in their names.
  EXPECT_EQ(info[0].substr(info[0].size() - 20), error[0].substr(error[0].size() - 20));
  EXPECT_EQ(fs::read_symlink(dir_ + "/log_test.ERROR"), fs::path(error[0]).filename());
  EXPECT_EQ(fs::read_symlink(dir_ + "/log_test.INFO"), fs::path(info[0]).filename());

  Infof("later info");
  ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
  std::string info_text = ReadFile(info[0]);
  std::string error_text = ReadFile(error[0]);
  std::vector<std::string> header;
  std::istringstream in(error_text);
  for (std::string line; std::getline(in, line) && header.size() < 8;) header.push_back(line);
  ASSERT_EQ(header.size(), 8u);
  EXPECT_THAT(header[0], MatchesRegex("Log file created at: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(header[1], "Running on machine: " + internal::Proc().host);
  EXPECT_EQ(header[2], "Binary: Built on Dec 31 1969 16:00:00 -0800 (0)");
  EXPECT_EQ(header[3], "Binary: Built at redacted@redacted:.");
  EXPECT_THAT(header[4], StartsWith("Binary: Built with "));
  EXPECT_THAT(header[4], EndsWith(" for darwin/amd64"));
  EXPECT_EQ(header[5], "Previous log: <none>");
  EXPECT_EQ(header[6], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  EXPECT_THAT(header[7], MatchesRegex("E[0-9]{4} .* files_test.cc:[0-9]+\\] first error"));
  EXPECT_THAT(info_text, HasSubstr("] first error\n"));
  EXPECT_THAT(info_text, HasSubstr("] later info\n"));
  EXPECT_THAT(error_text, ::testing::Not(HasSubstr("later info")));
}

TEST_F(FilesTest, RotatesJustBeforeSizeLimitWithFooterChain) {
  Infof("x");  // opens the first file
  std::string first = internal::FileNamesForTest(Severity::kInfo).at(0);
  ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
  uint64_t used = fs::file_size(first);
  std::string line_text(40, 'a');
  Infof("%s", line_text);
  ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
  uint64_t line_len = fs::file_size(first) - used;
  // The file holds `used + line_len` bytes. One more line fits; the one
  // after it would make the file exactly the limit, so it goes to a new file.
  internal::SetMaxSizeForTest(used + 3 * line_len);
  Infof("%s", line_text);
  EXPECT_EQ(internal::FileNamesForTest(Severity::kInfo).size(), 1u);
  Infof("%s", line_text);
  std::vector<std::string> names = internal::FileNamesForTest(Severity::kInfo);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
  std::string old_text = ReadFile(names[0]);
  EXPECT_THAT(old_text, EndsWith("\nNext log: " + names[1] + "\nCONTINUED IN NEXT FILE\n"));
  std::string new_text = ReadFile(names[1]);
  EXPECT_THAT(new_text, HasSubstr("\nPrevious log: " + names[0] + "\n"));
  EXPECT_THAT(new_text, EndsWith("] " + line_text + "\n"));
  // The name may collide with the first (same second): it gets a suffix.
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(fs::read_symlink(dir_ + "/log_test.INFO"), fs::path(names[1]).filename());
}

TEST_F(FilesTest, PlantedSymlinkIsNotFollowed) {
  auto t = std::chrono::system_clock::now();
  StatusOr<CreatedFile> probe = Create("PROBE", t, dir_);
  ASSERT_TRUE(probe.ok()) << probe.status().Text();
  close(probe->fd);
  std::string name = fs::path(probe->path).filename();
  std::string planted = name;
  planted.replace(planted.find("PROBE"), 5, "INFO");
  std::string victim = dir_ + "/victim";
  {
    std::ofstream(victim) << "precious";
  }
  fs::create_symlink(victim, dir_ + "/" + planted);
  StatusOr<CreatedFile> f = Create("INFO", t, dir_);
  ASSERT_TRUE(f.ok()) << f.status().Text();
  EXPECT_EQ(f->path, dir_ + "/" + planted + ".1");
  ASSERT_EQ(write(f->fd, "new", 3), 3);
  close(f->fd);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/" + planted));
}

TEST_F(FilesTest, CreateErrors) {
  korvane::SetStartupStateForTest(0);
  StatusOr<CreatedFile> f = Create("INFO", std::chrono::system_clock::now(), dir_);
  korvane::SetStartupStateForTest(1);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().Text(), "log: Create called before korvane.Init");
  f = Create("INFO", std::chrono::system_clock::now(), "/nonexistent-dir");
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.status().Text(), StartsWith("log: cannot create log: open /nonexistent-dir/"));
}

TEST_F(FilesTest, LogToStderrCreatesNoFile) {
  std::string path = util::testutil::TestTempDir() + "/stderr_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  internal::SetStderrFdForTest(fd);
  logsink::RegisterTextSink(stderr_sink());
  struct Case {
    bool to_stderr;
    bool also;
    bool files;
  } cases[] = {{true, false, false}, {false, true, true}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.to_stderr) + std::to_string(c.also));
    internal::ResetFilesForTest();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    internal::SetLogToStderrForTest(c.to_stderr, c.also);
    Infof("to stderr %d", 1);
    Errorf("error %d", 2);
    internal::SetLogToStderrForTest(false, false);
    ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
    EXPECT_EQ(fs::is_empty(dir_), !c.files);
    EXPECT_EQ(internal::FileNamesForTest(Severity::kInfo).empty(), !c.files);
    std::string err(4096, '\0');
    ssize_t n = pread(fd, err.data(), err.size(), 0);
    ASSERT_GE(n, 0);
    err.resize(static_cast<size_t>(n));
    EXPECT_THAT(err, HasSubstr("] to stderr 1\n"));
    EXPECT_THAT(err, HasSubstr("] error 2\n"));
  }
  internal::SetStderrFdForTest(2);
  close(fd);
}

// Names of one second are used up: the search for a free name goes on past
// any number of taken ones (the open stays exclusive).
TEST_F(FilesTest, ManyCollisionsInOneSecondStillFindAFreeName) {
  auto t = std::chrono::system_clock::now();
  StatusOr<CreatedFile> probe = Create("PROBE", t, dir_);
  ASSERT_TRUE(probe.ok()) << probe.status().Text();
  close(probe->fd);
  std::string name = fs::path(probe->path).filename();
  name.replace(name.find("PROBE"), 5, "INFO");
  for (int i = 0; i <= 1000; ++i) {
    std::string taken =
        dir_ + "/" + name + (i == 0 ? "" : "." + std::to_string(i));
    std::ofstream(taken) << "taken";
  }
  StatusOr<CreatedFile> f = Create("INFO", t, dir_);
  ASSERT_TRUE(f.ok()) << f.status().Text();
  EXPECT_EQ(f->path, dir_ + "/" + name + ".1001");
  close(f->fd);
  f = Create("INFO", t, dir_);
  ASSERT_TRUE(f.ok()) << f.status().Text();
  EXPECT_EQ(f->path, dir_ + "/" + name + ".1002");
  close(f->fd);
  EXPECT_EQ(ReadFile(dir_ + "/" + name + ".1000"), "taken");
}

// Waits until the file at `path` holds `text`; false after ten seconds.
bool EventuallyHolds(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Logs `text` at `sev` (INFO to ERROR).
void LogAt(Severity sev, const std::string& text) {
  switch (sev) {
    case Severity::kInfo:
      Infof("%s", text);
      break;
    case Severity::kWarning:
      Warningf("%s", text);
      break;
    default:
      Errorf("%s", text);
      break;
  }
}

// Lines above logbuflevel ask the flush task to write out the files of their
// severity and above at once; the files below keep their buffers until the
// next full flush.
TEST_F(FilesTest, SevereLinesFlushTheirFilesAtOnce) {
  struct Case {
    std::string buflevel;
    Severity trigger;  // the lowest severity whose lines ask for a flush
  };
  const Case cases[] = {
      {"0", Severity::kWarning},
      {"1", Severity::kError},
      {"-1", Severity::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("logbuflevel=" + c.buflevel);
    internal::ResetFilesForTest();
    // Open the files without asking for a flush, so the lines below are the
    // only buffered ones and the only requests.
    ASSERT_TRUE(flag::Set("logbuflevel", "3").ok());
    Errorf("open");
    ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
    ASSERT_TRUE(flag::Set("logbuflevel", c.buflevel).ok());
    const std::string tag = "buflevel " + c.buflevel;
    for (int s = 0; s < static_cast<int>(c.trigger); ++s) {
      LogAt(static_cast<Severity>(s), tag + " buffered");
    }
    LogAt(c.trigger, tag + " trigger");
    EXPECT_TRUE(EventuallyHolds(internal::FileNamesForTest(c.trigger).at(0),
                                tag + " trigger\n"));
    for (int s = 0; s < static_cast<int>(c.trigger); ++s) {
      SCOPED_TRACE(s);
      std::string path =
          internal::FileNamesForTest(static_cast<Severity>(s)).at(0);
      EXPECT_THAT(ReadFile(path), ::testing::Not(HasSubstr(tag)));
    }
  }
  ASSERT_TRUE(flag::Set("logbuflevel", "0").ok());
}

TEST(NamesTest, HostAndUser) {
  EXPECT_EQ(internal::ShortHostName("build7.corp.example"), "build7");
  EXPECT_EQ(internal::ShortHostName(""), "");
  EXPECT_EQ(internal::CleanUserName("a.b-c"), "a_b_c");
  EXPECT_EQ(internal::CleanUserName("Zed9"), "Zed9");
}

// ---- Settings read at package initialisation, through a real program ----

const std::string kUnset = "\x01unset";

util::testutil::RunResult Probe(std::vector<std::string> args,
                                std::map<std::string, std::string> env) {
  args.insert(args.begin(), FLAGPROBE_PATH);
  env.emplace("FLAGPROBE_LOG", "1");
  env.emplace("KORVANE_STATUS_DIR", "");
  for (const char* name :
       {"KORVANE_LOG_DIR", "KORVANE_STDERRTHRESHOLD", "KORVANE_LOGTOSTDERR",
        "KORVANE_ALSOLOGTOSTDERR", "TEST_TMPDIR"}) {
    env.emplace(name, kUnset);
  }
  return util::testutil::Run(args, env);
}

TEST(EnvironmentTest, DefaultsAndBadValues) {
  const std::string dir = util::testutil::MakeTempDir();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    int status;
    std::string err;     // a part of standard error; empty: none expected
    bool banner_on_err;  // the INFO banner reaches standard error
    bool files;          // log files appear in `dir`
  };
  const Case cases[] = {
      {"bad threshold",
       {{"KORVANE_STDERRTHRESHOLD", "loud"}},
       1,
       "] Invalid KORVANE_STDERRTHRESHOLD value \"loud\": strconv.Atoi: "
       "parsing \"loud\": "
       "invalid syntax.\n",
       false,
       false},
      {"threshold out of range",
       {{"KORVANE_STDERRTHRESHOLD", "4"}},
       1,
       "Severity 4 out of range",
       false,
       false},
      {"threshold INFO",
       {{"KORVANE_STDERRTHRESHOLD", "INFO"}},
       0,
       "",
       true,
       false},
      {"bad logtostderr",
       {{"KORVANE_LOGTOSTDERR", "maybe"}},
       2,
       "panic: log: error parsing KORVANE_LOGTOSTDERR=\"maybe\": ",
       false,
       false},
      {"bad alsologtostderr",
       {{"KORVANE_ALSOLOGTOSTDERR", "maybe"}},
       2,
       "panic: log: error parsing KORVANE_ALSOLOGTOSTDERR=\"maybe\": ",
       false,
       false},
      {"logtostderr",
       {{"KORVANE_LOGTOSTDERR", "1"}, {"KORVANE_LOG_DIR", dir}},
       0,
       "",
       true,
       false},
      {"alsologtostderr",
       {{"KORVANE_ALSOLOGTOSTDERR", "true"}, {"KORVANE_LOG_DIR", dir}},
       0,
       "",
       true,
       true},
      {"log dir", {{"KORVANE_LOG_DIR", dir}}, 0, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    util::testutil::RunResult r = Probe({}, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_EQ(r.err.find("] Process id ") != std::string::npos, c.banner_on_err)
        << r.err;
    EXPECT_EQ(fs::is_symlink(dir + "/flagprobe.INFO"), c.files);
    if (c.files) {
      EXPECT_THAT(ReadFile(dir + "/flagprobe.INFO"),
                  HasSubstr("] Process id "));
    }
  }
  fs::remove_all(dir);
}

// Where the files go: log_dir, then TEST_TMPDIR, TMPDIR and TMP, taking the
// first directory that accepts the file; log_link gets a second link.
TEST(EnvironmentTest, LogDirectoryFallbackAndLogLink) {
  const std::string root = util::testutil::MakeTempDir();
  const std::string a = root + "/a", b = root + "/b", link = root + "/links";
  const std::string missing = root + "/missing";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_dir;
  };
  const Case cases[] = {
      {"log_dir first", {"-log_dir=" + a}, {{"TEST_TMPDIR", b}}, a},
      {"KORVANE_LOG_DIR is log_dir's default",
       {},
       {{"KORVANE_LOG_DIR", a}, {"TMPDIR", b}},
       a},
      {"missing log_dir", {"-log_dir=" + missing}, {{"TEST_TMPDIR", b}}, b},
      {"TEST_TMPDIR before TMPDIR", {}, {{"TEST_TMPDIR", a}, {"TMPDIR", b}}, a},
      {"missing TEST_TMPDIR",
       {},
       {{"TEST_TMPDIR", missing}, {"TMPDIR", b}, {"TMP", a}},
       b},
      {"TMP last",
       {},
       {{"TEST_TMPDIR", missing}, {"TMPDIR", missing}, {"TMP", a}},
       a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& d : {a, b, link}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    std::vector<std::string> args = c.args;
    args.push_back("-log_link=" + link);
    std::map<std::string, std::string> env = c.env;
    env.emplace("TMPDIR", kUnset);
    env.emplace("TMP", kUnset);
    util::testutil::RunResult r = Probe(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_symlink(c.want_dir + "/flagprobe.INFO"));
    // A relative link in the directory, an absolute one under log_link.
    fs::path target = fs::read_symlink(c.want_dir + "/flagprobe.INFO");
    EXPECT_TRUE(target.is_relative()) << target;
    EXPECT_EQ(fs::read_symlink(link + "/flagprobe.INFO"),
              fs::path(c.want_dir) / target);
    EXPECT_THAT(ReadFile(link + "/flagprobe.INFO"), HasSubstr("] Process id "));
  }
  fs::remove_all(root);
}

class ExitTest : public LogTest {};

TEST_F(ExitTest, ExitPaths) {
  // FATAL: the flush hooks run before the abort signal.
  util::testutil::RunResult fatal = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
    Fatalf("stop");
  });
  EXPECT_EQ(fatal.signal, SIGABRT);
  EXPECT_THAT(fatal.err, HasSubstr("] stop\n"));
  EXPECT_LT(fatal.err.find("] stop"), fatal.err.find("flushed\n"));

  // The exit form: status 1, flush hooks run twice: in the bounded flush,
  // then in the exit hook.
  util::testutil::RunResult exitf = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
    Exitf("leaving");
  });
  EXPECT_EQ(exitf.status, 1);
  EXPECT_THAT(exitf.err,
              MatchesRegex("(.|\n)*\\] leaving\nflushed\nflushed\n"));

  // Concurrent exits run the exit hook once.
  util::testutil::RunResult concurrent = RunChild([] {
    korvane::OnFlush([] {
      ::write(2, "hook\n", 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    std::thread a([] { exit::Exit(0); });
    std::thread b([] { exit::Exit(0); });
    a.join();
    b.join();
  });
  EXPECT_EQ(concurrent.status, 0);
  size_t hooks = 0;
  for (size_t p = 0; (p = concurrent.err.find("hook\n", p)) != std::string::npos; ++p) ++hooks;
  EXPECT_LE(hooks, 1u);
  // Direct calls of the hook: the second finds the token taken.
  util::testutil::RunResult twice = RunChild([] {
    korvane::OnFlush([] { ::write(2, "hook\n", 5); });
    internal::FlushAtExit();
    internal::FlushAtExit();
    _exit(0);
  });
  EXPECT_EQ(twice.err, "hook\n");

  // A hanging flush hook: the bounded flush gives up with one notice, the
  // exit hook gives up silently, and the process still ends with status 1.
  util::testutil::RunResult hanging = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    korvane::OnFlush([] {
      for (;;) pause();
    });
    Exitf("stuck");
  });
  EXPECT_EQ(hanging.status, 1);
  std::string notice = "log: korvane.Flush took longer than 300ms\n";
  size_t first = hanging.err.find(notice);
  ASSERT_NE(first, std::string::npos) << hanging.err;
  EXPECT_EQ(hanging.err.find(notice, first + 1), std::string::npos);
}

// The exit hook flushes the files, writes the coverage report, then runs
// the flush hooks.
TEST_F(ExitTest, ExitHookWritesCoverageReportBeforeFlushHooks) {
  util::testutil::RunResult r = RunChild([] {
    coverdata::SetReportFunction(
        [](coverdata::Registry&) { ::write(2, "coverage\n", 9); });
    korvane::OnFlush([] { ::write(2, "hook\n", 5); });
    exit::Exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "coverage\nhook\n");
}

// An exception that nothing catches (a throwing library) ends like a panic:
// the exit hook flushes, the status is 2.
TEST_F(ExitTest, UncaughtExceptionEndsThroughTheExitHook) {
  util::testutil::RunResult r = RunChild([] {
    korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: uncaught exception: boom\nflushed\n");
}

// Where the system refuses the flush's task (a process or task limit), the
// flush runs on the ending thread instead of being skipped, and the process
// still ends as it was ending rather than with an uncaught exception.
TEST_F(ExitTest, EndingFlushesWhenTheSystemRefusesTheFlushTask) {
  struct Case {
    const char* name;
    // noexcept: an exception out of the ending reaches std::terminate, as
    // in a program, instead of the test framework's handler.
    void (*end)() noexcept;
    const char* line;  // the logged line the flushes follow; "" for none
    int status;        // -1 when ended by a signal
    int signal;
    size_t flushes;  // the flush hooks' runs
  } cases[] = {
      {"a normal exit", []() noexcept { exit::Exit(0); }, "", 0, 0, 1},
      // The bounded flush, then the exit hook's.
      {"an exit-form fatal", []() noexcept { Exitf("leaving"); }, "] leaving\n",
       1, 0, 2},
      {"a FATAL line", []() noexcept { Fatalf("stop"); }, "] stop\n", -1,
       SIGABRT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testutil::RunResult r = RunChild([&c] {
      logsink::RegisterTextSink(stderr_sink());
      korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
      if (!util::testutil::RefuseEveryLaterTask()) {
        std::_Exit(util::testutil::kCannotLimit);
      }
      c.end();
    });
    if (r.status == util::testutil::kCannotLimit) {
      GTEST_SKIP() << "cannot put a child under a process limit here";
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("panic: ")));
    size_t flushes = 0;
    for (size_t p = r.err.find("flushed\n"); p != std::string::npos;
         p = r.err.find("flushed\n", p + 1)) {
      ++flushes;
    }
    EXPECT_EQ(flushes, c.flushes) << r.err;
    if (*c.line != '\0') {
      EXPECT_LT(r.err.find(c.line), r.err.find("flushed\n")) << r.err;
    }
  }
}

TEST_F(ExitTest, BannerLines) {
  internal::LogBanner();
  std::vector<testing::Entry> e = entries();
  ASSERT_GE(e.size(), 6u);
  EXPECT_EQ(e[0].text, "Process id " + std::to_string(getpid()));
  EXPECT_EQ(e[1].text, "Current working directory " + fs::current_path().string());
  EXPECT_THAT(e[2].text, MatchesRegex("Current timezone is [A-Za-z0-9+-]+ \\(currently UTC [+-][0-9]{2}:[0-9]{2}\\)"));
  EXPECT_THAT(e[3].text, StartsWith("Built on Dec 31 1969 16:00:00 -0800 (0)\n at redacted@redacted:.\n"));
  EXPECT_THAT(e[3].text, EndsWith("Built with PGO profile: unknown"));
  EXPECT_EQ(e[4].text, "Command line arguments:");
  EXPECT_EQ(e[5].text, " argv[0]: 'log_test'");
  for (const testing::Entry& x : e) EXPECT_EQ(x.severity, Severity::kInfo);
}

}  // namespace
}  // namespace qcm::base::log
