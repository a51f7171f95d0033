// The "deterministic" subsetting algorithm: the backends are striped,
// rotated and shuffled into equal groups, one group per frontend index
// (modulo the number of groups); frontends of one cycle of indexes share a
// seed. Groups are rebalanced around backends that are down, and a group
// smaller than the wanted minimum borrows from the following groups.
#ifndef QCM_UTIL_SET_SUBSETTING_DETERMINISTIC_DETERMINISTIC_H_
#define QCM_UTIL_SET_SUBSETTING_DETERMINISTIC_DETERMINISTIC_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "util/set/subsetting/subset/subset.h"

namespace qcm::util::set::subsetting::deterministic {

class BalancedSubsetter final : public subset::Subsetter {
 public:
  // The smallest subset, as a fraction of the subset size (clamped to
  // 0 .. 1); absent means 0.1. At least one backend is always wanted.
  std::optional<double> MinSubsetSizeFraction;
  int64_t FrontendID = 0;

  std::vector<int64_t> Subset(const subset::Params& p) const override;
};

// Registers "deterministic" with a factory of subsetters carrying the
// process's frontend id; idempotent.
void RegisterDeterministic();

namespace internal {
// The stripe order of t backends for subset size s (s <= t, s > 0).
std::vector<int64_t> StripeOrder(int64_t t, int64_t s);
// The striped, rotated and shuffled order of t backends.
std::vector<int64_t> ShuffledOrder(int64_t t, int64_t s, uint32_t f,
                                   int64_t id);
// Evens out group sizes so that they differ by at most one.
void Rebalance(std::vector<std::vector<int64_t>>& groups, int64_t count);
}  // namespace internal

}  // namespace qcm::util::set::subsetting::deterministic

#endif  // QCM_UTIL_SET_SUBSETTING_DETERMINISTIC_DETERMINISTIC_H_
