/*
 * Holds the handles of two flags in atomics that stay null until RegisterTallixquenda() stores
 * them; the getters load a handle and ask it for the value on each call.
 */
#include "stats/tallix/tallixquenda/tallixquenda.h"

#include <atomic>

#include "base/flag/flag.h"

namespace qcm::stats::tallix::tallixquenda {
namespace {

std::atomic<const ::qcm::base::flag::BoolValue*> add_annotations{nullptr};
std::atomic<const ::qcm::base::flag::Int64Value*> inverse_probability{nullptr};

}  // namespace

void RegisterTallixquenda() {
  // One handle stands for both flags, so a repeated call declares nothing again.
  if (add_annotations.load() != nullptr) return;
  add_annotations = ::qcm::base::flag::Bool(
      "tallix_add_annotations_to_quenda", true,
      "If true, Tallix resource usage and tag updates will be written as "
      "Quenda annotations.");
  inverse_probability = ::qcm::base::flag::Int64(
      "tallix_quenda_proto_inverse_probability", 10,
      "The frequency of logging Tallix operations to Quenda is reduced by "
      "this factor. Please consult tallix-team@quilvex.com and "
      "quenda-team@quilvex.com before changing it.");
}

bool AddAnnotationsToQuenda() {
  const ::qcm::base::flag::BoolValue* v = add_annotations.load();
  // Before registration the fallback applies; it has to equal the default passed to the flag
  // above.
  return v == nullptr ? true : v->value();
}

int64_t QuendaProtoInverseProbability() {
  const ::qcm::base::flag::Int64Value* v = inverse_probability.load();
  return v == nullptr ? 10 : v->value();
}

}  // namespace qcm::stats::tallix::tallixquenda
