#include <malloc.h>

#include <atomic>
#include <climits>

#include "platform/allocator/allocator.h"

namespace qcm::platform::allocator {

namespace {

// Set by the first policy chosen; the others then change nothing.
bool policySet() {
  static std::atomic<bool> set{false};
  return set.exchange(true);
}

}  // namespace

void KeepLargeBlocksForReuse(size_t keep_free) {
  if (policySet()) return;
  // glibc serves blocks from 32 MiB up (its highest mmap threshold) as
  // fresh mappings and unmaps them on free; with mmap off they come from
  // the heap, whose free blocks are reused. Setting either value also
  // stops glibc from moving the thresholds by itself.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD,
          static_cast<int>(keep_free < INT_MAX ? keep_free : INT_MAX));
}

void ReturnLargeBlocks(size_t large) {
  if (policySet()) return;
  // A fixed threshold also stops glibc from raising it (up to 32 MiB) each
  // time a mapped block is freed, after which such blocks would come from
  // the arenas and stay there.
  mallopt(M_MMAP_THRESHOLD,
          static_cast<int>(large < INT_MAX ? large : INT_MAX));
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace qcm::platform::allocator
