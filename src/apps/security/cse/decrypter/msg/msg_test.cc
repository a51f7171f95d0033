#include "apps/security/cse/decrypter/msg/msg.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg_testing.h"
#include "base/flag/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::apps::security::cse::decrypter::msg {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines the process's log-file sink wrote; started once per binary
// (no start-up in this test).
std::vector<std::string>& Lines() { return CapturedEntries(/*begin_startup=*/false); }

std::string LastLine() { return Lines().empty() ? "" : Lines().back(); }

// Accepts the header, then fails every write.
class FailAfterHeader final : public Writer {
 public:
  base::logsink::PrintResult Write(std::string_view data) override {
    if (writes_++ == 0) return {static_cast<int64_t>(data.size()), OkStatus()};
    return {0, Status::New("disk full")};
  }

 private:
  int writes_ = 0;
};

TEST(CatalogDeathTest, FailedLineWriteEndsProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh, unstarted sink
  auto run = [] {
    RegisterMsg();
    Logger().SetGate(nullptr);
    if (!Logger()
             .Start(std::make_unique<FailAfterHeader>(),
                    std::chrono::system_clock::now(), "t", "v")
             .ok()) {
      std::exit(3);
    }
    Infof(M2001, "/a/b.mbox");
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2),
              "Error writing to log: disk full\n\nFAILED\n\n");
}

TEST(CatalogTest, HoldsAllCodesOnceInAscendingOrder) {
  std::set<int> seen;
  int prev = 0;
  for (const Message& m : All()) {
    EXPECT_GT(m.code, prev);
    prev = m.code;
    seen.insert(m.code);
  }
  EXPECT_EQ(seen.size(), 175u);
  EXPECT_TRUE(seen.count(6) && seen.count(2181) && seen.count(2176));
  RegisterMsg();  // builds every entry without a clash
  RegisterMsg();
}

TEST(CatalogDeathTest, BuildRejectsBadAndReusedCodes) {
  // Build reports on standard output; send it to stderr for the matcher.
  auto build = [](int code) {
    dup2(2, 1);
    RegisterMsg();
    Build(code, "x");
    std::exit(0);
  };
  EXPECT_EXIT(build(0), ::testing::ExitedWithCode(1),
              "Message code not in range 1-9999: 0\n");
  EXPECT_EXIT(build(10000), ::testing::ExitedWithCode(1),
              "Message code not in range 1-9999: 10000\n");
  EXPECT_EXIT(build(3), ::testing::ExitedWithCode(1),
              "Reused message code: 3\n");
  EXPECT_EXIT(build(6), ::testing::ExitedWithCode(1),
              "Reused message code: 6\n");
  EXPECT_EXIT(build(7), ::testing::ExitedWithCode(0), "");
}

TEST(CatalogTest, InfofWritesCodeCallerPositionAndText) {
  Lines();
  int line = __LINE__ + 1;
  Infof(M2001, "/a/b.mbox");
  EXPECT_THAT(LastLine(), testing::StartsWith("INFO    2001 ["));
  EXPECT_THAT(LastLine(), EndsWith(" msg_test.cc:" + std::to_string(line) +
                                   "] Found Mbox file: \"/a/b.mbox\"\n"));
}

// A stack appended to a catalog entry (log_backtrace_at naming the caller's
// line, or a FATAL entry) starts at that caller, not inside the catalog or
// the logging code.
TEST(CatalogTest, StackOfACatalogEntryStartsAtItsCaller) {
  Lines();
  const int line = __LINE__ + 4;
  ASSERT_TRUE(
      base::flag::Set("log_backtrace_at", "msg_test.cc:" + std::to_string(line))
          .ok());
  Infof(M2001, "/a/b.mbox");
  ASSERT_TRUE(base::flag::Set("log_backtrace_at", "").ok());
  const std::string entry = LastLine();
  size_t header = entry.find("\n\nthread ");
  ASSERT_NE(header, std::string::npos) << entry;
  std::istringstream in(entry.substr(header + 2));
  std::string header_line, function, position;
  std::getline(in, header_line);
  std::getline(in, function);
  std::getline(in, position);
  EXPECT_THAT(function, HasSubstr("StackOfACatalogEntryStartsAtItsCaller"));
  EXPECT_THAT(position, HasSubstr("msg_test.cc:" + std::to_string(line)));
}

