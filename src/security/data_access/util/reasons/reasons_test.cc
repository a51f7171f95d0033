/*
 * Pins down, by exact error text, which reasons the format check accepts and which error it
 * returns. Most cases are table rows: a lambda sets one field on a fresh message, RunCases passes
 * it to DetectFormatViolation, and the outcome, flattened to a string by Text, is compared with
 * the wanted text. The integer, pattern and free-text tables rely on the bounds and patterns in
 * the linked reason schema, so a schema change can fail them with no change to the checking code.
 * Branches which that schema cannot reach are driven through internal::CheckReason on a message
 * type built at run time.
 */
#include "security/data_access/util/reasons/reasons.h"

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "testing/schemacensus/schemacensus.h"

// Deprecated reason kinds are still checked; the tests set them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::security::data_access::util::reasons {
namespace {

using ::security::credentials::DataAccessReason;

// The error text, or "" for success.
std::string Text(const Status& s) { return s.ok() ? "" : s.Text(); }

// One row of a table. The rows write `set` as a generic lambda, and the conversion to
// std::function fixes its parameter to DataAccessReason&, so a row names only the setter it needs.
struct Case {
  const char* name;
  std::function<void(DataAccessReason&)> set;
  std::string want;  // "" for success
};

// Builds a new message for each row, so no field carries over from the row before. The expectation
// is non-fatal: a failing row is reported under its name and the remaining rows still run.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataAccessReason r;
    c.set(r);
    EXPECT_EQ(Text(DetectFormatViolation(&r)), c.want);
  }
}

// A bound itself passes and the next value beyond it fails: 99999999 is accepted and 100000000 is
// not. Setting 0 still marks the oneof member as set, so 0 is checked against the bounds instead
// of counting as no reason. The yobrin rows have lower limit 1 and upper limit -1, a range that no
// integer meets. ValidateInt tests the lower limit first, so 0 and below report the lower limit,
// while 1 and above pass it and report the upper one.
TEST(DetectFormatViolationTest, IntegerBoundsAreInclusiveAndSigned) {
  // The lambdas below capture nothing. They can still name these two values because a constexpr
  // local that is only read for its value needs no capture.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  RunCases({
      {"kelvado 0 meets the lower bound 0",
       [](auto& r) { r.set_kelvado_id(0); }, ""},
      {"kelvado -1", [](auto& r) { r.set_kelvado_id(-1); },
       "value -1 < lower limit 0"},
      {"kelvado has no upper bound", [](auto& r) { r.set_kelvado_id(kMax); },
       ""},
      {"tolm 0", [](auto& r) { r.set_tolm_matter_id(0); },
       "value 0 < lower limit 1"},
      {"tolm int32 widened with its sign",
       [](auto& r) { r.set_tolm_matter_id(-5); }, "value -5 < lower limit 1"},
      {"jex 0", [](auto& r) { r.set_jex_id(0); }, "value 0 < lower limit 1"},
      {"jex 1", [](auto& r) { r.set_jex_id(1); }, ""},
      {"yobrin 0", [](auto& r) { r.set_yobrin_id(0); },
       "value 0 < lower limit 1"},
      {"yobrin min", [](auto& r) { r.set_yobrin_id(kMin); },
       "value -9223372036854775808 < lower limit 1"},
      {"yobrin 1", [](auto& r) { r.set_yobrin_id(1); },
       "value 1 > upper limit -1"},
      {"yobrin max", [](auto& r) { r.set_yobrin_id(kMax); },
       "value 9223372036854775807 > upper limit -1"},
      {"hestrel case at the upper bound",
       [](auto& r) { r.set_hestrel_case_number(99999999); }, ""},
      {"hestrel case one above",
       [](auto& r) { r.set_hestrel_case_number(100000000); },
       "value 100000000 > upper limit 99999999"},
      {"hestrel case 0", [](auto& r) { r.set_hestrel_case_number(0); }, ""},
      {"hestrel privacy review at the bound",
       [](auto& r) { r.set_hestrel_privacy_review_id(999999); }, ""},
      {"hestrel privacy review one above",
       [](auto& r) { r.set_hestrel_privacy_review_id(1000000); },
       "value 1000000 > upper limit 999999"},
      {"haldemoor 0 (bounds, not the description)",
       [](auto& r) { r.set_haldemoor_id(0); }, ""},
      {"payment fraud review -1",
       [](auto& r) { r.set_payment_fraud_review_id(-1); },
       "value -1 < lower limit 0"},
  });
}

