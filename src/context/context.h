// Context: an immutable chain of request-scoped values, found by key
// identity. Values are added with WithValue, which returns a new context
// and leaves the parent unchanged. Cancellation is not supported yet.
//
// Contexts are cheap to copy and safe to share between threads; stored
// values must be safe to read concurrently.
#ifndef QCM_CONTEXT_CONTEXT_H_
#define QCM_CONTEXT_CONTEXT_H_

#include <any>
#include <memory>
#include <string>

#include "context/contextkey/contextkey.h"

namespace qcm::context {

class Context {
 public:
  // The empty root context.
  Context() = default;

  // A child of `parent` that holds `value` under `key` (which must outlive
  // the context; keys are statics).
  static Context WithValue(const Context& parent, const contextkey::Key* key, std::any value);

  // The value under `key` in this context or its nearest ancestor; null
  // when no context in the chain holds one.
  const std::any* Value(const contextkey::Key* key) const;

  // The value under `key` when it is a T; null otherwise.
  template <typename T>
  const T* ValueAs(const contextkey::Key* key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // "context.Background", then ".WithValue(<key>)" for each value, oldest
  // first.
  std::string String() const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    const contextkey::Key* key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The root context.
inline Context Background() { return Context(); }

}  // namespace qcm::context

#endif  // QCM_CONTEXT_CONTEXT_H_