// Held lines reach the log only when replayed (or when the hold ends), with
// the text and call site they had; the innermost hold holds.
TEST(CatalogTest, HeldLinesAreLoggedWhereReplayed) {
  Lines().clear();
  int first = 0;
  std::vector<HeldLine> held;
  {
    LineHold outer;
    {
      LineHold inner;
      first = __LINE__ + 1;
      Infof(M2001, "/a.mbox");
      (void)Errorf(M1112, "/b.pst", Status::New("gone"));
      held = inner.Take();
      Warningf(M1134, Status::New("bad"));  // left in the inner hold
    }
    EXPECT_TRUE(Lines().empty());
    ASSERT_EQ(outer.Take().size(), 1u);  // the inner hold's leftover
  }
  EXPECT_TRUE(Lines().empty());
  ASSERT_EQ(held.size(), 2u);
  Infof(M2000, "/c.pst");
  Replay(held);
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_THAT(Lines()[0], HasSubstr("] Found PST file: \"/c.pst\""));
  EXPECT_THAT(Lines()[1], testing::StartsWith("INFO    2001 ["));
  EXPECT_THAT(Lines()[1], EndsWith(" msg_test.cc:" + std::to_string(first) +
                                   "] Found Mbox file: \"/a.mbox\"\n"));
  EXPECT_THAT(Lines()[2], testing::StartsWith("ERROR   1112 ["));
  EXPECT_THAT(Lines()[2],
              EndsWith("] Can't open file \"/b.pst\". System error: gone\n"));
  // A hold that ends logs what it still holds.
  {
    LineHold hold;
    Infof(M2001, "/d.mbox");
    EXPECT_EQ(Lines().size(), 3u);
  }
  ASSERT_EQ(Lines().size(), 4u);
  EXPECT_THAT(Lines()[3], HasSubstr("/d.mbox"));
}

TEST(CatalogTest, TextEndingInLineFeedGetsNoSecond) {
  Lines();
  Infof(M4, 1, "-input=x");
  EXPECT_THAT(LastLine(), EndsWith("]   argv[1]: \"-input=x\"\n"));
  EXPECT_THAT(LastLine(), Not(EndsWith("\n\n")));
  Infof(M5, "a: 1\nb: 2\n", "t: 3\n");
  EXPECT_THAT(
      LastLine(),
      EndsWith(
          "] Status information\n[Counters]\na: 1\nb: 2\n[Timers]\nt: 3\n"));
}

TEST(CatalogTest, WarningfShowsWrappedErrorText) {
  Lines();
  Warningf(M1134, Status::New("illegal base64 data at input byte 4"));
  EXPECT_THAT(LastLine(), testing::StartsWith("WARNING 1134 ["));
  EXPECT_THAT(LastLine(), EndsWith("] Base64 decode failed. System error: "
                                   "illegal base64 data at input byte 4\n"));
}

TEST(CatalogTest, ErrorfCarriesCodeAndCause) {
  Lines();
  Status cause = Status::New("no such file or directory");
  Status s = Errorf(M1101, "/k.json", cause);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.Text(),
            "[1101] Can't read file \"/k.json\". System error: no such file or "
            "directory");
  EXPECT_THAT(LastLine(), testing::StartsWith("ERROR   1101 ["));
  EXPECT_THAT(
      LastLine(),
      EndsWith("] Can't read file \"/k.json\". System error: no such file or "
               "directory\n"));
  const Error* e = s.As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 1101);
  EXPECT_EQ(
      e->Cause().Text(),
      "Can't read file \"/k.json\". System error: no such file or directory");
  EXPECT_TRUE(s.Is(cause));

  // Wrapped again, the code is still found.
  Status outer = Status::Wrap("outer", s);
  EXPECT_EQ(CodeOf(outer), 1101);
  EXPECT_EQ(CodeOf(Status::New("plain")), 0);
  EXPECT_EQ(CodeOf(OkStatus()), 0);

  // %v keeps no cause.
  Status v = Errorf(M2143, "u@x", cause);
  EXPECT_FALSE(v.Is(cause));
  EXPECT_EQ(CodeOf(v), 2143);
}

StatusOr<int> FailingLookup() { return Errorf(M2153, "u@x"); }

TEST(CatalogTest, ErrorfConvertsToStatusOr) {
  Lines();
  StatusOr<int> r = FailingLookup();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.status()), 2153);
}

TEST(CatalogTest, PrintlnPrintsTextWithoutCode) {
  Lines();
  std::ostringstream out;
  SetConsole(&out);
  Status s = Errorf(M1001);
  s.As<Error>()->Println();
  SetConsole(nullptr);
  EXPECT_EQ(out.str(), "Flag -input is required.\n");
}

TEST(CatalogTest, FixedDescriptionKeepsSecretsOutOfTheLog) {
  Lines();
  static const Status kSyntax = Status::New("syntax error");
  Status parse = Status::Wrap(
      "[json.exception.parse_error.101] parse error at line 1, column 30: "
      "syntax error; last "
      "read: '\"-----BEGIN PRIVATE KEY-----\\nMIIEv'",
      kSyntax);
  Status s = Errorf(M507, "/k.json", "u@x",
                    FixedDescription(parse, "invalid JSON in key file"));
  EXPECT_THAT(LastLine(), Not(HasSubstr("PRIVATE")));
  EXPECT_THAT(s.Text(), Not(HasSubstr("PRIVATE")));
  EXPECT_THAT(LastLine(),
              HasSubstr("System error: invalid JSON in key file\n"));
  EXPECT_TRUE(FixedDescription(parse, "d").Is(kSyntax));
  for (Status c = s; !c.ok(); c = c.Cause())
    EXPECT_THAT(c.Text(), Not(HasSubstr("PRIVATE")));
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::msg
