// Categorised errors: an error value that says what kind of trouble an input
// file caused (a category 1 to 7), with a message and an optional cause.
//
// Error values are immutable and shared; a Status holding one is safe to copy
// between threads.
#ifndef QCM_TESTING_FENNICK_COMMON_ERRORS_ERRS_ERRS_H_
#define QCM_TESTING_FENNICK_COMMON_ERRORS_ERRS_ERRS_H_

#include <string>

#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::errors::errs {

// What went wrong with an input file. 0 means no category.
enum Category : int {
  kNone = 0,
  kFormatInvalid = 1,
  kFormatUnknown = 2,
  kFormatUnsupported = 3,
  kFileNotFound = 4,
  kFileTooLarge = 5,
  kFileDataCorrupt = 6,
  kFileProcessingFailed = 7,
};

// The category's name ("format invalid" ...); empty for a category without one.
std::string CategoryString(Category c);

// The record behind a categorised Status.
class Error final : public ErrorRep {
 public:
  Error(Category category, std::string message, Status wrapped)
      : category_(category), message_(std::move(message)), wrapped_(std::move(wrapped)) {}

  // Category 0: the message; empty message: the category name; otherwise
  // "<category name>: <message>".
  std::string Text() const override;
  Status Cause() const override { return wrapped_; }
  // True when `target` is an Error of the same category whose message is
  // empty or a prefix of this one's.
  bool IsTarget(const Status& target) const override;

  Category category() const { return category_; }
  const std::string& message() const { return message_; }

 private:
  Category category_;
  std::string message_;
  Status wrapped_;
};

// A new categorised error with nothing wrapped.
Status New(Category c, std::string message);

// A categorised error with a formatted message. When the format wraps exactly
// one cause (%w), that cause is kept; several %w keep none.
template <typename... A>
Status Newf(Category c, std::string_view format, const A&... args);
Status NewfArgs(Category c, std::string_view format, std::span<const fmt::Arg> args);

// The category of `s` when it is (or wraps) an Error, else kNone.
Category CategoryOf(const Status& s);

// A new error of the same category as `err` (an Error) whose message gets
// ": " and the cause's text appended and which wraps `cause`. `cause` must
// not be OK.
Status WithCause(const Status& err, const Status& cause);

template <typename... A>
Status Newf(Category c, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return NewfArgs(c, format, {});
  } else {
    const fmt::Arg list[] = {fmt::Arg(args)...};
    return NewfArgs(c, format, list);
  }
}

}  // namespace qcm::testing::fennick::common::errors::errs

#endif  // QCM_TESTING_FENNICK_COMMON_ERRORS_ERRS_ERRS_H_
