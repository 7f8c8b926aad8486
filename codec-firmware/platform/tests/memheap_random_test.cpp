// A long allocate/free sequence from a fixed seed, checked step by step against a model of the live
// allocations: placement inside the region without overlap, untouched caller data, exact accounting, the
// statistics walk and a well-formed region after every step, and a null result only when no free block fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>

#include "memheap.h"
#include "memheap_fixture.h"
#include "memheap_oracle.h"
#include "memory_map.h"

namespace {

using namespace memheap_test;

// size holds the bytes the caller asked for, not the rounded block size, and fill is the byte
// written over all of them, which lets release() detect stray writes.
struct Live {
    uint32_t size;
    uint8_t fill;
};

// Picks a size class by percentage, then a size within it: 2% zero, 68% from 1 to 256, 20% from
// 257 to 4096, 8% from 4097 to 65536 and 2% from 65537 to 465536.
uint32_t firmware_like_size(std::mt19937& random) {
    const uint32_t pick = random() % 100;
    if (pick < 2) {
        return 0;
    }
    if (pick < 70) {
        return 1 + random() % 256;
    }
    if (pick < 90) {
        return 257 + random() % 3840;
    }
    if (pick < 98) {
        return 4097 + random() % 61440;
    }
    return 65537 + random() % 400000;
}

// Compares against whole block sizes, so needed must already include the header and the rounding.
bool some_free_block_fits(uint32_t needed) {
    for (const RawBlock& block : raw_walk(FW_HEAP_BASE, kHeapSize)) {
        if (block.is_free() && block.size >= needed) {
            return true;
        }
    }
    return false;
}

class MemHeapRandom : public BootedHeapTest {
protected:
    std::map<uint32_t, Live> live; // caller address -> request
    uint32_t in_use = 0;
    uint32_t high_water = 0;

    void allocate(std::mt19937& random) {
        const uint32_t size = firmware_like_size(random);
        void* memory = QuarnHeap_Malloc(size);
        if (memory == nullptr) {
            // Adds the 8-byte header and rounds up to 16: a request of 8 needs 16 bytes, a request
            // of 9 needs 32.
            const uint32_t needed = (size + 8 + 15) & ~15u;
            EXPECT_TRUE(size == 0 || !some_free_block_fits(needed)) << "null for " << size;
            return;
        }
        ASSERT_NE(size, 0u);
        const uint32_t address = hal_fw_addr(memory);
        // Blocks start on 16-byte boundaries and the caller's bytes begin 8 further on, after the
        // header.
        ASSERT_EQ(address % 16, 8u);
        ASSERT_GE(address - 8, FW_HEAP_BASE);
        ASSERT_LE(address + size, FW_HEAP_END);
        // Earlier steps proved the live allocations disjoint, so checking the two nearest
        // neighbours in address order covers them all.
        const auto after = live.lower_bound(address);
        if (after != live.end()) {
            ASSERT_LE(address + size, after->first - 8) << "overlaps the next live allocation";
        }
        if (after != live.begin()) {
            const auto before = std::prev(after);
            ASSERT_LE(before->first + before->second.size, address - 8) << "overlaps the previous one";
        }
        const uint8_t fill = static_cast<uint8_t>(random());
        std::fill_n(static_cast<uint8_t*>(memory), size, fill);
        live[address] = Live{size, fill};
        in_use += size;
        // The peak follows requested bytes, like in_use, and release() leaves it alone.
        high_water = std::max(high_water, in_use);
    }

    // live must not be empty, or the modulo below divides by zero; both call sites check this
    // first.
    void release(std::mt19937& random) {
        auto victim = live.begin();
        std::advance(victim, random() % live.size());
        const uint8_t* memory = static_cast<const uint8_t*>(hal_fw_ptr(victim->first));
        // Has to come before the free, after which the bytes belong to the heap again.
        const bool intact = std::all_of(memory, memory + victim->second.size,
                                        [&](uint8_t byte) { return byte == victim->second.fill; });
        EXPECT_TRUE(intact) << "caller data changed at 0x" << std::hex << victim->first;
        QuarnHeap_Free(hal_fw_ptr(victim->first));
        in_use -= victim->second.size;
        live.erase(victim);
    }

    void expect_matches_model() {
        MemHeapStats stats{};
        memheap_GetStats(&quarn_system_heap, &stats);
        EXPECT_EQ(stats.requested_bytes, in_use);
        EXPECT_EQ(QuarnHeap_BytesInUse(), in_use);
        EXPECT_EQ(stats.allocated_count, live.size());
        EXPECT_EQ(stats.block_count, quarn_system_heap.block_count);
        EXPECT_EQ(stats.total_bytes, kHeapSize);
        EXPECT_EQ(stats.high_water, high_water);
        expect_well_formed(FW_HEAP_BASE, kHeapSize);
    }
};

TEST_F(MemHeapRandom, SeededSequenceAgreesWithTheModelAfterEveryStep) {
    ASSERT_NO_FATAL_FAILURE(task([&] {
        std::mt19937 random(20240611u);
        // A failed ASSERT in allocate() only returns from allocate(), so the loop tests for
        // failures itself and stops at the first bad step.
        for (int step = 0; step < 4000 && !HasFatalFailure() && !HasNonfatalFailure(); ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            // Allocating 58% of the time makes the live set tend to grow, which puts pressure on
            // the heap.
            if (live.empty() || random() % 100 < 58) {
                allocate(random);
            } else {
                release(random);
            }
            expect_matches_model();
        }
        while (!live.empty() && !HasFailure()) {
            release(random);
        }
    }));
    // With everything released, neighbouring free blocks must have merged back into one block
    // spanning the region.
    EXPECT_EQ(quarn_system_heap.block_count, 1u);
    EXPECT_EQ(raw_block(FW_HEAP_BASE).size, kHeapSize);
    EXPECT_GT(memheap_failure_count, 0u) << "the sequence should also run the heap out of memory";
}

} // namespace
