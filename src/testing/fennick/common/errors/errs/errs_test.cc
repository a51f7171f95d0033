/*
 * Checks how errors built from a category and a message render as text, match through Is, and
 * carry a cause. The cases compare whole strings, so both the category wording and the ": "
 * separators are pinned.
 */
#include "testing/fennick/common/errors/errs/errs.h"

#include <gtest/gtest.h>

namespace errs = qcm::testing::fennick::common::errors::errs;
using qcm::Status;

TEST(ErrsTest, TextByCategory) {
  // An unknown category such as 9 adds an empty name but keeps the separator, giving ": odd",
  // while kNone drops both. An empty message leaves the bare category name.
  struct Case {
    errs::Category c;
    std::string message;
    std::string want;
  } cases[] = {
      {errs::kFormatInvalid, "invalid header magic", "format invalid: invalid header magic"},
      {errs::kNone, "plain", "plain"},
      {errs::kFileNotFound, "", "file not found"},
      {static_cast<errs::Category>(9), "odd", ": odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(errs::New(c.c, c.message).Text(), c.want);
  }
}

TEST(ErrsTest, IsMatchesCategoryAndMessagePrefix) {
  Status err = errs::New(errs::kFileDataCorrupt, "block checksum wrong");
  EXPECT_TRUE(err.Is(errs::New(errs::kFileDataCorrupt, "")));
  EXPECT_TRUE(err.Is(errs::New(errs::kFileDataCorrupt, "block")));
  // "checksum" occurs inside the message but not at its start, so it must not match.
  EXPECT_FALSE(err.Is(errs::New(errs::kFileDataCorrupt, "checksum")));
  EXPECT_FALSE(err.Is(errs::New(errs::kFormatInvalid, "")));
  EXPECT_FALSE(err.Is(Status::New("block")));
}

TEST(ErrsTest, WithCauseKeepsCategoryAndWrapsCause) {
  Status eof = Status::New("EOF");
  Status base = errs::New(errs::kFormatInvalid, "header");
  Status err = errs::WithCause(base, eof);
  EXPECT_EQ(err.Text(), "format invalid: header: EOF");
  EXPECT_TRUE(err.Cause().SameAs(eof));
  EXPECT_TRUE(err.Is(eof));
  EXPECT_EQ(errs::CategoryOf(err), errs::kFormatInvalid);
  // WithCause leaves its argument as it was; only the returned status carries the cause.
  EXPECT_EQ(base.Text(), "format invalid: header");
}

TEST(ErrsTest, NewfWrapsOnlyASingleCause) {
  Status a = Status::New("a"), b = Status::New("b");
  Status one = errs::Newf(errs::kFileProcessingFailed, "reading %d: %w", 3, a);
  EXPECT_EQ(one.Text(), "file processing failed: reading 3: a");
  EXPECT_TRUE(one.Is(a));
  // With two %w verbs neither argument becomes a cause.
  Status two = errs::Newf(errs::kFileProcessingFailed, "%w and %w", a, b);
  EXPECT_FALSE(two.Is(a));
  EXPECT_FALSE(two.Is(b));
}
