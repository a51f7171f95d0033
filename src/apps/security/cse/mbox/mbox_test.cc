/*
 * Checks the splitter against real files, and the separator rule on its own. The table tests write
 * each input to a temporary file, walk it and compare the visitor's messages, in order, with the
 * expected ones. The other split tests use the parser directly to look at early stopping and at
 * error texts. A message reader is valid only during the visitor call, so the shared helper turns
 * each message into an owned record before returning.
 */
#include "apps/security/cse/mbox/mbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "util/testutil/tempdir.h"

namespace qcm::apps::security::cse::mbox {
namespace {

constexpr char kSepA[] = "From a@b Thu Nov 07 09:07:03 +0000 2024";
// The other date form: no zone, and a one-digit day padded with a second blank. Using both
// constants in one input covers both forms.
constexpr char kSepB[] = "From b@c Thu Nov  7 09:07:03 2024";

// One visited message as owned strings. The default for `error` lets a table row for a sound
// message name just its bytes and separator.
struct Piece {
  std::string bytes;
  std::string separator;
  std::string error = "";  // the reader's error, "" when none
  bool operator==(const Piece&) const = default;
};

// Lets a failed EXPECT_EQ show the pieces as escaped text, so that line ends in them are visible.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << testing::PrintToString(p.bytes) << ", " << testing::PrintToString(p.separator)
            << ", " << testing::PrintToString(p.error) << "}";
}

// The static counter gives each call its own path, so no case reads the content of an earlier one.
std::string WriteFile(const std::string& content) {
  static int n = 0;
  std::string path =
      ::qcm::util::testutil::TestTempDir() + "/mbox_" + std::to_string(n++);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller opens it.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Splits `content` and returns what the visitor saw and Walk's result.
Status Split(const std::string& content, std::vector<Piece>* out) {
  std::string path = WriteFile(content);
  StatusOr<std::unique_ptr<Parser>> p = Parser::Open(path);
  if (!p.ok()) return p.status();
  return (*p)->Walk([&](const MessageReader& r, std::string_view sep) {
    StatusOr<std::string> bytes = r.ReadAll();
    if (!bytes.ok()) return bytes.status();
    // The reader's error is recorded, not returned: returning it would end the walk at an overlong
    // line, and LineLengthLimit expects the message after it too.
    out->push_back({*bytes, std::string(sep), r.error().ok() ? "" : r.error().Text()});
    return Status();
  });
}

std::string S(const char* sep) { return std::string(sep) + "\n"; }

TEST(SplitTest, Messages) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Piece> want;
  } cases[] = {
      {"no separator is one message", "Subject: a\n\nbody\n", {{"Subject: a\n\nbody\n", ""}}},
      {"bytes before the first separator are dropped", "junk\n\n" + S(kSepA) + "A: 1\n\nb\n",
       {{"A: 1\n\nb\n", kSepA}}},
      {"From line after a blank line with a valid date splits",
       S(kSepA) + "A: 1\n\nbody\n\n" + S(kSepB) + "B: 2\n",
       {{"A: 1\n\nbody\n", kSepA}, {"B: 2\n", kSepB}}},
      {"From line without a blank line before stays in the body",
       S(kSepA) + "A: 1\n\nline\n" + S(kSepB) + "more\n",
       {{"A: 1\n\nline\n" + S(kSepB) + "more\n", kSepA}}},
      {"From line with a bad date stays in the body",
       S(kSepA) + "A: 1\n\nx\n\nFrom b@c Thu Nov 31 09:07:03 +0000 2024\ny\n",
       {{"A: 1\n\nx\n\nFrom b@c Thu Nov 31 09:07:03 +0000 2024\ny\n", kSepA}}},
      {"CRLF lines; a lone CR line is empty",
       std::string(kSepA) + "\r\nA: 1\r\n\r\nbody\r\n\r\n" + kSepB + "\r\nB: 2\r\n",
       {{"A: 1\r\n\r\nbody\r\n", kSepA}, {"B: 2\r\n", kSepB}}},
      {"separator, one empty line, separator: an empty message",
       S(kSepA) + "\n" + S(kSepB) + "B: 1\n", {{"", kSepA}, {"B: 1\n", kSepB}}},
      {"only the last blank line before a separator is dropped",
       S(kSepA) + "A\n\n\n\n" + S(kSepB) + "B\n", {{"A\n\n\n", kSepA}, {"B\n", kSepB}}},
      {"no final line feed", S(kSepA) + "A: 1\n\nbody", {{"A: 1\n\nbody", kSepA}}},
      {"the last message keeps trailing blank lines", S(kSepA) + "A: 1\n\nbody\n\n\n",
       {{"A: 1\n\nbody\n\n\n", kSepA}}},
      {">From lines stay as they are", S(kSepA) + "A: 1\n\n>From x\n", {{"A: 1\n\n>From x\n", kSepA}}},
      {"a separator alone yields nothing", S(kSepA), {}},
      {"an empty file yields nothing", "", {}},
      {"blank lines only are one message", "\n\n", {{"\n\n", ""}}},
  };
  // An expected empty list means that the visitor was not called, which differs from one piece
  // with empty bytes: a separator alone gives the former, while separator, empty line, separator
  // gives the latter for its first message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> got;
    Status s = Split(c.in, &got);
    // ASSERT leaves the whole test on a failed walk, while the comparison below lets the remaining
    // cases run.
    ASSERT_TRUE(s.ok()) << s.Text();
    EXPECT_EQ(got, c.want);
  }
}