// ValidateString uses RE2::PartialMatch, so only the anchors in a pattern tie it to the start or
// end of the text. The ulvo pattern has `^` but no `$`: "i_a!?" passes on its prefix "i_a", while
// "x i_a" fails. Groups may be empty where the pattern allows it: "AB.1.2.3.4..6" has six dots and
// therefore six groups, the fifth of them empty. An invalid byte reaches the engine as U+FFFD,
// which `[^/ ]` matches, so "/a/\xff/c" counts as three segments.
TEST(DetectFormatViolationTest, TextPatterns) {
  RunCases({
      {"enterprise pin six digits",
       [](auto& r) { r.set_enterprise_pin("123456"); }, ""},
      {"enterprise pin eight digits",
       [](auto& r) { r.set_enterprise_pin("12345678"); }, ""},
      {"enterprise pin seven digits",
       [](auto& r) { r.set_enterprise_pin("1234567"); },
       R"(value "1234567" does not match regex "^[\\d]{6}$|^[\\d]{8}$")"},
      {"dollar is the very end, not before a final line break",
       [](auto& r) { r.set_enterprise_pin("123456\n"); },
       R"(value "123456\n" does not match regex "^[\\d]{6}$|^[\\d]{8}$")"},
      {"digits are ASCII only",
       [](auto& r) { r.set_enterprise_pin("12345\u0663"); },
       "value \"12345\u0663\" does not match regex "
       "\"^[\\\\d]{6}$|^[\\\\d]{8}$\""},
      {"payments review empty", [](auto& r) { r.set_payments_review_id(""); },
       R"(value "" does not match regex "^\\d+$")"},
      {"payments review fullwidth digit",
       [](auto& r) { r.set_payments_review_id("1\uff12"); },
       "value \"1\uff12\" does not match regex \"^\\\\d+$\""},
      {"cases", [](auto& r) { r.set_cases_id("1-1234567890123"); }, ""},
      {"ambrisk with trailing text",
       [](auto& r) {
         // Three digits and a hyphen, then fifteen digits, meet the minimum lengths of both
         // groups. The pattern has no `$`, so the words after them are not looked at.
         r.set_ambrisk_support_id("123-123456789012345 and more");
       },
       ""},
      {"ambrisk leading zero",
       [](auto& r) { r.set_ambrisk_support_id("012-123456789012345"); },
       R"q(value "012-123456789012345" does not match regex "^([1-9][0-9]{2,}-)([1-9][0-9]{14,})")q"},
      {"ulvo with trailing text", [](auto& r) { r.set_ulvo_id("i_a!?"); }, ""},
      {"ulvo not at the start", [](auto& r) { r.set_ulvo_id("x i_a"); },
       R"(value "x i_a" does not match regex "^i_[A-Za-z0-9]+")"},
      {"quessant", [](auto& r) { r.set_quessant_id("q/1234"); }, ""},
      {"quessant e", [](auto& r) { r.set_quessant_id("q/e/ab12"); }, ""},
      {"quessant hyphen, dot and underscore in the class",
       [](auto& r) { r.set_quessant_id("q/a-b.c_d"); }, ""},
      {"quessant alone", [](auto& r) { r.set_quessant_id("q/"); },
       R"(value "q/" does not match regex "^q/(e/)?[A-Za-z0-9-._]+$")"},
      {"quessant blank", [](auto& r) { r.set_quessant_id("q/ 12"); },
       R"(value "q/ 12" does not match regex "^q/(e/)?[A-Za-z0-9-._]+$")"},
      {"abuse review three segments",
       [](auto& r) { r.set_abuse_review_id("/a/b/c"); }, ""},
      {"abuse review two segments",
       [](auto& r) { r.set_abuse_review_id("/a/b"); },
       R"(value "/a/b" does not match regex "^(?:/[^/ ]+){3,}$|^(?:I0x[0-9a-f]+)$")"},
      {"abuse review hex", [](auto& r) { r.set_abuse_review_id("I0xab"); }, ""},
      {"abuse review upper-case hex",
       [](auto& r) { r.set_abuse_review_id("I0xAB"); },
       R"(value "I0xAB" does not match regex "^(?:/[^/ ]+){3,}$|^(?:I0x[0-9a-f]+)$")"},
      {"abuse review segment of an invalid byte",
       [](auto& r) { r.set_abuse_review_id("/a/\xff/c"); }, ""},
      {"shopping two groups",
       [](auto& r) { r.set_shopping_ticket_id("AB1-CD2"); },
       R"(value "AB1-CD2" does not match regex "^([A-Z0-9]{3}-){2,3}[A-Z0-9]{3}$")"},
      {"shopping three groups",
       [](auto& r) { r.set_shopping_ticket_id("AB1-CD2-EF3"); }, ""},
      {"shopping four groups",
       [](auto& r) { r.set_shopping_ticket_id("AB1-CD2-EF3-GH4"); }, ""},
      {"shopping lower case",
       [](auto& r) { r.set_shopping_ticket_id("ab1-cd2-ef3"); },
       R"(value "ab1-cd2-ef3" does not match regex "^([A-Z0-9]{3}-){2,3}[A-Z0-9]{3}$")"},
      {"r7vd six groups", [](auto& r) { r.set_r7vd_task_id("AB.1.2.3.4..6"); },
       ""},
      {"r7vd five groups", [](auto& r) { r.set_r7vd_task_id("AB.1.2.3.4.5"); },
       R"(value "AB.1.2.3.4.5" does not match regex "^[A-Z]{2}(?:\\.[^.]*){6,}$")"},
      {"pelliter", [](auto& r) { r.set_pelliter_id("ab-c/123456789"); }, ""},
      {"wxk", [](auto& r) { r.set_wxk_reason("\n/\xfe"); }, ""},
      {"wxk without slash", [](auto& r) { r.set_wxk_reason("ab"); },
       R"(value "ab" does not match regex "^(?s:.)*/(?s:.)*$")"},
  });
}

