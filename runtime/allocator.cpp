#include "runtime/allocator.h"

#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime {
namespace {

// Payloads keep the alignment that any type needs. The word just before a
// payload holds its block's class, with free_flag while the block is free,
// or large_marker for a block that is a mapping of its own, whose mapped
// length is the word before that.
constexpr std::size_t header_size = alignof(std::max_align_t);
static_assert(header_size >= 2 * sizeof(std::size_t));
constexpr std::size_t smallest_block = 2 * header_size;  // 16 bytes on the box
// Regions are the kernel's pages: 4 KiB on the box, up to 64 KiB elsewhere.
constexpr int most_classes = 13;
constexpr std::size_t largest_region = smallest_block << (most_classes - 1);
static_assert(largest_region >= std::size_t{64} * 1024);
constexpr std::size_t large_marker = SIZE_MAX;
constexpr std::size_t free_flag = 0x100;
// Whole free regions kept against the next burst instead of given back.
constexpr int most_spare_regions = 4;

// A free block's payload: its place on its class's list, which is doubly
// linked so that a buddy can be taken off it wherever it stands.
struct free_block {
    free_block* next;
    free_block* prev;
};
static_assert(sizeof(free_block) <= smallest_block - header_size);

struct heap_state {
    free_block* free_lists[most_classes] = {};
    std::size_t region_size = 0;  // 0 until the first request
    int region_class = 0;         // the class of a whole region
    int spare_regions = 0;        // whole regions on free_lists[region_class]
    std::size_t mapped = 0;       // bytes of every mapping now held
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

// Learns the kernel's page size, which is the size of a region: a region
// then takes no more memory than it uses, and is aligned to its own size.
void find_region_size() {
    std::size_t page = ::getauxval(AT_PAGESZ);
    if (page < 4096 || page > largest_region) {
        page = 4096;
    }
    heap.region_size = page;
    while ((smallest_block << heap.region_class) < page) {
        ++heap.region_class;
    }
}

// The class whose blocks hold size bytes, or -1 when a block of a region's
// size is too small: such a request gets a mapping of its own.
int class_for(std::size_t size) {
    if (heap.region_size == 0) {
        find_region_size();
    }
    int index = 0;
    while ((smallest_block << index) - header_size < size) {
        if (index == heap.region_class) {
            return -1;
        }
        ++index;
    }
    return index;
}

void* map(std::size_t length) {
    void* memory =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    heap.mapped += length;
    return memory;
}

void unmap(void* memory, std::size_t length) {
    ::munmap(memory, length);
    heap.mapped -= length;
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

void push_free(char* payload, int index) {
    word_before(payload, 1) = static_cast<std::size_t>(index) | free_flag;
    auto* block = reinterpret_cast<free_block*>(payload);
    block->next = heap.free_lists[index];
    block->prev = nullptr;
    if (block->next != nullptr) {
        block->next->prev = block;
    }
    heap.free_lists[index] = block;
}

void unlink_free(free_block* block, int index) {
    if (block->prev != nullptr) {
        block->prev->next = block->next;
    } else {
        heap.free_lists[index] = block->next;
    }
    if (block->next != nullptr) {
        block->next->prev = block->prev;
    }
}

char* buddy_of(char* block, int index) {
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(block) & (heap.region_size - 1);
    return block - offset + (offset ^ (smallest_block << index));
}

// Takes a free block of class index, splitting a larger one (or a new
// region) when that class has none; its header is left to the caller.
char* take_block(int index) {
    int source = index;
    while (source <= heap.region_class && heap.free_lists[source] == nullptr) {
        ++source;
    }
    char* payload;
    if (source > heap.region_class) {
        // Pages come aligned to their size, which makes them regions.
        char* region = static_cast<char*>(map(heap.region_size));
        if (region == nullptr) {
            return nullptr;
        }
        payload = region + header_size;
        source = heap.region_class;
    } else {
        free_block* first = heap.free_lists[source];
        unlink_free(first, source);
        payload = reinterpret_cast<char*>(first);
        if (source == heap.region_class) {
            --heap.spare_regions;
        }
    }
    // Halve it down to the class asked for; the upper halves stay free.
    while (source > index) {
        --source;
        push_free(payload + (smallest_block << source), source);
    }
    return payload;
}

}  // namespace

void* allocate(std::size_t size) {
    const heap_lock lock;
    const int index = class_for(size);
    if (index < 0) {
        return allocate_large(size);
    }
    char* payload = take_block(index);
    if (payload == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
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

// A freed block joins its buddy while the buddy is free and whole, so that a
// burst of blocks of one size, once freed, becomes larger blocks again for
// any other size. A region that is free as a whole is given back to the
// kernel, but for a few kept against the next burst.
void release(void* block) {
    if (block == nullptr) {
        return;
    }
    const heap_lock lock;
    const std::size_t header = word_before(block, 1);
    if (header == large_marker) {
        unmap(static_cast<char*>(block) - header_size, word_before(block, 2));
        return;
    }
    auto index = static_cast<int>(header);
    char* payload = static_cast<char*>(block);
    while (index < heap.region_class) {
        char* buddy = buddy_of(payload - header_size, index) + header_size;
        if (word_before(buddy, 1) != (static_cast<std::size_t>(index) | free_flag)) {
            break;
        }
        unlink_free(reinterpret_cast<free_block*>(buddy), index);
        payload = buddy < payload ? buddy : payload;
        ++index;
    }
    if (index == heap.region_class) {
        if (heap.spare_regions == most_spare_regions) {
            unmap(payload - header_size, heap.region_size);
            return;
        }
        ++heap.spare_regions;
    }
    push_free(payload, index);
}

void* reallocate(void* block, std::size_t size) {
    if (block == nullptr) {
        return allocate(size);
    }
    const std::size_t room = usable_size(block);
    // A block keeps serving while the size stays within its class.
    if (size <= room) {
        const std::size_t header = word_before(block, 1);
        const heap_lock lock;
        if (header == large_marker || class_for(size) == static_cast<int>(header)) {
            return block;
        }
    }
    void* moved = allocate(size);
    if (moved == nullptr) {
        return nullptr;  // the old block stays valid
    }
    std::memcpy(moved, block, size < room ? size : room);
    release(block);
    return moved;
}

std::size_t mapped_bytes() {
    const heap_lock lock;
    return heap.mapped;
}

}  // namespace runtime
