/*
 * Implements the allocator policy calls as no-ops, so callers need no platform checks.
 */
#include "platform/allocator/allocator.h"

namespace qcm::platform::allocator {

void KeepLargeBlocksForReuse(size_t) {}

void ReturnLargeBlocks(size_t) {}

void ReleaseFreeMemory() {}

}  // namespace qcm::platform::allocator