// Tests both sides of the limit. With a line feed, 65,535 characters make 65,536 bytes and pass,
// and one more character fails. Without one, 65,535 bytes pass and 65,536 fail.
TEST(SplitTest, LineLengthLimit) {
  const std::size_t max = kMaxLineBytes;
  struct Case {
    const char* name;
    std::string last;  // a line of the second of three messages
    bool ok;
  } cases[] = {
      {"exactly the limit with its line feed", std::string(max - 1, 'x') + "\n", true},
      {"one byte over with its line feed", std::string(max, 'x') + "\n", false},
      {"three buffers long", std::string(3 * max + 5, 'x') + "\n", false},
      {"CRLF line of exactly the limit", std::string(max - 2, 'x') + "\r\n", true},
      {"last line without line feed, one below the limit", std::string(max - 1, 'x'), true},
      {"last line without line feed at the limit", std::string(max, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line under test follows this text directly, so its offset in the file is the text's
    // size: 52 bytes up to the second separator, 34 for that separator line and 6 for the header
    // and empty line, 92 in all.
    const std::string first = S(kSepA) + "A: 1\n\nbody\n\n" + S(kSepB) + "B: 1\n\n";
    // A line with a line feed gets a line and a third message after it; one
    // without ends the file.
    const bool more = c.last.back() == '\n';
    const std::string tail = more ? "tail\n" : "";
    // The leading empty line makes the next separator count. It belongs to neither message, so the
    // expected second message ends with `tail`.
    const std::string third = more ? "\n" + S(kSepA) + "C: 1\n" : "";
    std::vector<Piece> got;
    Status s = Split(first + c.last + tail + third, &got);
    ASSERT_TRUE(s.ok()) << s.Text();
    // The bytes are expected whole even for an overlong line: the error comes on top of correct
    // bounds and does not replace the content.
    std::vector<Piece> want = {{"A: 1\n\nbody\n", kSepA}, {"B: 1\n\n" + c.last + tail, kSepB}};
    if (!c.ok) {
      // The limit is spelled out in the text, so a change of kMaxLineBytes must be made here as
      // well.
      want[1].error = "line at offset " + std::to_string(first.size()) + " is longer than 65536 bytes";
    }
    if (more) want.push_back({"C: 1\n", kSepA});
    EXPECT_EQ(got, want);
  }
}

TEST(SplitTest, VisitorErrorStopsTheSplit) {
  static const Status kStop = Status::New("stop");
  // Two messages are needed: with one, a single call would not show that the walk stopped.
  std::string path = WriteFile(S(kSepA) + "A\n\n" + S(kSepB) + "B\n");
  auto p = Parser::Open(path);
  ASSERT_TRUE(p.ok());
  int calls = 0;
  Status s = (*p)->Walk([&](const MessageReader&, std::string_view) {
    ++calls;
    return kStop;
  });
  EXPECT_TRUE(s.SameAs(kStop));
  EXPECT_EQ(calls, 1);
}

TEST(SplitTest, ReadErrorIsTheSystemsOwn) {
  // A directory opens for reading but cannot be read.
  const std::string dir = testing::TempDir();
  auto p = Parser::Open(dir);
  ASSERT_TRUE(p.ok());
  int calls = 0;
  Status s = (*p)->Walk([&](const MessageReader&, std::string_view) {
    ++calls;
    return Status();
  });
  // The path appears exactly as it was given to Open, followed by the system's reason in lower
  // case.
  EXPECT_EQ(s.Text(), "read " + dir + ": is a directory");
  EXPECT_EQ(calls, 0);
}

TEST(SplitTest, OpenFailureNamesThePath) {
  auto p = Parser::Open("/nonexistent/x.mbox");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().Text(), "open /nonexistent/x.mbox: no such file or directory");
}

// The weekday only has to be a known name: November 17, 2024 was a Sunday, yet "Thu Nov 17" is
// expected to match. The day of the month is checked against the year, so February 29 passes for
// 2024 and fails for 2023.
TEST(SeparatorTest, Forms) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"From a@b Thu Nov 07 09:07:03 +0000 2024", true},
      {"From a@b Thu Nov  7 09:07:03 2024", true},
      {"From a@b Thu Nov 17 09:07:03 2024", true},
      {"From a@b thu NOV 07 09:07:03 -0830 2024", true},
      {"From a@b Thu  Nov 07  09:07:03 +0000 2024", true},
      {"From a@b Thu Nov 07 09:07:03.25 +0000 2024", true},
      {"From MAILER-DAEMON Thu Feb 29 23:59:59 2024", true},
      {"From a@b Thu Nov 7 09:07:03 +0000 2024", false},
      {"From a@b Thu Nov 07 09:07:03 +0000 2024 x", false},
      {"From a@b Thu Nov 07 09:07:03 +0000", false},
      {"From a@b Thu Feb 29 09:07:03 2023", false},
      {"From a@b Thu Nov 07 24:07:03 2024", false},
      {"From a@b Thu Nov 07 09:07:03 +2500 2024", false},
      {"From a@b Thu Nov 07 09:07:03 Z 2024", false},
      {"From  a@b Thu Nov 07 09:07:03 +0000 2024", false},
      {"From a@b\tThu Nov 07 09:07:03 +0000 2024", false},
      {"from a@b Thu Nov 07 09:07:03 +0000 2024", false},
      {">From a@b Thu Nov 07 09:07:03 +0000 2024", false},
      {"From a@b", false},
      {"From ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsSeparator(c.line), c.want);
  }
}

}  // namespace
}  // namespace qcm::apps::security::cse::mbox
