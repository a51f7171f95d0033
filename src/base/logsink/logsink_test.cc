/*
 * Drives the log fan-out with recording sinks and checks the lines, byte counts, errors and stacks
 * that result. The fixture empties the process-wide sink lists, so a test registers its own
 * recorders, builds a Meta with a fixed time and thread, calls Printf and reads what the recorders
 * kept. The lists hold bare pointers to recorders on the test's stack, so they must be restored
 * before anything else logs.
 */
#include "base/logsink/logsink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qcm::base::logsink {
namespace {

using ::testing::ElementsAre;

// Answers with a fixed enabled state and status, so a test can play a switched-off or failing
// sink.
class RecordingText : public Text {
 public:
  explicit RecordingText(bool enabled = true, Status fail = Status()) : enabled_(enabled), fail_(fail) {}
  PrintResult Emit(const Meta& meta, std::string_view line) override {
    lines.emplace_back(line);
    return {static_cast<int64_t>(line.size()), fail_};
  }
  bool Enabled(const Meta& meta) override { return enabled_; }
  std::vector<std::string> lines;

 private:
  bool enabled_;
  Status fail_;
};

class RecordingStructured : public Structured, public StackWanter {
 public:
  explicit RecordingStructured(bool want_stack = false) : want_stack_(want_stack) {}
  PrintResult Printf(const Meta& meta, std::string_view format,
                     std::span<const fmt::Arg> args) override {
    texts.push_back(fmt::Format(format, args));
    had_stack.push_back(meta.stack.has_value());
    // Entries without a stack leave the last one received in place.
    if (meta.stack) stack_pcs = meta.stack->pc;
    return {static_cast<int64_t>(texts.back().size()), Status()};
  }
  bool WantStack(const Meta& meta) override { return want_stack_; }
  std::vector<std::string> texts;
  std::vector<bool> had_stack;
  std::vector<uintptr_t> stack_pcs;

 private:
  bool want_stack_;
};

// Swaps the process sink lists for the test's own and restores them.
class SinkListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines show local time, so the zone is pinned to UTC to match the timegm value in MetaAt.
    setenv("TZ", "UTC", 1);
    tzset();
    // The saved vectors start empty, so one swap both stores the process lists and leaves empty
    // ones; the same swap in TearDown reverses it.
    saved_text_.swap(TextSinkList());
    saved_structured_.swap(StructuredSinkList());
  }
  void TearDown() override {
    saved_text_.swap(TextSinkList());
    saved_structured_.swap(StructuredSinkList());
  }
  static Meta MetaAt(Severity sev, std::string_view file, int line) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 6;
    Meta m;
    // 7999 ns is 7.999 microseconds; the expected .000007 shows that the fraction is cut, not
    // rounded up.
    m.time = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::nanoseconds(7999);
    m.severity = sev;
    m.file = file;
    m.line = line;
    m.thread = 42;
    return m;
  }

 private:
  std::vector<Text*> saved_text_;
  std::vector<Structured*> saved_structured_;
};