// The bytes pass because WithValidUtf8 rewrites them before the match. In "\xff\xc3(\xed\xa0\x80"
// the parenthesis is kept and each of the other five bytes becomes its own U+FFFD: \xc3 lacks a
// continuation byte, and \xed followed by \xa0 would be a surrogate. The value with a NUL is built
// with an explicit length of 3, since a plain literal would end at the NUL and leave an empty
// string.
TEST(DetectFormatViolationTest, FreeTextTakesAnyBytes) {
  RunCases({
      {"manual empty", [](auto& r) { r.set_manual_reason(""); }, ""},
      {"manual line breaks", [](auto& r) { r.set_manual_reason("a\nb\r\n"); },
       ""},
      {"manual invalid utf-8",
       [](auto& r) { r.set_manual_reason("\xff\xc3(\xed\xa0\x80"); }, ""},
      {"auto-generated truncated sequence",
       [](auto& r) { r.set_auto_generated_reason("\xe2\x82"); }, ""},
      {"external NUL and stray continuation",
       [](auto& r) { r.set_external_reason(std::string("\0\x80\n", 3)); }, ""},
      {"break glass overlong form",
       [](auto& r) { r.set_break_glass("\xc0\xaf\n"); }, ""},
  });
}

// The error quotes the text as it was given, not the copy repaired for matching: the last byte
// shows as \xff and not as a replacement character. Passing the repaired copy to the message would
// break this expectation. Backslashes in the pattern are doubled by the same quoting, so `\d`
// appears as `\\d`.
TEST(DetectFormatViolationTest, QuotesValueAndPattern) {
  DataAccessReason r;
  r.set_payments_review_id("a\"b\\c\n\t\xff");
  EXPECT_EQ(Text(DetectFormatViolation(&r)),
            R"(value "a\"b\\c\n\t\xff" does not match regex "^\\d+$")");
}

