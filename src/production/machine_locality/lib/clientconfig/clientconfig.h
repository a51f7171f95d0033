// The flag that names the directory of the machine locality data files.
//
// Thread-safe: the flag value is read under its own lock.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLIENTCONFIG_CLIENTCONFIG_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLIENTCONFIG_CLIENTCONFIG_H_

#include <string>

namespace qcm::production::machine_locality::lib::clientconfig {

inline constexpr char kDefaultDataDir[] = "/etc/korvane/locality";

// Declares machine_locality_data_dir; idempotent.
void RegisterClientconfig();

// The flag's value: the default until the command line is parsed.
std::string MachineLocalityDataDir();

}  // namespace qcm::production::machine_locality::lib::clientconfig

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLIENTCONFIG_CLIENTCONFIG_H_
