/*
 * Declares the data directory flag once and reads its current value on demand.
 */
#include "production/machine_locality/lib/clientconfig/clientconfig.h"

#include <mutex>

#include "base/flag/flag.h"

namespace qcm::production::machine_locality::lib::clientconfig {
namespace {

base::flag::StringValue*& DataDir() {
  static base::flag::StringValue* v = nullptr;
  return v;
}

}  // namespace

void RegisterClientconfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    DataDir() = base::flag::String("machine_locality_data_dir", kDefaultDataDir,
                                   "Location of data files");
  });
}

std::string MachineLocalityDataDir() {
  // Registering here fills the pointer dereferenced below, so callers need no earlier
  // RegisterClientconfig call.
  RegisterClientconfig();
  return DataDir()->value();
}

}  // namespace qcm::production::machine_locality::lib::clientconfig
