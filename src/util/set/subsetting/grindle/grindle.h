// The "grindle" subsetting algorithm: backends are laid out in blocks of
// ten positions; backends that are down are swapped out of the way along a
// ring of bit-reversed positions; each block is shuffled with a PCG32
// generator seeded from the frontend id and index; the subset is read
// column by column across the blocks in bit-reversed block order.
#ifndef QCM_UTIL_SET_SUBSETTING_GRINDLE_GRINDLE_H_
#define QCM_UTIL_SET_SUBSETTING_GRINDLE_GRINDLE_H_

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/set/subsetting/subset/subset.h"

namespace qcm::util::set::subsetting::grindle {

class BalancedSubsetter final : public subset::Subsetter {
 public:
  uint64_t FrontendID = 0;

  // A negative frontend index has no column: an ERROR line naming it and an
  // empty subset.
  std::vector<int64_t> Subset(const subset::Params& p) const override;
};

// Registers "grindle" with a factory of subsetters carrying the process's
// frontend id; idempotent.
void RegisterGrindle();

namespace internal {

inline constexpr int64_t kBlockSize = 10;
inline constexpr int64_t kColumnOrder[kBlockSize] = {0, 8, 4, 2, 6,
                                                     1, 9, 5, 3, 7};

struct ringEntry {
  uint64_t Position = 0;
  int64_t Backend = 0;
};

// Block numbers 0 .. n-1 in bit-reversed order.
std::vector<int64_t> BlockOrder(int64_t n);
// The shuffled positions of the backends and the set of those down.
std::pair<std::vector<int64_t>, std::unordered_set<int64_t>> BackendLayout(
    int64_t t, const std::vector<int64_t>& down, int64_t num_blocks,
    uint64_t seed);

}  // namespace internal

}  // namespace qcm::util::set::subsetting::grindle

#endif  // QCM_UTIL_SET_SUBSETTING_GRINDLE_GRINDLE_H_
