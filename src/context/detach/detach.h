// The context-detach registry: for each context key, the function that
// tells what a detached context keeps of the value stored under that key.
// Filled during registration (before other tasks run); read-only after.
#ifndef QCM_CONTEXT_DETACH_DETACH_H_
#define QCM_CONTEXT_DETACH_DETACH_H_

#include <any>
#include <functional>
#include <utility>

namespace qcm::context::detach {

// Takes the value stored under a key; returns the value to carry into the
// detached context and a function that releases it.
using PreserveFunc =
    std::function<std::pair<std::any, std::function<void()>>(const std::any& value)>;

// Stores `fn` under `key` (any key identity, usually the address of a
// contextkey::Key or of a private key object), replacing an earlier one.
void RegisterPreserveFunc(const void* key, PreserveFunc fn);

// The function stored under `key`, or an empty function.
PreserveFunc FindPreserveFunc(const void* key);

}  // namespace qcm::context::detach

#endif  // QCM_CONTEXT_DETACH_DETACH_H_
