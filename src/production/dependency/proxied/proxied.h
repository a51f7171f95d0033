// Whether a call is exempt from dependency-control checks.
//
// Thread-safe: the functions only read their arguments.
#ifndef QCM_PRODUCTION_DEPENDENCY_PROXIED_PROXIED_H_
#define QCM_PRODUCTION_DEPENDENCY_PROXIED_PROXIED_H_

#include <any>

#include "context/context.h"
#include "context/contextkey/contextkey.h"

namespace qcm::production::dependency::proxied {

// The key under which a request context marks its call exempt (a bool).
const ::qcm::context::contextkey::Key& ExemptKey();

// A key that exempts the channel it is given to; recognised by IsKeyValid.
struct clientKey {};

// True when `ctx` holds the bool true under ExemptKey; any other value, or
// none, gives false.
bool IsExempt(const ::qcm::context::Context& ctx);

// True when `key` holds a clientKey.
bool IsKeyValid(const std::any& key);

}  // namespace qcm::production::dependency::proxied

#endif  // QCM_PRODUCTION_DEPENDENCY_PROXIED_PROXIED_H_
