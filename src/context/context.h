// Context: the request-scoped state a task carries: values found by key
// identity, an optional deadline, and a done signal that closes when the
// work should stop, with the reason in Err.
//
// Context is a cheap, copyable value handle over a ContextImpl. The empty
// handle is the root (Background): no values, no deadline, never done.
// WithValue, WithCancel and WithDeadline make children and leave the parent
// unchanged. A child is done when its parent is: cancelling a parent cancels
// its children and drops their registrations on it, while cancelling a child
// leaves the parent alone and unregisters the child from it. Other kinds of
// context (one that answers from a call record, say) implement ContextImpl
// and are wrapped with Context(impl); the children above work on them too.
//
// Contexts are safe to share between threads; stored values must be safe to
// read concurrently.
#ifndef QCM_CONTEXT_CONTEXT_H_
#define QCM_CONTEXT_CONTEXT_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "context/contextkey/contextkey.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

namespace qcm::context {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The Err of a context ended by its cancel function: "context canceled".
const Status& Canceled();
// The Err of a context whose deadline passed: "context deadline exceeded".
const Status& DeadlineExceeded();

// What a kind of context answers. Implementations are immutable apart from
// becoming done, and safe for concurrent use.
class ContextImpl {
 public:
  virtual ~ContextImpl() = default;
  // The time by which the work should end; nullopt for none.
  virtual std::optional<Time> Deadline() const = 0;
  // Closes when the work should stop; null for a context never done. The
  // same signal on every call.
  virtual std::shared_ptr<Signal> Done() const = 0;
  // OK until Done is closed; then why (Canceled, DeadlineExceeded or the
  // kind's own error). Set before Done closes.
  virtual Status Err() const = 0;
  // The value under `key` here or in an ancestor; null when none holds one.
  virtual const std::any* Value(const contextkey::Key* key) const = 0;
  // The context's chain, root first, for logs.
  virtual std::string String() const = 0;
};

class Context {
 public:
  // The root context.
  Context() = default;
  // A handle on `impl` (null gives the root).
  explicit Context(std::shared_ptr<const ContextImpl> impl)
      : impl_(std::move(impl)) {}

  // A child of `parent` that holds `value` under `key` (which must outlive
  // the context; keys are statics).
  static Context WithValue(const Context& parent, const contextkey::Key* key,
                           std::any value);

  std::optional<Time> Deadline() const {
    return impl_ ? impl_->Deadline() : std::nullopt;
  }
  // Null for a context that is never done.
  std::shared_ptr<Signal> Done() const {
    return impl_ ? impl_->Done() : nullptr;
  }
  Status Err() const { return impl_ ? impl_->Err() : OkStatus(); }
  // Whether Done is closed (a test that does not wait).
  bool IsDone() const {
    std::shared_ptr<Signal> d = Done();
    return d != nullptr && d->Closed();
  }

  // The value under `key` in this context or its nearest ancestor; null
  // when no context in the chain holds one.
  const std::any* Value(const contextkey::Key* key) const {
    return impl_ ? impl_->Value(key) : nullptr;
  }

  // The value under `key` when it is a T; null otherwise.
  template <typename T>
  const T* ValueAs(const contextkey::Key* key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // "context.Background", then ".WithValue(<key>)", ".WithCancel" or
  // ".WithDeadline(<seconds since the epoch>)" for each child, oldest first.
  std::string String() const;

  const std::shared_ptr<const ContextImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const ContextImpl> impl_;
};

// The root context.
inline Context Background() { return Context(); }

// Ends a context made by WithCancel or WithDeadline with Canceled (when it
// is not done yet) and releases its registrations and timer. Safe to call
// more than once and from any task; call it once the work is over.
using CancelFunc = std::function<void()>;

// A child of `parent` that is done when `cancel` runs or `parent` is done,
// whichever comes first (with the parent's Err in the second case).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// As WithCancel, also done with DeadlineExceeded at `deadline`. A parent
// deadline that comes earlier stays in force (the child then reports the
// parent's); a deadline already past ends the child at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Time deadline);
// WithDeadline at now + `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Duration timeout);

// Runs `fn` once when `ctx` becomes done: on the task that ends it (which
// must therefore not hold a lock `fn` takes), or, when `ctx` is already
// done, soon on the timer task. The answer stops the registration: it
// returns true when it kept `fn` from running and false when `fn` had
// already been started (or the stop function ran before). A context that is
// never done never runs `fn`.
using StopFunc = std::function<bool()>;
StopFunc AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace qcm::context

#endif  // QCM_CONTEXT_CONTEXT_H_
