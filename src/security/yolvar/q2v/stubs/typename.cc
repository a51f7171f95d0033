/*
 * Demangles a type's runtime name into a malloc'd buffer that the unique_ptr frees, falling back
 * to the raw name when demangling fails.
 */
#include "security/yolvar/q2v/stubs/typename.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace qcm::security::yolvar::q2v::stubs {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : t.name();
}

}  // namespace qcm::security::yolvar::q2v::stubs