// The cases pin the file's base name, a thread id right-aligned to seven columns (five spaces of
// padding before 42), and a line feed added only when the message does not already end in one.
TEST_F(SinkListTest, GoldenLines) {
  RecordingText text;
  RegisterTextSink(&text);
  struct Case {
    std::string_view file;
    int line;
    std::string message;
    std::string want;
  } cases[] = {
      {"dir/sub/reader.src", 9, "x", "W0203 04:05:06.000007      42 reader.src:9] x\n"},
      {"dir/sub/reader.src", 9, "", "W0203 04:05:06.000007      42 reader.src:9] \n"},
      {"dir/sub/reader.src", 9, "two\n\n", "W0203 04:05:06.000007      42 reader.src:9] two\n\n"},
      {"noslash.cc", 12, "y", "W0203 04:05:06.000007      42 noslash.cc:12] y\n"},
      {"???", 1, "z", "W0203 04:05:06.000007      42 ???:1] z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    text.lines.clear();
    Meta m = MetaAt(Severity::kWarning, c.file, c.line);
    fmt::Arg args[] = {c.message};
    PrintResult r = Printf(&m, "%s", args);
    ASSERT_TRUE(r.error.ok());
    ASSERT_THAT(text.lines, ElementsAre(c.want));
    EXPECT_EQ(r.bytes, static_cast<int64_t>(c.want.size()));
  }
  // A thread id longer than seven digits takes more columns.
  text.lines.clear();
  Meta m = MetaAt(Severity::kInfo, "a.cc", 1);
  m.thread = 123456789;
  Printf(&m, "m", {}).error.IgnoreError();
  EXPECT_THAT(text.lines, ElementsAre("I0203 04:05:06.000007 123456789 a.cc:1] m\n"));
}

TEST_F(SinkListTest, LongMessageCutForTextNotForStructured) {
  RecordingText text;
  RecordingStructured structured;
  RegisterTextSink(&text);
  RegisterStructuredSink(&structured);
  std::string message(20000, 'a');
  Meta m = MetaAt(Severity::kInfo, "f.cc", 1);
  fmt::Arg args[] = {message};
  PrintResult r = Printf(&m, "%s", args);
  ASSERT_EQ(text.lines.size(), 1u);
  // The limit includes the prefix and the line feed: index 14999 holds the line feed, so 14998 is
  // the last place for message text.
  EXPECT_EQ(text.lines[0].size(), 15000u);
  EXPECT_EQ(text.lines[0].back(), '\n');
  EXPECT_EQ(text.lines[0][14998], 'a');
  EXPECT_THAT(structured.texts, ElementsAre(message));
  // The largest count wins: 20000 from the structured sink over 15000 from the text sink.
  EXPECT_EQ(r.bytes, 20000);
}

TEST_F(SinkListTest, DisabledTextSinksStillFeedStructured) {
  RecordingText text(/*enabled=*/false);
  RecordingStructured structured;
  RegisterTextSink(&text);
  RegisterStructuredSink(&structured);
  Meta m = MetaAt(Severity::kInfo, "f.cc", 1);
  fmt::Arg args[] = {7};
  PrintResult r = Printf(&m, "n=%d", args);
  EXPECT_TRUE(text.lines.empty());
  EXPECT_THAT(structured.texts, ElementsAre("n=7"));
  EXPECT_EQ(r.bytes, 3);
  // MetaAt leaves depth at 0, and the fan-out adds its one to the caller's own Meta.
  EXPECT_EQ(m.depth, 1);
}

TEST_F(SinkListTest, FailingSinkDoesNotStopOthersAndFirstErrorWins) {
  Status first = Status::New("stderr broken");
  RecordingText failing(true, first);
  RecordingText ok;
  // Fails with a different status, so the check on r.error can tell the first error from the last.
  RecordingText failing_later(true, Status::New("later"));
  RecordingStructured structured;
  RegisterTextSink(&failing);
  RegisterTextSink(&ok);
  RegisterTextSink(&failing_later);
  RegisterStructuredSink(&structured);
  Meta m = MetaAt(Severity::kError, "f.cc", 1);
  PrintResult r = Printf(&m, "x", {});
  EXPECT_TRUE(r.error.SameAs(first));
  EXPECT_EQ(ok.lines.size(), 1u);
  EXPECT_EQ(failing_later.lines.size(), 1u);
  EXPECT_EQ(structured.texts.size(), 1u);
}

TEST_F(SinkListTest, StackOnlyForSinksThatWantIt) {
  RecordingStructured plain;
  RecordingStructured wanting(/*want_stack=*/true);
  RegisterStructuredSink(&plain);
  RegisterStructuredSink(&wanting);
  Meta m = MetaAt(Severity::kInfo, "f.cc", 1);
  Printf(&m, "x", {}).error.IgnoreError();
  EXPECT_THAT(plain.had_stack, ElementsAre(false));
  EXPECT_THAT(wanting.had_stack, ElementsAre(true));
  EXPECT_FALSE(wanting.stack_pcs.empty());

  // A stack already appended by the front end is reused, not captured again.
  stackdump::ArgStack appended{"text", {1, 2, 3}};
  Meta m2 = MetaAt(Severity::kInfo, "f.cc", 1);
  // Only a pointer is stored, so the ArgStack must outlive the Printf call. A real capture would
  // not yield 1, 2, 3, so finding them shows the reuse.
  m2.arg_stack = &appended;
  Printf(&m2, "x", {}).error.IgnoreError();
  EXPECT_THAT(wanting.stack_pcs, ElementsAre(1, 2, 3));
}

TEST(SeverityTest, NamesAndParsing) {
  EXPECT_EQ(SeverityName(Severity::kWarning), "WARNING");
  EXPECT_EQ(SeverityName(static_cast<Severity>(7)), "logsink.Severity(7)");
  for (std::string_view in : {"fatal", "Fatal", "FATAL"}) {
    SCOPED_TRACE(in);
    auto s = ParseSeverity(in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, Severity::kFatal);
  }
  // An abbreviation is rejected, and the message quotes the input after upper-casing.
  auto bad = ParseSeverity("Warn");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().Text(), "logsink: invalid severity \"WARN\"");
}

}  // namespace
}  // namespace qcm::base::logsink
