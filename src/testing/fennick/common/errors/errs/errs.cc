/*
 * Builds and inspects errors that carry a category, a message and possibly a cause. New, NewfArgs
 * and WithCause each allocate a fresh Error and hand it out inside a Status, leaving their inputs
 * unchanged. The category text is added only when Error::Text runs, so the stored message stays
 * bare and can be extended or compared without it.
 */
#include "testing/fennick/common/errors/errs/errs.h"

#include <memory>
#include <vector>

namespace qcm::testing::fennick::common::errors::errs {
namespace {

// Argument positions of the %w verbs in `format` (flags, widths and
// precisions skipped; "%%" consumes no argument).
std::vector<size_t> WrapPositions(std::string_view format) {
  // `arg` advances once per verb, so "%d%% of %s: %w" yields {2}. A lone '%' at the end of the
  // format adds nothing.
  std::vector<size_t> out;
  size_t arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() &&
           (format[i] == '-' || format[i] == '+' || format[i] == '#' || format[i] == ' ' ||
            format[i] == '0' || format[i] == '.' || (format[i] >= '1' && format[i] <= '9'))) {
      ++i;
    }
    if (i >= format.size() || format[i] == '%') continue;
    if (format[i] == 'w') out.push_back(arg);
    ++arg;
  }
  return out;
}

}  // namespace

std::string CategoryString(Category c) {
  switch (c) {
    case kFormatInvalid: return "format invalid";
    case kFormatUnknown: return "format unknown";
    case kFormatUnsupported: return "format unsupported";
    case kFileNotFound: return "file not found";
    case kFileTooLarge: return "file too large";
    case kFileDataCorrupt: return "file data corrupt";
    case kFileProcessingFailed: return "file processing failed";
    default: return "";
  }
}

std::string Error::Text() const {
  if (category_ == kNone) return message_;
  if (message_.empty()) return CategoryString(category_);
  return CategoryString(category_) + ": " + message_;
}

bool Error::IsTarget(const Status& target) const {
  auto* t = dynamic_cast<const Error*>(target.rep());
  if (t == nullptr || t->category_ != category_) return false;
  // An empty target message compares zero characters and so matches the whole category. A target
  // message longer than this one never matches.
  return message_.compare(0, t->message_.size(), t->message_) == 0;
}

Status New(Category c, std::string message) {
  return Status(std::make_shared<Error>(c, std::move(message), Status()));
}

Status NewfArgs(Category c, std::string_view format, std::span<const fmt::Arg> args) {
  std::string message = fmt::Format(format, args);
  Status wrapped;
  std::vector<size_t> wraps = WrapPositions(format);
  // The cause is kept only if the argument exists and really holds an error; otherwise the
  // formatted message stands alone.
  if (wraps.size() == 1 && wraps[0] < args.size() &&
      args[wraps[0]].kind() == fmt::Arg::Kind::kError) {
    wrapped = args[wraps[0]].error_value();
  }
  return Status(std::make_shared<Error>(c, std::move(message), std::move(wrapped)));
}

Category CategoryOf(const Status& s) {
  const Error* e = s.As<Error>();
  return e == nullptr ? kNone : e->category();
}

Status WithCause(const Status& err, const Status& cause) {
  // Looks at `err` itself and not at what it wraps, unlike CategoryOf, so an Error deeper in the
  // chain does not supply the category.
  const Error* e = dynamic_cast<const Error*>(err.rep());
  Category c = e == nullptr ? kNone : e->category();
  // Takes the bare message, since Text() would put the category name in twice. With kFileNotFound,
  // message "a" and cause text "b", the new message is "a: b" and its text "file not found: a: b".
  std::string base = e == nullptr ? err.Text() : e->message();
  std::string message = base.empty() ? cause.Text() : base + ": " + cause.Text();
  // Only `cause` is wrapped; a cause that `err` already had is not carried over.
  return Status(std::make_shared<Error>(c, std::move(message), cause));
}

}  // namespace qcm::testing::fennick::common::errors::errs
