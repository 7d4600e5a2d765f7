#include "runtime/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace runtime {
namespace {

// Blocks of many sizes, small and large, all live at once: each is aligned
// for any type, holds what was asked, and overlaps no other (every byte keeps
// the pattern written into it).
TEST(Allocator, BlocksOfEverySizeAreAlignedDisjointAndHoldTheirBytes) {
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    // Sizes 0 to 299 in single steps, then every 97th up to 9903, make 400 blocks on both sides of
    // the limit where a block becomes its own mapping.
    for (std::size_t size = 0; size < 10000; size += (size < 300 ? 1 : 97)) {
        auto* block = static_cast<unsigned char*>(allocate(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        EXPECT_GE(usable_size(block), size);
        std::memset(block, static_cast<int>(blocks.size() & 0xff), size);
        blocks.emplace_back(block, size);
    }
    // Checked only after the last block is written, since a later write could be what damages an
    // earlier block.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [block, size] = blocks[i];
        EXPECT_EQ(std::count(block, block + size, static_cast<unsigned char>(i & 0xff)),
                  static_cast<std::ptrdiff_t>(size))
            << "block " << i << " of " << size << " bytes was overwritten";
    }
    for (const auto& [block, size] : blocks) {
        release(block);
    }
}

TEST(Allocator, AFreedBlockServesTheNextRequestOfItsSize) {
    void* first = allocate(100);
    release(first);
    void* second = allocate(90);  // the same size class
    EXPECT_EQ(second, first);
    release(second);
    release(nullptr);  // nothing to do
}

TEST(Allocator, ManyRequestsReuseMemoryInsteadOfGrowing) {
    // A steady load (allocate, free, allocate again) settles on the same
    // amount of memory. (Not on the same blocks: the regions freed as a whole
    // in between go back to the kernel, and new ones may lie elsewhere.)
    std::vector<void*> first_round;
    for (int i = 0; i < 200; ++i) {
        first_round.push_back(allocate(static_cast<std::size_t>(24 + i % 5 * 300)));
    }
    const std::size_t held = mapped_bytes();
    for (void* block : first_round) {
        release(block);
    }
    std::vector<void*> second_round;
    for (int i = 0; i < 200; ++i) {
        second_round.push_back(allocate(static_cast<std::size_t>(24 + i % 5 * 300)));
    }
    EXPECT_EQ(mapped_bytes(), held);
    for (void* block : second_round) {
        release(block);
    }
}

// What a flood of searches with long targets does to the daemon's heap:
// blocks of many sizes up to 4 KiB, up to a table's worth alive at once,
// freed in an order of their own. Meanwhile every block keeps its bytes,
// and once they are all freed the heap is back where it started but for at
// most four spare pages, which the next requests of any size take before
// new memory.
TEST(Allocator, BurstsOfAnySizeLeaveNoLastingGrowth) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* resident = allocate(40);  // a block that lives throughout, as the daemon's do
    const std::size_t before = mapped_bytes();
    const struct {
        std::size_t smallest;
        std::size_t largest;
        std::size_t alive;  // blocks held at once
    } bursts[] = {{49, 3900, 240}, {3000, 4000, 64}, {16, 64, 2000}, {1, 2000, 500}};
    std::uint32_t seed = 1;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (const auto& burst : bursts) {
        SCOPED_TRACE(burst.largest);
        std::vector<std::pair<unsigned char*, std::size_t>> live(burst.alive);
        for (int round = 0; round < 4000; ++round) {
            auto& [block, size] = live[next() % burst.alive];
            if (block != nullptr) {
                ASSERT_EQ(std::count(block, block + size, static_cast<unsigned char>(size)),
                          static_cast<std::ptrdiff_t>(size));
                release(block);
            }
            size = burst.smallest + next() % (burst.largest - burst.smallest + 1);
            block = static_cast<unsigned char*>(allocate(size));
            ASSERT_NE(block, nullptr);
            std::memset(block, static_cast<unsigned char>(size), size);
        }
        for (const auto& [block, size] : live) {
            release(block);
        }
        EXPECT_LE(mapped_bytes(), before + 4 * page);
    }
    // The spare pages serve small requests: four pages' worth of them map
    // nothing new.
    const std::size_t spare = mapped_bytes();
    std::vector<void*> blocks;
    for (std::size_t taken = 0; taken + 64 <= 4 * page; taken += 64) {
        blocks.push_back(allocate(64 - alignof(std::max_align_t)));
    }
    EXPECT_EQ(mapped_bytes(), spare);
    for (void* block : blocks) {
        release(block);
    }
    release(resident);
}

TEST(Allocator, ZeroedBlocksAreZeroEvenWhenRecycled) {
    auto* dirty = static_cast<unsigned char*>(allocate(64));
    std::memset(dirty, 0xff, 64);
    release(dirty);
    // The 8 * 8 bytes fall in the class of the block just filled with 0xff, so the heap has to
    // clear it.
    auto* clean = static_cast<unsigned char*>(allocate_zeroed(8, 8));
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(std::count(clean, clean + 64, 0), 64);
    release(clean);
}

TEST(Allocator, OversizedRequestsFailWithEnomem) {
    errno = 0;
    EXPECT_EQ(allocate_zeroed(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // Reset so that the second check cannot pass on the errno of the first.
    errno = 0;
    EXPECT_EQ(allocate(SIZE_MAX - 10), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(Allocator, ReallocateKeepsTheBytesAcrossClassesAndIntoLargeBlocks) {
    auto* block = static_cast<unsigned char*>(reallocate(nullptr, 10));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) {
        block[i] = static_cast<unsigned char>(i + 1);
    }
    // Once at 100000 bytes the block is a mapping of its own, which reallocate keeps for any
    // smaller size, so 50 and 5 do not move it. Five bytes are compared because the smallest size
    // keeps no more.
    for (std::size_t size : {12u, 100u, 3000u, 100000u, 50u, 5u}) {
        SCOPED_TRACE(size);
        block = static_cast<unsigned char*>(reallocate(block, size));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(usable_size(block), size);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(block[i], i + 1);
        }
    }
    // Within its class a block stays where it is.
    EXPECT_EQ(reallocate(block, 6), block);
    release(block);
}

TEST(Allocator, LargeBlocksAreMappingsOfTheirOwn) {
    auto* large = static_cast<unsigned char*>(allocate(1 << 20));
    ASSERT_NE(large, nullptr);
    EXPECT_GE(usable_size(large), 1u << 20);
    // Touching both ends would fault if the mapping were shorter than requested.
    large[0] = 1;
    large[(1 << 20) - 1] = 2;
    release(large);
}

}  // namespace
}  // namespace runtime
