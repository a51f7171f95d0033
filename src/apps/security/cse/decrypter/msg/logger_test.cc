/*
 * Checks how log lines and the file header are laid out, how the sink behaves from before its
 * start until after a failed write, and how a descriptor writer undoes a cut-off write. The
 * formatting tests compare whole strings built from one fixed UTC instant, so any change in
 * padding, time or line feeds shows up. The sink tests hand over a fake writer whose state they
 * share, then count the writes: the header comes first, then one write per accepted entry. The
 * last test uses real files and a size limit to make the kernel itself cut a write short.
 */
#include "apps/security/cse/decrypter/msg/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/tempdir.h"

namespace qcm::apps::security::cse::decrypter::msg {
namespace {

using ::qcm::base::logsink::Meta;
using ::qcm::base::logsink::Severity;
using std::chrono::system_clock;
using ::testing::HasSubstr;

Meta MakeMeta(system_clock::time_point t, std::string_view file, int line,
              Severity sev) {
  Meta m;
  m.time = t;
  m.file = file;
  m.line = line;
  m.severity = sev;
  return m;
}

// A writer that records what it got and fails while `fail` is set, after
// keeping `kept` bytes of the failed write.
class FakeWriter final : public Writer {
 public:
  // Lives outside the writer because the sink takes ownership of the writer itself. Through the
  // shared pointer a test can still flip fail and read writes after the handover.
  struct State {
    std::vector<std::string> writes;
    bool fail = false;
    int64_t kept = 0;
  };
  explicit FakeWriter(std::shared_ptr<State> st) : st_(std::move(st)) {}
  base::logsink::PrintResult Write(std::string_view data) override {
    // The failed data is not added to writes; kept is only the byte count reported back. A test
    // can thus tell a failed write from a stored one by the size of writes.
    if (st_->fail) return {st_->kept, Status::New("disk full")};
    st_->writes.emplace_back(data);
    return {static_cast<int64_t>(data.size()), OkStatus()};
  }

