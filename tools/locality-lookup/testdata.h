// Data files for the locality-lookup tests.
#ifndef QCM_TOOLS_LOCALITY_LOOKUP_TESTDATA_H_
#define QCM_TOOLS_LOCALITY_LOOKUP_TESTDATA_H_

#include <cstdio>
#include <fstream>
#include <string>

#include "production/machine_locality/proto/machine_locality_internal.pb.h"

namespace qcm::tools {

// Writes dir/cluster.pb mapping `prefix` to `value` (generation `gen`),
// renamed over the old file as the data's producer does.
inline bool WriteClusterFile(const std::string& dir, const std::string& prefix,
                             const std::string& value, int64_t gen) {
  ::production::machine_locality::LocalityMap m;
  m.set_kind(::production::machine_locality::CLUSTER);
  m.mutable_generation_time()->set_seconds(gen);
  auto* e = m.add_entry();
  e->set_prefix(prefix);
  e->mutable_value()->set_stringval(value);
  const std::string path = dir + "/cluster.pb";
  std::ofstream(path + ".new", std::ios::binary | std::ios::trunc)
      << m.SerializeAsString();
  return std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

}  // namespace qcm::tools

#endif  // QCM_TOOLS_LOCALITY_LOOKUP_TESTDATA_H_
