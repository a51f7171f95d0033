// The process's allocator policy, set once at start-up.
#ifndef QCM_PLATFORM_ALLOCATOR_ALLOCATOR_H_
#define QCM_PLATFORM_ALLOCATOR_ALLOCATOR_H_

#include <cstddef>

namespace qcm::platform::allocator {

// How much free space at the end of the heap is kept by default.
inline constexpr size_t kDefaultKeepFree = 256u << 20;

// Large blocks freed by the process are kept for its next large blocks
// instead of being handed back to the system and mapped afresh: a program
// that handles one large message after another then reuses pages it has
// already touched, where a fresh mapping costs a page fault per page. Free
// space beyond `keep_free` bytes at the end of the heap is still handed
// back, so memory held stays near the largest working set seen.
//
// Call it first in main, before any thread is started; later calls change
// nothing. Where the allocator has no such settings it does nothing.
void KeepLargeBlocksForReuse(size_t keep_free = kDefaultKeepFree);

// The size from which ReturnLargeBlocks hands blocks back by default.
inline constexpr size_t kDefaultLargeBlock = 4u << 20;

// Blocks of `large` bytes or more are mapped afresh and handed back to the
// system as soon as they are freed, whichever thread frees them; smaller
// ones are served as usual. For a server, whose many threads would each
// keep the largest blocks they freed (one arena per thread): its resident
// size then follows what it holds, not what its threads once held.
//
// Call it first in main, before any thread is started; later calls change
// nothing, and so does a call after KeepLargeBlocksForReuse. Where the
// allocator has no such settings it does nothing.
void ReturnLargeBlocks(size_t large = kDefaultLargeBlock);

// Hands the pages of every free block back to the system. For after freeing
// a block far larger than the usual, whose kept pages would otherwise add to
// the peak of what comes next.
void ReleaseFreeMemory();

}  // namespace qcm::platform::allocator

#endif  // QCM_PLATFORM_ALLOCATOR_ALLOCATOR_H_
