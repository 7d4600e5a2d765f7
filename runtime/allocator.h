#pragma once

// The static build's heap: malloc, calloc, realloc and free in about a
// kilobyte of code, where the C library's allocator takes about nine.
//
// Blocks come in sizes that are powers of two from 16 bytes up to a page of
// the kernel's (4 KiB on the box), each with an 8-byte header that names its
// size. They are cut by halving from pages taken from the kernel one at a
// time with mmap, so that only what is used is ever touched. A freed block
// joins its free other half (its buddy) into the larger block they were cut
// from, and so on up to a whole page, which goes back to the kernel unless
// four whole ones are already kept against the next burst. So a run of long
// texts (search targets of a few kilobytes each, once they are freed) leaves
// no lasting growth: afterwards the heap holds the pages that live blocks
// still occupy, and at most four free pages more. Larger blocks are mappings
// of their own, returned to the kernel when freed. The cost is up to half of
// a block unused.
//
// A spin lock keeps the lists consistent should a program ever have threads;
// the programs have one.

#include <cstddef>

namespace runtime {

void* allocate(std::size_t size);
void* allocate_zeroed(std::size_t count, std::size_t size);
void* reallocate(void* block, std::size_t size);
void release(void* block);
// The bytes a block can hold (at least what was asked for).
std::size_t usable_size(const void* block);
// What the heap holds from the kernel now, in bytes (for tests and
// measurements).
std::size_t mapped_bytes();

}  // namespace runtime
