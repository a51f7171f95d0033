/*
 * Checks the stack library from raw capture to finished text, using small helper functions whose
 * names are then looked for in the output. The helpers are kept out of line, and the empty asm
 * statement after a capture leaves work to do after the call, so it can't become a tail call that
 * drops the helper's frame. Renaming a helper therefore changes what the tests expect. Pruning and
 * the unknown-frame case run on hand-made input and need no live stack.
 */
#include "base/stackdump/stackdump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qcm::base::stackdump {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The line after the header line of a stack text.
std::string FirstFrameLine(const std::string& text) {
  // For "hdr\nf1\n\tf1.c:1" the line feeds are at 3 and 6, so the result is the two characters
  // from 4, "f1". Text without a line feed gives "", and a last line that isn't terminated is
  // taken to its end.
  size_t a = text.find('\n');
  if (a == std::string::npos) return "";
  size_t b = text.find('\n', a + 1);
  return text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// Depth 0 is this function, the direct caller of CallerText, and depth 1 is whoever called it.
__attribute__((noinline)) std::string TextAtDepth(int depth) {
  std::string s = CallerText(depth);
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) std::string OuterTextAtDepth(int depth) {
  std::string s = TextAtDepth(depth);
  asm volatile("" ::: "memory");
  return s;
}

TEST(CallerTextTest, DepthSelectsFirstFrame) {
  std::string t0 = OuterTextAtDepth(0);
  EXPECT_THAT(t0, StartsWith("thread "));
  EXPECT_THAT(FirstFrameLine(t0), HasSubstr("TextAtDepth"));
  // "TextAtDepth" is also part of "OuterTextAtDepth", so the check above would pass on the wrong
  // frame too; this one tells the two apart.
  EXPECT_THAT(FirstFrameLine(t0), Not(HasSubstr("OuterTextAtDepth")));
  EXPECT_THAT(FirstFrameLine(OuterTextAtDepth(1)), HasSubstr("OuterTextAtDepth"));
  // The second line of a frame names the file and line.
  EXPECT_THAT(t0, HasSubstr("\tbase/stackdump/stackdump_test.cc:"));
}

TEST(CallerTextTest, DepthBeyondStackLeavesHeaderOnly) {
  std::string t = OuterTextAtDepth(100000);
  EXPECT_THAT(t, StartsWith("thread "));
  // The first line feed is also the last character, so the text is the header line and nothing
  // else.
  EXPECT_EQ(t.find('\n'), t.size() - 1) << t;
}

// Recurse(n) puts n + 1 frames of its own on the stack, since the call with 0 makes the capture.
__attribute__((noinline)) std::string Recurse(int n) {
  std::string s = n == 0 ? CallerText(0) : Recurse(n - 1);
  asm volatile("" ::: "memory");
  return s;
}

TEST(CallerTextTest, DeepStackCapturedWhole) {
  std::string t = Recurse(60);
  EXPECT_GT(t.size(), 1024u);
  size_t count = 0;
  // Stepping p past the start of each match keeps find from returning it again. Calls with n from
  // 60 down to 0 make 61 frames, each naming the function once.
  for (size_t p = 0; (p = t.find("Recurse", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 61u);
}

// A frame takes two lines, the function and the tabbed position, so n = 1 drops "f1\n\tf1.c:1\n"
// and keeps the header. The empty line ends the first stack: with n = 5 only its two frames go,
// and "other" after it stays.
TEST(PruneFramesTest, Table) {
  const std::string text = "hdr\nf1\n\tf1.c:1\nf2\n\tf2.c:2\n\nother\n";
  struct Case {
    int n;
    std::string want;
  } cases[] = {
      {0, text},
      {1, "hdr\nf2\n\tf2.c:2\n\nother\n"},
      {2, "hdr\n\nother\n"},
      {5, "hdr\n\nother\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(PruneFrames(text, c.n), c.want);
  }
  EXPECT_EQ(PruneFrames("no line feed", 3), "no line feed");
  // The last frame lacks its final line feed and is still removed whole, leaving just the header.
  EXPECT_EQ(PruneFrames("hdr\nf1\n\tf1.c:1", 4), "hdr\n");
}

__attribute__((noinline)) Stack CaptureHere() {
  Stack s = Caller(0);
  asm volatile("" ::: "memory");
  return s;
}

TEST(StackTest, StringNamesCallerAndLeavesOutRuntime) {
  Stack s = CaptureHere();
  ASSERT_FALSE(s.pc.empty());
  std::string text = s.String();
  // Stack text has no "thread" header, so the capturing function's full name comes at the very
  // start.
  EXPECT_THAT(text, StartsWith("qcm::base::stackdump::(anonymous namespace)::CaptureHere()\n\t"
                               "base/stackdump/stackdump_test.cc:"));
  EXPECT_THAT(text, HasSubstr(" +0x"));
  EXPECT_THAT(text, Not(HasSubstr("__libc_start")));
  EXPECT_THAT(text, Not(HasSubstr("_start")));
}

volatile int inline_marker = 0;

__attribute__((noinline)) Stack InlineOuter();
// The stores keep the compiler from folding these functions into
// CaptureHere, whose code would otherwise be identical.
__attribute__((always_inline)) inline Stack InlineInner() {
  inline_marker = 1;
  return Caller(0);
}
// Both inline functions end up in InlineOuter's machine code, so the stack holds one real frame
// for three source-level calls.
__attribute__((always_inline)) inline Stack InlineMiddle() { return InlineInner(); }
__attribute__((noinline)) Stack InlineOuter() {
  inline_marker = 2;
  Stack s = InlineMiddle();
  asm volatile("" ::: "memory");
  return s;
}

// Symbolize expands one pc into several frames, innermost first. Those marked inlined come before
// the function that really owns the code, which here is frames[2].
TEST(StackTest, InlinedCallsAreFramesOfTheirOwn) {
  std::vector<Frame> frames = Symbolize(InlineOuter().pc);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[0].inlined);
  EXPECT_THAT(frames[0].function, HasSubstr("InlineInner"));
  EXPECT_TRUE(frames[1].inlined);
  EXPECT_THAT(frames[1].function, HasSubstr("InlineMiddle"));
  EXPECT_FALSE(frames[2].inlined);
  EXPECT_THAT(frames[2].function, HasSubstr("InlineOuter"));
  std::string text = FormatFrames(frames);
  // Inlined frames print "(...)" after the name, while the enclosing real function prints "()".
  EXPECT_THAT(text, StartsWith("InlineInner(...)\n\t"));
  EXPECT_THAT(text, HasSubstr("InlineMiddle(...)\n\t"));
  EXPECT_THAT(text, HasSubstr("InlineOuter()\n\t"));
  // The enclosing frame's offset comes from the first inlined frame's pc.
  char want[64];
  // With a pc of 0x1010 and an entry of 0x1000 the expected text is " +0x11"; the 1 is added back
  // to the symbolized pc.
  std::snprintf(want, sizeof want, " +0x%lx\n",
                static_cast<unsigned long>(frames[0].pc - frames[2].entry + 1));
  EXPECT_THAT(text, HasSubstr(want));
}

TEST(StackTest, UnknownFramePrintsPc) {
  Frame f;
  f.function = "";
  f.pc = 0x1234;
  // A frame with no function name leaves its first line empty and gives the raw pc in place of
  // file and line.
  EXPECT_EQ(FormatFrames({f}), "\n\tpc=0x1234\n");
}

TEST(ArgStackTest, TextAndPcsBeginAtCaller) {
  ArgStack a = CallerWithArgs(0);
  EXPECT_EQ(a.String(), a.text);
  // The test body is itself the caller at depth 0; gtest builds its class name from the suite and
  // test names joined by an underscore.
  EXPECT_THAT(FirstFrameLine(a.text), HasSubstr("ArgStackTest_TextAndPcsBeginAtCaller"));
  ASSERT_FALSE(a.pc.empty());
  // One pc may expand to several frames, and the last is the enclosing function, so the check
  // holds even if something was inlined at that point.
  EXPECT_THAT(Symbolize({a.pc[0]}).back().function, HasSubstr("ArgStackTest_TextAndPcsBeginAtCaller"));
}

}  // namespace
}  // namespace qcm::base::stackdump