TEST(DetectFormatViolationTest, CountsOnlyKnownFields) {
  // A null pointer is replaced by the default instance, which has no field set. Its one-line text
  // form is empty, so the message ends in the space after "for".
  EXPECT_EQ(Text(DetectFormatViolation(nullptr)),
            "DataAccessReason has 0 reasons (expected 1) for ");
  DataAccessReason empty;
  EXPECT_EQ(Text(DetectFormatViolation(&empty)),
            "DataAccessReason has 0 reasons (expected 1) for ");

  // Field 99, varint 1: not a field of the schema.
  DataAccessReason unknown;
  // The bytes 98 06 are the varint 24 + 6 * 128 = 792, which is field 99 * 8 plus wire type 0; the
  // byte 01 is the value. Parsing succeeds and keeps the field as unknown content, so ListFields
  // leaves it out of the count while the text form still prints it as "99: 1".
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x98\x06\x01", 3)));
  EXPECT_EQ(Text(DetectFormatViolation(&unknown)),
            "DataAccessReason has 0 reasons (expected 1) for 99: 1");

  // A malformed member beside unknown content reports its format.
  DataAccessReason bad;
  ASSERT_TRUE(bad.ParseFromString(std::string("\x98\x06\x01", 3)));
  // Setting a known member leaves the unknown content in place. ListFields then reports just this
  // field, and its bound error returns before the count is looked at.
  bad.set_kelvado_id(-1);
  EXPECT_EQ(Text(DetectFormatViolation(&bad)), "value -1 < lower limit 0");

  // Two members on the wire: the oneof keeps the last one read.
  DataAccessReason two;
  // The bytes 08 05 are field 1 with varint 5, and 1a 01 78 are field 3 with a one-byte string
  // "x". Both belong to the oneof, so reading the second clears the first.
  ASSERT_TRUE(two.ParseFromString(std::string("\x08\x05\x1a\x01x", 5)));
  // Confirms which member survived the parse. Without it, the success expected below could also
  // come from the integer member.
  EXPECT_TRUE(two.has_manual_reason());
  EXPECT_EQ(Text(DetectFormatViolation(&two)), "");
}

// Validators the reason schema never carries, on a schema of its own.
constexpr char kOddValidators[] = R"(
  name: "reasons_test/odd.proto" package: "reasons_test" syntax: "proto2"
  dependency: "security/credentials/proto/justification.proto"
  message_type {
    name: "Odd"
    field { name: "no_validator" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "flag" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL
            options { [security.credentials.reason_format_validator] {} } }
    field { name: "big" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT64
            options { [security.credentials.reason_format_validator] {} } }
    field { name: "int_with_regex" number: 4 label: LABEL_OPTIONAL type: TYPE_INT64
            options { [security.credentials.reason_format_validator] { regex: "x" } } }
    field { name: "text_with_min" number: 5 label: LABEL_OPTIONAL type: TYPE_STRING
            options { [security.credentials.reason_format_validator] { min_value {} } } }
    field { name: "text_with_max" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING
            options { [security.credentials.reason_format_validator] { max_value { value: 3 } } } }
    field { name: "empty_regex" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING
            options { [security.credentials.reason_format_validator] {} } }
    field { name: "bad_regex" number: 8 label: LABEL_OPTIONAL type: TYPE_STRING
            options { [security.credentials.reason_format_validator] { regex: "(a" } } }
    field { name: "both" number: 9 label: LABEL_OPTIONAL type: TYPE_INT32
            options { [security.credentials.reason_format_validator] {
              min_value { value: -2 } max_value { value: 2 } } } }
    field { name: "list" number: 10 label: LABEL_REPEATED type: TYPE_INT64
            options { [security.credentials.reason_format_validator] {} } }
    field { name: "free" number: 11 label: LABEL_OPTIONAL type: TYPE_INT64
            options { [security.credentials.reason_format_validator] {} } }
  })";

