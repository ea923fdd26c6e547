#include "platform/linux/memory.hpp"

#include <malloc.h>

namespace quorvel {

void release_free_memory() { ::malloc_trim(0); }

void keep_large_allocations_apart() {
  // By default the allocator raises its mapping threshold to the size of
  // each large block freed (up to 32 MiB), so that after the first answer of
  // a few MiB every later one is carved from the heap arena of the thread
  // that made it; each arena then keeps its largest answer resident at its
  // top, which `malloc_trim` leaves in place for every arena but the main
  // one. A fixed threshold keeps such buffers out of the arenas.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

}  // namespace quorvel
