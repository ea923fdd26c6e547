#pragma once
// Giving memory that the process no longer uses back to the system.

namespace quorvel {

// Returns the free memory of every heap arena to the system. The allocator
// keeps what a bulk step frees (the rows of a catalogue load, the lists a
// scan writes) for reuse, so a process that then sits idle would otherwise
// hold the whole of its largest step as resident memory.
void release_free_memory();

// Makes every allocation of 1 MiB or more a mapping of its own, given back
// to the system when it is freed. Called once, before any thread starts.
void keep_large_allocations_apart();

}  // namespace quorvel
