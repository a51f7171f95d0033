// Status: the one error value of the project.
//
// A Status is either OK (no error; a null pointer, so success costs nothing)
// or a shared, immutable error record. Every error of the system is a Status:
// plain errors made by New/Errorf, catalog errors of the tool, the PST
// library's categorised errors and the infrastructure's coded statuses in
// error spaces. Each kind is an ErrorRep subclass; code that needs one kind
// asks for it with As<T>(), and sentinel errors are compared by identity with
// Is(), which follows the cause chain (a %w argument of Errorf is a cause).
//
// Statuses are cheap to copy and safe to share between threads.
#ifndef QCM_UTIL_TASK_STATUS_STATUS_H_
#define QCM_UTIL_TASK_STATUS_STATUS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qcm {

class Status;

// The record behind a non-OK Status. Subclasses add their own fields.
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The error's text, as Go's Error() would give it.
  virtual std::string Text() const = 0;
  // The wrapped cause; OK when there is none.
  virtual Status Cause() const;
  // Extra identity test used by Status::Is besides pointer identity;
  // `target` is never OK.
  virtual bool IsTarget(const Status& target) const;
};

class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;
  explicit Status(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A plain error with a fixed text (Go's errors.New). Each call makes a new
  // identity; keep the result in a static to use it as a sentinel.
  static Status New(std::string text);
  // A plain error with `text` that keeps `cause` reachable through Cause()
  // (what Errorf does for a %w argument).
  static Status Wrap(std::string text, Status cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;  // say ok() explicitly

  // The error's text; "<nil>" for OK, as a Go nil error prints with %v.
  std::string Text() const { return ok() ? "<nil>" : rep_->Text(); }
  std::string ToString() const { return Text(); }
  // The wrapped cause (OK for none or for OK).
  Status Cause() const;
  // True when this status or one in its cause chain is `target` (same
  // record) or claims to be it (ErrorRep::IsTarget). Is(OK) is ok().
  bool Is(const Status& target) const;
  // The first record in the cause chain of type T, or null.
  template <typename T>
  const T* As() const;

  const ErrorRep* rep() const { return rep_.get(); }
  // Same record (identity), not same text.
  bool SameAs(const Status& o) const { return rep_ == o.rep_; }

  // Ignores the status on purpose.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

inline Status OkStatus() { return Status(); }

template <typename T>
const T* Status::As() const {
  for (Status s = *this; !s.ok(); s = s.Cause()) {
    if (auto* p = dynamic_cast<const T*>(s.rep_.get())) return p;
  }
  return nullptr;
}

// A value or the error that replaced it.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(const T& v) : v_(v) {}  // NOLINT: implicit like absl::StatusOr
  StatusOr(T&& v) : v_(std::move(v)) {}  // NOLINT
  StatusOr(Status s) : v_(std::move(s)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                        !std::is_same_v<std::decay_t<U>, Status> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  StatusOr(U&& u) : v_(T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The error; OK when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

namespace status_internal {
inline Status AsStatus(Status s) { return s; }
template <typename T>
Status AsStatus(const StatusOr<T>& s) {
  return s.status();
}
}  // namespace status_internal

}  // namespace qcm

#define QCM_STATUS_CONCAT_INNER(a, b) a##b
#define QCM_STATUS_CONCAT(a, b) QCM_STATUS_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Status or StatusOr) from the current function.
#define RETURN_IF_ERROR(expr)                                                \
  do {                                                                       \
    ::qcm::Status qcm_status_ = ::qcm::status_internal::AsStatus((expr));    \
    if (!qcm_status_.ok()) return qcm_status_;                               \
  } while (0)

// ASSIGN_OR_RETURN(auto x, Foo()); returns Foo()'s error, else moves its value.
#define ASSIGN_OR_RETURN(lhs, expr) \
  QCM_ASSIGN_OR_RETURN_IMPL(QCM_STATUS_CONCAT(qcm_statusor_, __LINE__), lhs, expr)
#define QCM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()

#endif  // QCM_UTIL_TASK_STATUS_STATUS_H_
