#include <malloc.h>

#include <climits>

#include "platform/allocator/allocator.h"

namespace qcm::platform::allocator {

void KeepLargeBlocksForReuse(size_t keep_free) {
  static const bool done = [keep_free] {
    // glibc serves blocks from 32 MiB up (its highest mmap threshold) as
    // fresh mappings and unmaps them on free; with mmap off they come from
    // the heap, whose free blocks are reused. Setting either value also
    // stops glibc from moving the thresholds by itself.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD,
            static_cast<int>(keep_free < INT_MAX ? keep_free : INT_MAX));
    return true;
  }();
  (void)done;
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace qcm::platform::allocator
