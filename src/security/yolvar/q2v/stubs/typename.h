// Readable names of C++ types, for the %T of the stubs' error texts.
#ifndef QCM_SECURITY_YOLVAR_Q2V_STUBS_TYPENAME_H_
#define QCM_SECURITY_YOLVAR_Q2V_STUBS_TYPENAME_H_

#include <string>
#include <typeinfo>

namespace qcm::security::yolvar::q2v::stubs {

// The demangled name of `t` ("std::function<int ()>").
std::string TypeName(const std::type_info& t);

}  // namespace qcm::security::yolvar::q2v::stubs

#endif  // QCM_SECURITY_YOLVAR_Q2V_STUBS_TYPENAME_H_
