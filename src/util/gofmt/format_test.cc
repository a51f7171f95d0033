/*
 * Checks the formatter's exact output, from ordinary verbs through mismatch texts and wrapped
 * errors to shortest floats. Most checks go through Sprintf or Errorf, so they also cover how C++
 * values are captured as Arg; the float test calls FormatFloatShortest directly. Expected strings
 * are compared byte for byte, so a change in padding, escaping or exponent form shows up here.
 */
#include "util/gofmt/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace qcm::fmt {
namespace {

// Not convertible to a string view, so it is captured through its String() member and exercises
// the stringer path.
struct Named {
  std::string String() const { return "named!"; }
};

TEST(FormatTest, Verbs) {
  const Status err = Status::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%04d-%02d", 7, 3), "0007-03"},
      {Sprintf("%s|%10s|%-7s|%.2s", "ab", "ab", "INFO", "abc"), "ab|        ab|INFO   |ab"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {Sprintf("%q", "h\xc3\xa9llo \xff"), "\"h\xc3\xa9llo \\xff\""},
      {Sprintf("%+q", "h\xc3\xa9"), "\"h\\u00e9\""},
      {Sprintf("%q", "\xc2\xa0"), "\"\\u00a0\""},
      {Sprintf("%v %v %v", true, 3, "s"), "true 3 s"},
      {Sprintf("%v|%v|%v|%v", 1e6, 123456.0, 0.0001, 1e-5), "1e+06|123456|0.0001|1e-05"},
      {Sprintf("%v %v", 2.5, 1.0 / 3), "2.5 0.3333333333333333"},
      {Sprintf("%.2f %e", 3.14159, 1234.5), "3.14 1.234500e+03"},
      {Sprintf("%v %s %w", err, err, err), "boom boom boom"},
      {Sprintf("%v", Status()), "<nil>"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, "s", 1.5), "int int64 string float64"},
      {Sprintf("%v %s", Named{}, Named{}), "named! named!"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%c", 0x263A), "\xe2\x98\xba"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The cases share one assertion line, so the expected text is attached to tell which of them
    // failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each mismatch must leave the surrounding text usable: in "%d %d" with one argument, the first
// verb still prints 1.
TEST(FormatTest, MismatchesAreWrittenNotThrown) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "a"), "1%!(EXTRA string=a)");
  EXPECT_EQ(Sprintf("abc%"), "abc%!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(Sprintf("%t", 3), "%!t(int=3)");
}

TEST(FormatTest, ErrorfKeepsFirstWrappedError) {
  static const Status kBase = Status::New("base");
  Status e = Errorf("read %q: %w", "f", kBase);
  EXPECT_EQ(e.Text(), "read \"f\": base");
  EXPECT_TRUE(e.Is(kBase));
  Status v = Errorf("read: %v", kBase);
  EXPECT_EQ(v.Text(), "read: base");
  // %v prints the same text as %w but must not record a cause, which is the whole difference
  // between the two verbs.
  EXPECT_FALSE(v.Is(kBase));
  EXPECT_EQ(Errorf("%w", Status()).Text(), "%!w(<nil>)");
}

TEST(FormatTest, ShortestFloat) {
  EXPECT_EQ(FormatFloatShortest(1e21), "1e+21");
  EXPECT_EQ(FormatFloatShortest(-0.5), "-0.5");
  EXPECT_EQ(FormatFloatShortest(100000), "100000");
  EXPECT_EQ(FormatFloatShortest(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatShortest(std::numeric_limits<double>::infinity()), "+Inf");
  // The float is widened to double at the call; passing 32 narrows it again and recovers "0.1".
  EXPECT_EQ(FormatFloatShortest(0.1f, 32), "0.1");
}

}  // namespace
}  // namespace qcm::fmt
