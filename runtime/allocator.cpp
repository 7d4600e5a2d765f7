#include "runtime/allocator.h"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime {
namespace {

// Payloads keep the alignment that any type needs. The word just before a
// payload holds its block's size class, or large_marker for a block that is
// a mapping of its own, whose mapped length is the word before that.
constexpr std::size_t header_size = alignof(std::max_align_t);
static_assert(header_size >= 2 * sizeof(std::size_t));
constexpr std::size_t smallest_block = 2 * header_size;  // 16 bytes on the box
constexpr int class_count = 9;                           // up to 4 KiB on the box
constexpr std::size_t largest_block = smallest_block << (class_count - 1);
constexpr std::size_t region_size = 64 * 1024;
constexpr std::size_t large_marker = SIZE_MAX;

struct free_block {
    free_block* next;
};

struct heap_state {
    free_block* free_lists[class_count] = {};
    char* region_next = nullptr;  // the unused rest of the current region
    char* region_end = nullptr;
    char lock = 0;
};

heap_state heap;

class heap_lock {
public:
    heap_lock() {
        while (__atomic_test_and_set(&heap.lock, __ATOMIC_ACQUIRE)) {
            ::sched_yield();
        }
    }
    ~heap_lock() { __atomic_clear(&heap.lock, __ATOMIC_RELEASE); }
    heap_lock(const heap_lock&) = delete;
    heap_lock& operator=(const heap_lock&) = delete;
};

std::size_t& word_before(const void* payload, int words) {
    return reinterpret_cast<std::size_t*>(const_cast<void*>(payload))[-words];
}

// The class whose blocks hold size bytes, or class_count when none does.
int class_for(std::size_t size) {
    int index = 0;
    while (index < class_count && (smallest_block << index) - header_size < size) {
        ++index;
    }
    return index;
}

void* map(std::size_t length) {
    void* memory =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// The kernel rounds a mapping's length up to whole pages, both when it is
// made and when it is unmapped.
void* allocate_large(std::size_t size) {
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    const std::size_t length = size + header_size;
    char* memory = static_cast<char*>(map(length));
    if (memory == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char* payload = memory + header_size;
    word_before(payload, 1) = large_marker;
    word_before(payload, 2) = length;
    return payload;
}

// Puts what is left of the current region on the free lists, largest pieces
// first, so that nothing of it is lost when a new region starts.
void retire_region() {
    for (int index = class_count - 1; index >= 0; --index) {
        const std::size_t block = smallest_block << index;
        while (static_cast<std::size_t>(heap.region_end - heap.region_next) >= block) {
            char* payload = heap.region_next + header_size;
            word_before(payload, 1) = static_cast<std::size_t>(index);
            auto* spare = reinterpret_cast<free_block*>(payload);
            spare->next = heap.free_lists[index];
            heap.free_lists[index] = spare;
            heap.region_next += block;
        }
    }
}

}  // namespace

void* allocate(std::size_t size) {
    const int index = class_for(size);
    if (index == class_count) {
        return allocate_large(size);
    }
    const heap_lock lock;
    if (free_block* first = heap.free_lists[index]; first != nullptr) {
        heap.free_lists[index] = first->next;
        return first;
    }
    const std::size_t block = smallest_block << index;
    if (static_cast<std::size_t>(heap.region_end - heap.region_next) < block) {
        char* region = static_cast<char*>(map(region_size));
        if (region == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        retire_region();
        heap.region_next = region;
        heap.region_end = region + region_size;
    }
    char* payload = heap.region_next + header_size;
    heap.region_next += block;
    word_before(payload, 1) = static_cast<std::size_t>(index);
    return payload;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = allocate(count * size);
    // A block with a mapping of its own comes zeroed from the kernel: left
    // untouched, its pages stay off the process's private memory until used.
    if (block != nullptr && word_before(block, 1) != large_marker) {
        std::memset(block, 0, count * size);
    }
    return block;
}

std::size_t usable_size(const void* block) {
    const std::size_t header = word_before(block, 1);
    if (header == large_marker) {
        return word_before(block, 2) - header_size;
    }
    return (smallest_block << header) - header_size;
}

void release(void* block) {
    if (block == nullptr) {
        return;
    }
    const std::size_t header = word_before(block, 1);
    if (header == large_marker) {
        ::munmap(static_cast<char*>(block) - header_size, word_before(block, 2));
        return;
    }
    const heap_lock lock;
    auto* freed = static_cast<free_block*>(block);
    freed->next = heap.free_lists[header];
    heap.free_lists[header] = freed;
}

void* reallocate(void* block, std::size_t size) {
    if (block == nullptr) {
        return allocate(size);
    }
    const std::size_t room = usable_size(block);
    // A block keeps serving while the size stays within its class.
    if (size <= room && (word_before(block, 1) == large_marker ||
                         class_for(size) == static_cast<int>(word_before(block, 1)))) {
        return block;
    }
    void* moved = allocate(size);
    if (moved == nullptr) {
        return nullptr;  // the old block stays valid
    }
    std::memcpy(moved, block, size < room ? size : room);
    release(block);
    return moved;
}

}  // namespace runtime