 private:
  std::shared_ptr<State> st_;
};

class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Lines and headers show local time, while the expected strings are in UTC. Without the fixed
    // zone the results would depend on the machine, and tzset makes the C library pick up the new
    // value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2024-11-05 09:07:03.000250 UTC
  static system_clock::time_point When() {
    // 1730797623 is 20032 whole days plus 32823 seconds, and 32823 = 9*3600 + 7*60 + 3. The 250
    // microseconds show that the fraction is padded to six digits.
    return system_clock::from_time_t(1730797623) +
           std::chrono::microseconds(250);
  }
};

// A code is recognised only as '#', four digits and '#', followed by at least one more byte, so
// seven bytes is the shortest match. "#0042#x" yields 42 and an empty rest. When there is no match
// the code is 0 and the text comes back unchanged.
TEST_F(LoggerTest, ExtractCode) {
  struct Case {
    std::string in;
    int code;
    std::string rest;
  } cases[] = {
      {"#2001# Found", 2001, "Found"},
      {"#0042#x", 42, ""},
      {"#0042#", 0, "#0042#"},  // six characters: no code
      {"#0042#\nmore", 42,
       "more"},  // the byte after the code goes, whatever it is
      {"#00a2# text", 0, "#00a2# text"},  // not a number
      {"#-042# text", 0, "#-042# text"},
      {"plain line", 0, "plain line"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [code, rest] = ExtractCode(c.in);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(rest, c.rest);
  }
}

// The level is padded to eight columns, and only the part of the path after the last slash is
// shown, so "a/b/" leaves an empty name before ":7". A line feed is added only when the text does
// not already end in one; line feeds inside the text stay.
TEST_F(LoggerTest, LineFormat) {
  struct Case {
    Severity sev;
    int code;
    std::string file;
    std::string text;
    std::string want;
  } cases[] = {
      {Severity::kInfo, 2001, "migrate/inputs/inputs.cc",
       "Found Mbox file: \"/a/b.mbox\"",
       "INFO    2001 [2024-Nov-05 09:07:03.000250 inputs.cc:7] Found Mbox "
       "file: \"/a/b.mbox\"\n"},
      {Severity::kWarning, 0, "x.cc", "text ending in a line feed\n",
       "WARNING 0000 [2024-Nov-05 09:07:03.000250 x.cc:7] text ending in a "
       "line feed\n"},
      {Severity::kError, 5, "???", "two\nlines",
       "ERROR   0005 [2024-Nov-05 09:07:03.000250 ???:7] two\nlines\n"},
      {Severity::kFatal, 9999, "a/b/", "",
       "FATAL   9999 [2024-Nov-05 09:07:03.000250 :7] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLine(MakeMeta(When(), c.file, 7, c.sev), c.code, c.text),
              c.want);
  }
}

// The local time of a second is reused for the next lines of that second:
// lines within it, after it, and back before it each show their own time.
TEST_F(LoggerTest, LineTimesAcrossSeconds) {
  using std::chrono::microseconds;
  // The offset is added to When(), which already carries 250 microseconds. So 999'750 lands
  // exactly on 09:07:04.000000 and -1'000'250 on 09:07:02.000000, the two edges where a reused
  // second would show. The 60 days lead from 5 November to 4 January, across a month and a year.
  // The codes 12345 and -3 show that four is a minimum width that counts the sign.
  struct Case {
    system_clock::duration after;
    int code;
    std::string want;
  } cases[] = {
      {microseconds(0), 7, "INFO    0007 [2024-Nov-05 09:07:03.000250 f.cc:7] x\n"},
      {microseconds(999'000), 7, "INFO    0007 [2024-Nov-05 09:07:03.999250 f.cc:7] x\n"},
      {microseconds(999'750), 7, "INFO    0007 [2024-Nov-05 09:07:04.000000 f.cc:7] x\n"},
      {microseconds(-1'000'250), 7, "INFO    0007 [2024-Nov-05 09:07:02.000000 f.cc:7] x\n"},
      {std::chrono::hours(24 * 60), 12345, "INFO    12345 [2025-Jan-04 09:07:03.000250 f.cc:7] x\n"},
      {std::chrono::hours(24 * 60), -3, "INFO    -003 [2025-Jan-04 09:07:03.000250 f.cc:7] x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLine(MakeMeta(When() + c.after, "a/f.cc", 7, Severity::kInfo),
                         c.code, "x"),
              c.want);
  }
}

// The header gives whole seconds only, so the 250 microseconds of When() vanish.
// ToolchainVersion() is called rather than spelled out, which keeps the expectation valid under
// another compiler.
TEST_F(LoggerTest, Header) {
  EXPECT_EQ(
      FormatHeader(When(), "quilvex-cse-migrate", "1.2 (linux)"),
      "2024/11/05 09:07:03 +0000 UTC\n"
      "quilvex-cse-migrate\n"
      "Version: 1.2 (linux) (" +
          ToolchainVersion() +
          ") for amd64\n\n"
          "Log line format:\n"
          "LEVEL   code [yyyy-mth-dd hh:mm:ss.uuuuuu file:line] message\n\n");
}

TEST_F(LoggerTest, DropsUntilStartedThenWritesOneWritePerEntry) {
  LogFileSink sink;
  auto st = std::make_shared<FakeWriter::State>();
  const fmt::Arg args[] = {fmt::Arg(42), fmt::Arg("a\nb")};
  Meta meta = MakeMeta(When(), "dir/f.cc", 3, Severity::kInfo);
  // Before Start an entry is dropped without an error: zero bytes and an OK status, so logging
  // early is not a failure for the caller.
  auto [n0, s0] = sink.Printf(meta, "#%04d# %s", args);
  EXPECT_EQ(n0, 0);
  EXPECT_TRUE(s0.ok());

  ASSERT_TRUE(
      sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v").ok());
  // The arguments format to "#0042# a\nb"; the sink then takes the code off the front and prints
  // it in its own column. The text spans two lines but still arrives as a single write.
  auto [n1, s1] = sink.Printf(meta, "#%04d# %s", args);
  EXPECT_TRUE(s1.ok());
  ASSERT_EQ(st->writes.size(), 2u);  // header, line
  EXPECT_EQ(st->writes[1],
            "INFO    0042 [2024-Nov-05 09:07:03.000250 f.cc:3] a\nb\n");
  // The count covers the finished line with its prefix and line feed, not just the message text.
  EXPECT_EQ(n1, static_cast<int64_t>(st->writes[1].size()));

  // The second writer shares the same state, so a second header would raise the count above 2. The
  // refusal has to come before anything is written.
  Status again = sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v");
  EXPECT_TRUE(again.Is(ErrLoggerAlreadyStarted()));
  EXPECT_EQ(again.Text(), "logger already started");
  EXPECT_EQ(st->writes.size(), 2u);
}

TEST_F(LoggerTest, GateHoldsEntriesBack) {
  // Static, so that the lambda can read it without a capture.
  static bool open = false;
  LogFileSink sink;
  sink.SetGate([] { return open; });
  auto st = std::make_shared<FakeWriter::State>();
  ASSERT_TRUE(
      sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v").ok());
  Meta meta = MakeMeta(When(), "f.cc", 1, Severity::kInfo);
  sink.Printf(meta, "early", {}).error.IgnoreError();
  open = true;
  sink.Printf(meta, "late", {}).error.IgnoreError();
  // The header passes although the gate is closed during Start, and the early entry is dropped
  // rather than queued: opening the gate brings only the late one.
  ASSERT_EQ(st->writes.size(), 2u);
  EXPECT_THAT(st->writes[1], HasSubstr("] late\n"));
}

TEST_F(LoggerTest, FailedHeaderWriteLeavesSinkDetached) {
  LogFileSink sink;
  auto st = std::make_shared<FakeWriter::State>();
  st->fail = true;
  Status s = sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v");
  EXPECT_EQ(s.Text(), "disk full");
  // The writer would work again from here on, so the empty list below proves that the sink did not
  // keep it after the failed Start.
  st->fail = false;
  sink.Printf(MakeMeta(When(), "f.cc", 1, Severity::kInfo), "x", {})
      .error.IgnoreError();
  EXPECT_TRUE(st->writes.empty());
}

TEST_F(LoggerTest, FailedLineWriteDetachesForGood) {
  LogFileSink sink;
  auto st = std::make_shared<FakeWriter::State>();
  ASSERT_TRUE(
      sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v").ok());
  Meta meta = MakeMeta(When(), "f.cc", 1, Severity::kError);
  st->fail = true;
  ::testing::internal::CaptureStderr();
  // The writer's error goes back to the caller and is also reported on standard error, which is
  // why the output is captured around this one call.
  auto [n, s] = sink.Printf(meta, "lost", {});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.Text(), "disk full");
  EXPECT_EQ(err, "Error writing to log: disk full\n\nFAILED\n\n");

  st->fail = false;  // the condition is gone; the file stays detached
  auto [n2, s2] = sink.Printf(meta, "after", {});
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(s2.ok());
  EXPECT_EQ(st->writes.size(), 1u);  // the header only
}

TEST_F(LoggerTest, FailedLineWriteReportsTheBytesKept) {
  LogFileSink sink;
  auto st = std::make_shared<FakeWriter::State>();
  ASSERT_TRUE(
      sink.Start(std::make_unique<FakeWriter>(st), When(), "p", "v").ok());
  st->fail = true;
  // With 5 bytes kept, the count returned by Printf must be the writer's 5, neither 0 nor the
  // length of the line.
  st->kept = 5;
  ::testing::internal::CaptureStderr();
  auto [n, s] = sink.Printf(MakeMeta(When(), "f.cc", 1, Severity::kError),
                            "half written", {});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s.Text(), "disk full");
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// A file size limit makes the kernel accept only part of a line: the file
// must end after the last whole line, not in the middle of the cut one, and
// an appending descriptor must not lose what the file held before.
TEST_F(LoggerTest, FdWriterTakesBackAPartialLine) {
  struct Case {
    std::string name;
    bool append;
    std::string before;  // the file's content before the writer opens it
  };
  const Case cases[] = {{"plain", false, ""}, {"appending", true, "old\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ::qcm::util::testutil::TestTempDir() + "/logger_XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path names the real file from here on.
    int tmp = mkstemp(path.data());
    ASSERT_GE(tmp, 0);
    ASSERT_EQ(write(tmp, c.before.data(), c.before.size()),
              static_cast<ssize_t>(c.before.size()));
    close(tmp);
    int fd = open(path.c_str(), O_WRONLY | (c.append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    std::unique_ptr<Writer> w = NewFdWriter(fd);
    ASSERT_TRUE(w->Write("header\n").error.ok());

    base::logsink::PrintResult r;
    {
      ::qcm::util::testutil::ScopedFileSizeLimit small(20);
      // The line is 41 bytes long. "header\n" already takes 7 of the 20 allowed, and "old\n"
      // another 4 in the appending case, so only 13 or 9 bytes still fit.
      r = w->Write(std::string(40, 'x') + "\n");
    }

    EXPECT_FALSE(r.error.ok());
    // Zero, although the kernel took some bytes: they were removed again, so none of the line
    // counts as written.
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(FileText(path), c.before + "header\n");
    // The next write continues right after the last whole line.
    ASSERT_TRUE(w->Write("next\n").error.ok());
    // Shortening the file is not enough for the plain descriptor, whose offset would still stand
    // past the new end. The next write would then leave a gap of zero bytes, which this comparison
    // would catch.
    EXPECT_EQ(FileText(path), c.before + "header\nnext\n");
    unlink(path.c_str());
  }
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::msg
