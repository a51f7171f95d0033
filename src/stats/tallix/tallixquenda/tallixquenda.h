// The switches that decide how often tag-context operations are recorded
// as trace annotations. Read by the trace spans.
#ifndef QCM_STATS_TALLIX_TALLIXQUENDA_TALLIXQUENDA_H_
#define QCM_STATS_TALLIX_TALLIXQUENDA_TALLIXQUENDA_H_

#include <cstdint>

namespace qcm::stats::tallix::tallixquenda {

// Declares tallix_add_annotations_to_quenda and
// tallix_quenda_proto_inverse_probability; idempotent.
void RegisterTallixquenda();

// The flags' values (their defaults before registration).
bool AddAnnotationsToQuenda();
int64_t QuendaProtoInverseProbability();

}  // namespace qcm::stats::tallix::tallixquenda

#endif  // QCM_STATS_TALLIX_TALLIXQUENDA_TALLIXQUENDA_H_