// Works through internal::CheckReason because DetectFormatViolation takes only a DataAccessReason.
// There is no generated class for the test schema, so fields are found by name and set through
// reflection. The second half of the test sets two fields at once, which the oneof of the real
// reason message does not permit.
TEST(CheckReasonTest, ErrorsOfValidatorsOutsideTheSchema) {
  // The generated pool is the underlay: the import of justification.proto, and with it the
  // validator extension used in the field options, is looked up there when this pool does not hold
  // it.
  google::protobuf::DescriptorPool pool(
      google::protobuf::DescriptorPool::generated_pool());
  auto file = testing::schemacensus::BuildFileFromText(pool, kOddValidators);
  ASSERT_TRUE(file.ok()) << file.status().Text();
  // Declared after the pool and before any message, because destruction runs in reverse: dynamic
  // messages must go before their factory, and the factory before the pool whose descriptors it
  // uses.
  google::protobuf::DynamicMessageFactory factory(&pool);
  const google::protobuf::Descriptor* odd =
      (*file)->FindMessageTypeByName("Odd");
  ASSERT_NE(odd, nullptr);

  // `field` does double duty: it finds the descriptor handed to `set`, and it labels the row when
  // an expectation fails.
  struct Row {
    const char* field;
    std::function<void(google::protobuf::Message&,
                       const google::protobuf::FieldDescriptor*)>
        set;
    std::string want;
  };
  using M = google::protobuf::Message;
  using F = google::protobuf::FieldDescriptor;
  // The rows set values that count as present even when empty, such as "" for no_validator, since
  // proto2 fields track presence. For text_with_min an empty `min_value {}` is enough to fail,
  // because ValidateString asks whether the bound exists and not what it holds. The list row needs
  // AddInt64; its element type is one that ValidateReason supports, and the field is refused only
  // because it is repeated.
  const Row rows[] = {
      {"no_validator",
       [](M& m, const F* f) { m.GetReflection()->SetString(&m, f, ""); },
       R"(field "no_validator" has no validator: proto: missing extension)"},
      {"flag",
       [](M& m, const F* f) { m.GetReflection()->SetBool(&m, f, true); },
       "cannot validate access for field flag of type bool(8)"},
      {"big", [](M& m, const F* f) { m.GetReflection()->SetUInt64(&m, f, 1); },
       "cannot validate access for field big of type uint64(4)"},
      {"int_with_regex",
       [](M& m, const F* f) { m.GetReflection()->SetInt64(&m, f, 1); },
       "unexpected `regex` for int reason"},
      {"text_with_min",
       [](M& m, const F* f) { m.GetReflection()->SetString(&m, f, "a"); },
       "unexpected `min_value` for string reason"},
      {"text_with_max",
       [](M& m, const F* f) { m.GetReflection()->SetString(&m, f, "a"); },
       "unexpected `max_value` for string reason"},
      {"empty_regex",
       [](M& m, const F* f) { m.GetReflection()->SetString(&m, f, "a"); },
       "empty regex for string field"},
      {"bad_regex",
       [](M& m, const F* f) { m.GetReflection()->SetString(&m, f, "a"); },
       R"(regex "(a" didn't compile: missing ): (a)"},
      {"both", [](M& m, const F* f) { m.GetReflection()->SetInt32(&m, f, -3); },
       "value -3 < lower limit -2"},
      {"list", [](M& m, const F* f) { m.GetReflection()->AddInt64(&m, f, 1); },
       "cannot validate access for field list of type int64(3)"},
  };
  // No row may log, the pattern that does not compile included.
  ::testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // New returns a heap object that the caller owns. A fresh one for each row keeps exactly one
    // field set, so no row ends in the count error.
    std::unique_ptr<M> m(factory.GetPrototype(odd)->New());
    row.set(*m, odd->FindFieldByName(row.field));
    EXPECT_EQ(Text(internal::CheckReason(*m)), row.want);
  }
  // Ends the capture started before the loop, so one check covers the output of all rows.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Format first, count second: the first failing field wins over a count
  // of two, and two valid fields give the count.
  std::unique_ptr<M> m(factory.GetPrototype(odd)->New());
  // `both` allows -2 to 2, so 5 breaks its upper limit, and `flag` has a type that cannot be
  // validated. ListFields orders by field number, not by the order of setting: flag (2) comes
  // before both (9), and its error is the one returned.
  m->GetReflection()->SetInt32(m.get(), odd->FindFieldByName("both"), 5);
  m->GetReflection()->SetBool(m.get(), odd->FindFieldByName("flag"), true);
  EXPECT_EQ(Text(internal::CheckReason(*m)),
            "cannot validate access for field flag of type bool(8)");
  // With flag gone, the loop reaches both, and the error it had hidden appears.
  m->GetReflection()->ClearField(m.get(), odd->FindFieldByName("flag"));
  EXPECT_EQ(Text(internal::CheckReason(*m)), "value 5 > upper limit 2");
  // Now both values are valid: 0 lies within -2 to 2, and the empty validator of `free` sets no
  // limit. The loop finishes without an error and only the count of 2 is left to fail.
  m->GetReflection()->SetInt32(m.get(), odd->FindFieldByName("both"), 0);
  m->GetReflection()->SetInt64(m.get(), odd->FindFieldByName("free"), 7);
  EXPECT_EQ(Text(internal::CheckReason(*m)),
            "DataAccessReason has 2 reasons (expected 1) for both: 0 free: 7");
}

}  // namespace
}  // namespace qcm::security::data_access::util::reasons
