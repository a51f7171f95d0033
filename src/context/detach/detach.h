// The context-detach registry: for each context key, the function that
// tells what a detached context keeps of the value stored under that key.
// Filled during registration (before other tasks run); read-only after.
#ifndef QCM_CONTEXT_DETACH_DETACH_H_
#define QCM_CONTEXT_DETACH_DETACH_H_

#include <any>
#include <functional>
#include <utility>

#include "context/context.h"
#include "context/contextkey/contextkey.h"

namespace qcm::context::detach {

// Takes the value stored under a key; returns the value to carry into the
// detached context (an empty any carries nothing) and a function, possibly
// empty, to run when the detached work ends.
using PreserveFunc = std::function<std::pair<std::any, std::function<void()>>(
    const std::any& value)>;

// Stores `fn` under `key` (a static key), replacing an earlier one. Once
// FromContext has run, registering is a programming error that stops the
// process with "detach.RegisterPreserveFunc called after
// detach.FromContext".
void RegisterPreserveFunc(const contextkey::Key* key, PreserveFunc fn);

// The function stored under `key`, or an empty function.
PreserveFunc FindPreserveFunc(const contextkey::Key* key);

// A context detached from its request: it holds only what the preserve
// functions kept, and `done` runs their end actions (call it once, when the
// detached work ends).
struct Detached {
  Context ctx;
  std::function<void()> done;
};

// Detaches `parent`: for every registered key whose value `parent` holds,
// the new context holds what that key's preserve function gives.
Detached FromContext(const Context& parent);

}  // namespace qcm::context::detach

#endif  // QCM_CONTEXT_DETACH_DETACH_H_
