/*
 * Pins down the accepted syntax, stored values and exact error texts of the flag parsers, then the
 * text forms of several value kinds. The parser tests run tables of input and expected result,
 * where an empty error means success, and add single checks for what does not fit the table.
 * Values are compared after failures too in the integer tables, because Set stores them even then.
 */
#include "base/flag/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qcm::base::flag {
namespace {

// The limits are tested from both sides: 2^63 - 1 and -2^63 pass, and one step beyond each is a
// range error that yields the nearest limit.
TEST(ParseIntTest, BasesUnderscoresAndLimits) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string_view error;  // empty for none
  } cases[] = {
      {"0", 0, ""},
      {"+12", 12, ""},
      {"-0x1F", -31, ""},
      {"0X1f", 31, ""},
      {"017", 15, ""},
      {"0o17", 15, ""},
      {"0B101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"9223372036854775808", INT64_MAX,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", INT64_MIN,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of "
       "range"},
      {"0x1_0000_0000_0000_0000", INT64_MAX,
       "strconv.ParseInt: parsing \"0x1_0000_0000_0000_0000\": value out of "
       "range"},
  };
  for (const auto& c : cases) {
    // Adds the input text to failure messages, since all cases share the same expectation lines.
    SCOPED_TRACE(c.in);
    ParsedInt p = ParseInt(c.in);
    EXPECT_EQ(p.value, c.want);
    EXPECT_EQ(p.error.ok() ? "" : p.error.Text(), c.error);
  }
  // This is 2^64, one above the maximum. Only the last addition wraps, so it exercises the wrap
  // check rather than the cutoff; the long hexadecimal case above hits the cutoff.
  ParsedUint u = ParseUint("18446744073709551616");
  EXPECT_EQ(u.value, UINT64_MAX);
  EXPECT_EQ(u.error.Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of "
            "range");
  // The unsigned parser takes no sign at all, not even a plus.
  EXPECT_EQ(ParseUint("+1").error.Text(),
            "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

// Shows the contrast with ParseInt: "017" is 17 here, and prefixes and underscores are syntax
// errors.
TEST(ParseDecimalTest, Base10WithinBits) {
  struct Case {
    std::string_view in;
    int bits;
    int64_t want;
    std::string_view error;  // empty for none
  } cases[] = {
      {"+512", 32, 512, ""},
      {"-2147483648", 32, INT32_MIN, ""},
      {"2147483647", 32, INT32_MAX, ""},
      {"017", 32, 17, ""},  // no octal
      {"2147483648", 32, INT32_MAX,
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, INT32_MIN,
       "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"0x10", 32, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_0", 32, 0, "strconv.ParseInt: parsing \"1_0\": invalid syntax"},
      {"99999999999x", 32, 0,
       "strconv.ParseInt: parsing \"99999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ParsedInt p = ParseDecimal(c.in, c.bits);
    EXPECT_EQ(p.value, c.want);
    EXPECT_EQ(p.error.ok() ? "" : p.error.Text(), c.error);
  }
  // Passing a name replaces the default ParseInt in the error text.
  EXPECT_EQ(ParseDecimal("x", 64, "Atoi").error.Text(),
            "strconv.Atoi: parsing \"x\": invalid syntax");
}

// Several rejected inputs are ones strtod alone would take at least in part, such as " 1", "0x1"
// and "nan(1)", so they guard the shape check that runs before it.
TEST(ParseFloatTest, AcceptsLiteralsOnly) {
  struct Case {
    std::string_view in;
    bool ok;
    double want;
  } cases[] = {
      {"1", true, 1},
      {"-2.5e3", true, -2500},
      {".5", true, 0.5},
      {"1_000.5", true, 1000.5},
      {"0x1p4", true, 16},
      {"+Inf", true, INFINITY},
      {"infinity", true, INFINITY},
      {"1e", false, 0},
      {"0x1", false, 0},
      {" 1", false, 0},
      {"nan(1)", false, 0},
      {"+nan", false, 0},
      {"1.2.3", false, 0},
      {"", false, 0},
      {"e5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ParsedFloat p = ParseFloat(c.in);
    EXPECT_EQ(p.error.ok(), c.ok) << p.error.Text();
    // The value is compared only for accepted input; the 0 in the failing rows is a filler.
    if (c.ok) {
      EXPECT_EQ(p.value, c.want);
    }
  }
  // NaN is unequal to itself, so it cannot go through the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
  EXPECT_EQ(ParseFloat("x").error.Text(),
            "strconv.ParseFloat: parsing \"x\": invalid syntax");
  EXPECT_TRUE(ParseFloat("1e-400").error.ok());  // underflow is not an error
}

TEST(ValueTest, TextForms) {
  Float64Value f(0);
  struct Case {
    double v;
    std::string_view want;
  } floats[] = {{1e6, "1e+06"},
                {123456, "123456"},
                {0.0001, "0.0001"},
                {1e-05, "1e-05"},
                {0.1, "0.1"}};
  for (const auto& c : floats) {
    // Checks only that the text parses. std::to_string writes six decimals, so the shortest form
    // is tested on a value built straight from the double.
    ASSERT_TRUE(f.Set(std::to_string(c.v)).ok());
    EXPECT_EQ(Float64Value(c.v).String(), c.want);
  }
  EXPECT_EQ(f.TypeDescription(), "string");

  BoolValue b(true);
  EXPECT_EQ(b.Set("yes").Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // b started as true, so this proves that the failed Set overwrote it.
  EXPECT_FALSE(b.value());  // a failed Set leaves false

  StringListValue l({});
  // Even the empty text yields one element, so Set cannot produce an empty list.
  ASSERT_TRUE(l.Set("").ok());
  EXPECT_EQ(l.value(), std::vector<std::string>{""});
  ASSERT_TRUE(l.Set("a,,b").ok());
  EXPECT_EQ(l.value(), (std::vector<std::string>{"a", "", "b"}));

  MultiStringValue m({});
  EXPECT_EQ(m.String(), "");
  ASSERT_TRUE(m.Set("a").ok());
  ASSERT_TRUE(m.Set("b c").ok());
  EXPECT_EQ(m.String(), "[a b c]");
  // Two elements, although String shows three words: the blank inside "b c" does not split it. The
  // any_cast throws if Get holds another type.
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(m.Get()).size(), 2u);
}

}  // namespace
}  // namespace qcm::base::flag
