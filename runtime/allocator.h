#pragma once

// The static build's heap: malloc, calloc, realloc and free in about a
// kilobyte of code, where the C library's allocator takes about nine.
//
// Blocks up to 4 KiB come in nine sizes, powers of two from 16 bytes, each
// with an 8-byte header that names its size; a freed block goes on its size's
// free list and serves the next request of that size. They are cut from 64 KiB
// regions taken from the kernel with mmap and kept for the life of the
// process. Larger blocks are mappings of their own, returned to the kernel
// when freed. The programs' heaps are small and their requests repeat (the
// daemon's records and buffers), which is what free lists by size serve best;
// the cost is up to half of a block unused.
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

}  // namespace runtime
