/*
 * Exercises matching by identity along a cause chain, lookup of a record by type, and early return
 * through the macros. CodedRep supplies an error kind with a field of its own. Half feeds Quarter
 * a value or an error, and Quarter passes the first error on.
 */
#include "util/task/status/status.h"

#include <gtest/gtest.h>

namespace qcm {
namespace {

TEST(StatusTest, OkIsNullAndPrintsNil) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.Text(), "<nil>");
  EXPECT_TRUE(s.Is(Status()));
}

TEST(StatusTest, SentinelIdentityFollowsCauseChain) {
  static const Status kSentinel = Status::New("not found");
  Status other = Status::New("not found");  // same text, other identity
  Status wrapped = Status::Wrap("lookup: not found", kSentinel);
  Status twice = Status::Wrap("outer", wrapped);
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Is(other));
  // The walk runs from a wrapper to its cause, not back, so the sentinel does not match what wraps
  // it.
  EXPECT_FALSE(kSentinel.Is(twice));
  EXPECT_FALSE(twice.Is(Status()));
}

struct CodedRep : ErrorRep {
  explicit CodedRep(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(StatusTest, AsFindsFirstRecordOfType) {
  Status coded(std::make_shared<CodedRep>(7));
  Status s = Status::Wrap("ctx", coded);
  ASSERT_NE(s.As<CodedRep>(), nullptr);
  EXPECT_EQ(s.As<CodedRep>()->code, 7);
  EXPECT_EQ(Status::New("x").As<CodedRep>(), nullptr);
}

StatusOr<int> Half(int v) {
  if (v % 2) return Status::New("odd");
  return v / 2;
}

Status Quarter(int v, int* out) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(*out, Half(h));
  return OkStatus();
}

TEST(StatusTest, MacrosReturnFirstError) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  // 6 halves to 3, which is odd, so the second Half fails before anything is written to out.
  EXPECT_EQ(Quarter(6, &out).Text(), "odd");
}

}  // namespace
}  // namespace qcm
