#include "base/log/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/exit/exit.h"
#include "base/log/log_test_util.h"

namespace qcm::base::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::LogTest;
using testing::ReadFile;
using testing::RunChild;

namespace fs = std::filesystem;

class FilesTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    char tmpl[] = "/tmp/log_files_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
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
  // Room for exactly two more lines of this length: the third would reach
  // the limit and goes to a new file.
  std::string line_text(40, 'a');
  Infof("%s", line_text);
  ASSERT_TRUE(internal::FlushFiles(Severity::kInfo).ok());
  uint64_t line_len = fs::file_size(first) - used;
  internal::SetMaxSizeForTest(used + 2 * line_len + 1);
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
  internal::SetLogToStderrForTest(true, false);
  EXPECT_FALSE(file_sink()->Enabled(logsink::Meta{}));
  internal::SetLogToStderrForTest(false, true);
  EXPECT_TRUE(file_sink()->Enabled(logsink::Meta{}));
  internal::SetLogToStderrForTest(false, false);
}

TEST(NamesTest, HostAndUser) {
  EXPECT_EQ(internal::ShortHostName("build7.corp.example"), "build7");
  EXPECT_EQ(internal::ShortHostName(""), "");
  EXPECT_EQ(internal::CleanUserName("a.b-c"), "a_b_c");
  EXPECT_EQ(internal::CleanUserName("Zed9"), "Zed9");
}

class ExitTest : public LogTest {};

TEST_F(ExitTest, ExitPaths) {
  // FATAL: the flush hooks run before the abort signal.
  testing::ChildResult fatal = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
    Fatalf("stop");
  });
  EXPECT_EQ(fatal.signal, SIGABRT);
  EXPECT_THAT(fatal.err, HasSubstr("] stop\n"));
  EXPECT_LT(fatal.err.find("] stop"), fatal.err.find("flushed\n"));

  // The exit form: status 1, flush hooks run (bounded flush and exit hook).
  testing::ChildResult exitf = RunChild([] {
    logsink::RegisterTextSink(stderr_sink());
    korvane::OnFlush([] { ::write(2, "flushed\n", 8); });
    Exitf("leaving");
  });
  EXPECT_EQ(exitf.status, 1);
  EXPECT_THAT(exitf.err, HasSubstr("flushed\n"));

  // Concurrent exits run the exit hook once.
  testing::ChildResult concurrent = RunChild([] {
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
  testing::ChildResult twice = RunChild([] {
    korvane::OnFlush([] { ::write(2, "hook\n", 5); });
    internal::FlushAtExit();
    internal::FlushAtExit();
    _exit(0);
  });
  EXPECT_EQ(twice.err, "hook\n");

  // A hanging flush hook: the bounded flush gives up with one notice, the
  // exit hook gives up silently, and the process still ends with status 1.
  testing::ChildResult hanging = RunChild([] {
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
