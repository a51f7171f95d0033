/*
 * Looks up the exemption bool in a context under one shared key object, and recognises a channel
 * key by its type alone.
 */
#include "production/dependency/proxied/proxied.h"

namespace qcm::production::dependency::proxied {

const ::qcm::context::contextkey::Key& ExemptKey() {
  // Static because contexts are keyed by this object's address, not its text.
  static constexpr ::qcm::context::contextkey::Key kKey(
      "exempt_from_dependency_control_checks");
  return kKey;
}

bool IsExempt(const ::qcm::context::Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&ExemptKey());
  return v != nullptr && *v;
}

bool IsKeyValid(const std::any& key) { return key.type() == typeid(clientKey); }

}  // namespace qcm::production::dependency::proxied
