/*
 * Makes plain error records and follows their causes. New and Wrap fill the same record type, New
 * with an OK cause. That OK ends the walk in Is, which moves through Cause() one record at a time.
 */
#include "util/task/status/status.h"

namespace qcm {
namespace {

class PlainError final : public ErrorRep {
 public:
  PlainError(std::string text, Status cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Status Cause() const override { return cause_; }

 private:
  std::string text_;
  Status cause_;
};

}  // namespace

Status ErrorRep::Cause() const { return Status(); }
bool ErrorRep::IsTarget(const Status&) const { return false; }

Status Status::New(std::string text) {
  return Status(std::make_shared<PlainError>(std::move(text), Status()));
}

Status Status::Wrap(std::string text, Status cause) {
  return Status(std::make_shared<PlainError>(std::move(text), std::move(cause)));
}

Status Status::Cause() const { return ok() ? Status() : rep_->Cause(); }

bool Status::Is(const Status& target) const {
  // An OK target has no record to compare, so it is settled here; the loop stops at OK and
  // IsTarget is promised a non-OK target.
  if (target.ok()) return ok();
  // Cause chains are short; the bound only guards against a rep that
  // returns itself as its own cause.
  int steps = 0;
  for (Status s = *this; !s.ok() && steps < 10000; s = s.Cause(), ++steps) {
    if (s.rep_ == target.rep_ || s.rep_->IsTarget(target)) return true;
  }
  return false;
}

}  // namespace qcm
