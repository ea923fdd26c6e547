#include "platform/linux/memory.hpp"

#include <malloc.h>

namespace quorvel {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace quorvel
