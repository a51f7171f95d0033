// The streaming-metrics library's process-wide port table. Created empty at
// registration; nothing in this program reads or fills it.
#ifndef QCM_MONITORING_TESSALO_GO_PORTS_PORTS_H_
#define QCM_MONITORING_TESSALO_GO_PORTS_PORTS_H_

#include <cstddef>

namespace qcm::monitoring::tessalo::go::ports {

// Creates the empty table; idempotent.
void RegisterPorts();

// The number of entries in the table (0 before registration).
size_t Size();

}  // namespace qcm::monitoring::tessalo::go::ports

#endif  // QCM_MONITORING_TESSALO_GO_PORTS_PORTS_H_
